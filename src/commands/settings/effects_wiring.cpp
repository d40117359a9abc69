#include "commands/settings/effects_wiring.h"

#include "audio/beep.h"
#include "commands/settings/effects.h"

namespace murmex::settings_effects {

void install_subsystem_effects() {
  update([](Hooks& h) {
    h.set_beep_enabled = [](bool enabled) {
      if (enabled)
        audio::enable_beep();
      else
        audio::disable_beep();
    };
  });
}

}  // namespace murmex::settings_effects
