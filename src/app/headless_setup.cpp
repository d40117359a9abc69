/*
 * Brings up the parts of the program that need no window, in an order where later steps lean on
 * earlier ones: paths before the log that is written under them, the shared state before the beep
 * player that reads its settings. A bad data directory or an exception while creating the state
 * comes back as error text, whereas a log that cannot be opened only costs a warning. The caller
 * receives the shared state once everything is wired.
 */
#include "app/headless_setup.h"

#include <exception>

#include "app/pill.h"
#include "audio/beep.h"
#include "commands/all.h"
#include "commands/settings/connection_checks.h"
#include "commands/settings/effects_wiring.h"
#include "logging/log.h"
#include "permissions/permissions.h"
#include "state/app_state.h"
#include "stt_engine/cloud/mod.h"
#include "utils/paths.h"

namespace murmex::app {

namespace {
// Adapts the concrete streaming client to the interface the connection check works with; it owns
// the client and forwards both calls unchanged.
class CheckClient final : public checks::SttCheckClient {
 public:
  explicit CheckClient(cloud::StreamingSttClient client) : client_(std::move(client)) {}
  boost::asio::awaitable<std::expected<void, std::string>> connect() override { return client_.connect(); }
  boost::asio::awaitable<void> close() override { return client_.close(); }

 private:
  cloud::StreamingSttClient client_;
};
}  // namespace

void install_stt_check_client_factory() {
  checks::set_stt_client_factory(
      [](CloudSttConfig config, std::string language)
          -> std::expected<std::unique_ptr<checks::SttCheckClient>, std::string> {
        // An empty language string means none was chosen and is passed on as nullopt, not as an
        // empty code.
        std::optional<std::string> lang;
        if (!language.empty()) lang = std::move(language);
        auto client = cloud::StreamingSttClient::create(std::move(config), std::move(lang), SttContext{});
        if (!client) return std::unexpected(client.error());
        return std::make_unique<CheckClient>(std::move(*client));
      });
}

std::expected<std::shared_ptr<AppState>, std::string> headless_setup(const HeadlessOptions& options) {
  // 1-2. data directory, folders, logging
  const auto data_dir = AppPaths::user_data_root() / "murmex";
  // A relative root would make every later path depend on the working directory, so set-up stops
  // before anything is created.
  if (!data_dir.is_absolute()) return std::unexpected(std::string("failed to resolve app data directory"));
  AppPaths::init_from_app_dir(data_dir);
  AppPaths::ensure_dirs();
  // Without its folder the log still reaches the console; the folder's
  // trouble was told by ensure_dirs.
  if (auto r = log::init_logging_at(AppPaths::log_dir(), options.console_log); !r)
    log::warn("rolling_log_file_unavailable", {{"error", r.error()}});
  // 3.
  log::info("app_paths_initialized", {{"data_dir", AppPaths::data_dir()}});
  // 4. shared state and the commands that reach it
  std::shared_ptr<AppState> state;
  // Creation reports failure by throwing; it is turned into the error text that callers of this
  // function expect.
  try {
    state = AppState::create();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  log::info("app_state_initialized");
  commands::register_all();
  settings_effects::install_subsystem_effects();
  pill::install_pill_port();
  install_stt_check_client_factory();
  // 5. cue player
  audio::init_beep_player();
  audio::initialize_beep_player(state->settings.lock()->beep_on_record);
  // 6. permission snapshot, off this thread
  permissions::start_startup_snapshot_thread();
  // 7.
  log::info("setup_completed");
  // 9. history clean-up
  // 10. start-up model check
  // 13. level monitor, idle unload, warm-up threads
  return state;
}

}  // namespace murmex::app
