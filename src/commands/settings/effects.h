#pragma once
// What a settings change drives in other subsystems. Each subsystem (or the
// set-up that builds it) installs its entries; an entry left empty is skipped,
// so a change still saves and announces itself when a subsystem is absent.
//
//   settings_effects::update([](settings_effects::Hooks& h) {
//     h.set_beep_enabled = [](bool on) { on ? enable_beep() : disable_beep(); };
//   });
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "state/shortcut_profile.h"

namespace murmex {
class AppState;
class UnifiedEngineManager;
}

namespace murmex::settings_effects {

struct Hooks {
  // Speech engine manager. Called while the settings mutex is held (set_provider,
  // clear_engine_cache for a language change) or after it (the rest).
  std::function<void(AppState&, bool gpu_acceleration)> set_provider;
  std::function<void(AppState&)> clear_engine_cache;
  // The engine identifier text ("whisper", "sensevoice", "qwen3-asr", "cloud",
  // "ane") of a model name, or nothing for an unknown name.
  std::function<std::optional<std::string>(AppState&, std::string_view model)> engine_for_model;
  // Blocking; runs on the blocking pool with the state's engine manager, which
  // it keeps alive (null when none was built).
  std::function<std::expected<void, std::string>(const std::shared_ptr<UnifiedEngineManager>& manager,
                                                 std::string_view engine, std::string_view model)>
      load_model;

  // Cue player; called while the settings mutex is held.
  std::function<void(bool enabled)> set_beep_enabled;

  // Pill window and tray icon (desktop shell).
  std::function<void(std::string_view position)> position_pill;
  std::function<void()> update_pill_visibility;
  std::function<std::expected<void, std::string>()> show_tray;
  std::function<void()> remove_tray;
  // The desktop accessibility switch correction learning needs; never blocks.
  std::function<void(bool enabled)> set_correction_learning_enabled;
  // Start on login (an autostart entry on the desktop).
  std::function<std::expected<void, std::string>(bool enabled)> set_autostart;

  // Shortcut manager. The dictate hotkey is re-registered only when a
  // manager runs (both entries set and present() true).
  std::function<bool()> shortcut_manager_present;
  std::function<std::expected<void, std::string>(std::string_view profile_id)> unregister_profile;
  std::function<std::expected<void, std::string>(std::string_view profile_id, const ShortcutProfile& profile)>
      register_profile;
};

// A copy of the installed hooks.
Hooks current();
// Changes the installed hooks under their lock.
void update(const std::function<void(Hooks&)>& change);
// Removes every hook (tests).
void reset();

}  // namespace murmex::settings_effects
