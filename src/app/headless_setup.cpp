#include "app/headless_setup.h"

#include <exception>

#include "app/pill.h"
#include "audio/beep.h"
#include "commands/all.h"
#include "commands/settings/effects_wiring.h"
#include "logging/log.h"
#include "permissions/permissions.h"
#include "state/app_state.h"
#include "utils/paths.h"

namespace murmex::app {

std::expected<std::shared_ptr<AppState>, std::string> headless_setup(const HeadlessOptions& options) {
  // 1-2. data directory, folders, logging
  const auto data_dir = AppPaths::user_data_root() / "murmex";
  if (!data_dir.is_absolute()) return std::unexpected(std::string("failed to resolve app data directory"));
  AppPaths::init_from_app_dir(data_dir);
  AppPaths::ensure_dirs();
  if (auto r = log::init_logging_at(AppPaths::log_dir(), options.console_log); !r)
    return std::unexpected("failed to initialize rolling log file: " + r.error());
  // 3.
  log::info("app_paths_initialized", {{"data_dir", AppPaths::data_dir()}});
  // 4. shared state and the commands that reach it
  std::shared_ptr<AppState> state;
  try {
    state = AppState::create();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  log::info("app_state_initialized");
  commands::register_all();
  settings_effects::install_subsystem_effects();
  pill::install_pill_port();
  // 5. cue player
  audio::init_beep_player();
  audio::initialize_beep_player(state->settings.lock()->beep_on_record);
  // 6. permission snapshot
  if (!permissions::startup_snapshot_reported())
    permissions::report_startup_permission_snapshot();
  // 7.
  log::info("setup_completed");
  // 9. history clean-up
  // 10. start-up model check
  // 13. level monitor, idle unload, warm-up threads
  return state;
}

}  // namespace murmex::app
