#include "commands/settings/effects_wiring.h"

#include "audio/beep.h"
#include "commands/settings/effects.h"
#include "correction_learning/accessibility_keeper.h"
#include "framework/autostart.h"
#include "services/pill_port.h"
#include "shortcut/manager.h"
#include "state/app_state.h"
#include "stt_engine/provider.h"
#include "stt_engine/traits.h"
#include "stt_engine/unified_manager.h"
#include "tray/tray.h"

namespace murmex::settings_effects {

void install_subsystem_effects() {
  update([](Hooks& h) {
    h.set_provider = [](AppState& state, bool gpu) {
      if (state.engine_manager) state.engine_manager->set_provider(provider_for_gpu_setting(gpu));
    };
    h.clear_engine_cache = [](AppState& state) {
      if (state.engine_manager) state.engine_manager->clear_cache();
    };
    h.engine_for_model = [](AppState& state, std::string_view model) -> std::optional<std::string> {
      if (!state.engine_manager) return std::nullopt;
      auto engine = state.engine_manager->get_engine_by_model_name(model);
      if (!engine) return std::nullopt;
      return std::string(as_str(*engine));
    };
    h.load_model = [](const std::shared_ptr<UnifiedEngineManager>& manager, std::string_view engine,
                      std::string_view model) -> std::expected<void, std::string> {
      if (!manager) return std::unexpected(std::string("speech engine manager not available"));
      auto type = parse_engine_type(engine);
      if (!type) return std::unexpected(type.error());
      return manager->load_model(*type, std::string(model));
    };

    h.set_beep_enabled = [](bool enabled) {
      if (enabled)
        audio::enable_beep();
      else
        audio::disable_beep();
    };

    // Without windows (the headless harness) these find no pill or tray and say so.
    h.position_pill = [](std::string_view position) { services::position_pill(std::string(position)); };
    h.update_pill_visibility = [] { services::update_pill_visibility(); };
    h.show_tray = [] { return tray::show_tray(); };
    h.remove_tray = [] { tray::remove_tray(); };
    h.set_correction_learning_enabled = [](bool on) { keep_accessibility_for_correction_learning(on); };
    h.set_autostart = [](bool enabled) -> std::expected<void, std::string> {
      std::error_code ec;
      auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
      if (ec) return std::unexpected("cannot find the program's path: " + ec.message());
      return fw::set_autostart("murmex", exe, enabled);
    };

    h.shortcut_manager_present = [] { return shortcut::installed_shortcut_manager() != nullptr; };
    h.unregister_profile = [](std::string_view id) -> std::expected<void, std::string> {
      auto manager = shortcut::installed_shortcut_manager();
      if (!manager) return std::unexpected(std::string("shortcut manager not available"));
      return manager->unregister_profile(std::string(id));
    };
    h.register_profile = [](std::string_view id, const ShortcutProfile& profile) -> std::expected<void, std::string> {
      auto manager = shortcut::installed_shortcut_manager();
      if (!manager) return std::unexpected(std::string("shortcut manager not available"));
      return manager->register_profile(std::string(id), profile);
    };
  });
}

}  // namespace murmex::settings_effects
