/*
 * Answers retry_transcription by awaiting the service with the "id" argument, then passing on its
 * text or its error. It is registered as async because the handler suspends until the service has
 * finished.
 */
#include "commands/audio/recording.h"
#include "commands/registry.h"
#include "logging/log.h"
#include "services/retry_transcription.h"

namespace murmex::commands {

namespace {
boost::asio::awaitable<Result> retry_transcription_command(std::shared_ptr<AppState> state, Args args) {
  auto text = co_await services::retry_transcription(std::move(state), args.str("id"));
  if (!text) co_return std::unexpected(text.error());
  co_return Json(*text);
}
}  // namespace

void register_retry_command() { register_async("retry_transcription", {{"id", ArgType::String}}, retry_transcription_command); }

}  // namespace murmex::commands
