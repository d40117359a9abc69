/*
 * Exposes the recording services as IPC commands. The start, stop and cancel handlers call a
 * synchronous service function and turn its outcome into JSON or an error text; they are
 * registered as ordered commands, while the state query is an inline one that reads the shared
 * state directly. Registering this module also registers the retry command.
 */
#include "commands/audio/recording.h"

#include "commands/registry.h"
#include "logging/log.h"
#include "services/recording.h"
#include "state/app_state.h"

namespace murmex::commands {

namespace {

boost::asio::awaitable<Result> start_recording_command(std::shared_ptr<AppState> state, Args args) {
  log::info("start_recording");
  auto started = services::start_recording_sync(state, std::nullopt, args.issued());
  if (!started) {
    log::error("start_recording", {{"error", started.error()}});
    co_return std::unexpected(started.error());
  }
  // The start call's own result is not used for the answer: the path is read from the shared state
  // afterwards, and when none is set the caller gets an empty string, not an error.
  std::string path = state->current_output_path.lock()->value_or("");
  log::info("start_recording", {{"return", log::dbg(path)}});
  co_return Json(path);
}

boost::asio::awaitable<Result> stop_recording_command(std::shared_ptr<AppState> state, Args) {
  log::info("stop_recording");
  auto stopped = services::stop_recording_sync(state);
  if (!stopped) {
    log::error("stop_recording", {{"error", stopped.error()}});
    co_return std::unexpected(stopped.error());
  }
  log::info("stop_recording", {{"return", "()"}});
  // Success with nothing to report is answered as JSON null.
  co_return Json(nullptr);
}

boost::asio::awaitable<Result> cancel_recording_command(std::shared_ptr<AppState> state, Args args) {
  auto cancelled = services::cancel_recording_sync(state, args.issued());
  if (!cancelled) co_return std::unexpected(cancelled.error());
  co_return Json(nullptr);
}

}  // namespace

void register_recording_commands() {
  register_ordered("start_recording", {}, start_recording_command);
  register_ordered("stop_recording", {}, stop_recording_command);
  register_ordered("cancel_recording", {}, cancel_recording_command);
  register_inline("get_recording_state", {}, [](AppState& state, const Args&) -> Result {
    return services::get_recording_state(state).to_json();
  });
  register_retry_command();
}

}  // namespace murmex::commands
