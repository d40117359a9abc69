#pragma once

namespace murmex::settings_effects {
// Connects the settings side effects to the subsystems built into the program.
void install_subsystem_effects();
}
