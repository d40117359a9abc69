#pragma once

namespace murmex::commands {
// Registers every command of every built module.
void register_all();
}
