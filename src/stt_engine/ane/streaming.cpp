/*
 * Feeds a recording to the on-device engine chunk by chunk and settles at the end which text to
 * return. The factory claims the engine's streaming session and starts it before a consumer
 * exists; the consumer then holds that claim until finish, abort or its destructor gives it back.
 * A failed feed only sets a flag, which finish weighs together with the streamed text.
 */
#include "stt_engine/ane/streaming.h"

#include "logging/log.h"
#include "stt_engine/unified_manager.h"
#include "utils/runtime.h"

namespace murmex {

namespace {
// At 16 kHz this is 5600 samples; 5599 are still too short.
constexpr double kMinDurationSecs = 0.35;
}

AneStreamingConsumer::AneStreamingConsumer(std::string model, std::string language, AneEngine engine)
    : model_(std::move(model)), language_(std::move(language)), engine_(std::move(engine)) {}

AneStreamingConsumer::~AneStreamingConsumer() { release_claim(); }

// The flag lets finish or abort run before the destructor without a second release, which could
// free a claim another recording has taken meanwhile.
void AneStreamingConsumer::release_claim() {
  if (claim_held_) {
    claim_held_ = false;
    engine_.release_streaming();
  }
}

void AneStreamingConsumer::set_partial_callback(PartialCallback callback) { callback.reset(); }

boost::asio::awaitable<std::expected<void, std::string>> AneStreamingConsumer::send_chunk(AudioChunk chunk) {
  bool feed;
  {
    // Covers only the copy and the flag; the lock must end before the co_await below, since the
    // coroutine may resume on another thread.
    std::lock_guard lock(samples_mutex_);
    recorded_.insert(recorded_.end(), chunk.begin(), chunk.end());
    feed = !feed_failed_;
  }
  if (feed) {
    std::vector<float> samples = pcm_to_f32(chunk);
    auto fed = co_await engine_.feed_streaming(std::move(samples));
    // The failure is logged but not returned, so the recording goes on; later chunks are stored
    // and no longer fed.
    if (!fed) {
      log::warn("ane_streaming_feed_failed-will_batch_fallback", {{"engine", "ane"}, {"error", fed.error()}});
      std::lock_guard lock(samples_mutex_);
      feed_failed_ = true;
    }
  }
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<std::string, std::string>> AneStreamingConsumer::finish() {
  std::vector<int16_t> samples;
  bool feed_failed;
  {
    std::lock_guard lock(samples_mutex_);
    samples.swap(recorded_);
    feed_failed = feed_failed_;
  }
  double duration = static_cast<double>(samples.size()) / 16000.0;
  // Always close the package's session, whatever comes next (the text
  // is already trimmed).
  auto streamed = co_await engine_.finish_streaming();
  // Released only once the session is closed, so the next claimant cannot meet an open one, and
  // before the batch run, which does not need the session.
  release_claim();

  if (duration < kMinDurationSecs) {
    log::info("ane_streaming_recording_too_short-skipping", {{"engine", "ane"}, {"duration_secs", duration}});
    co_return std::string();
  }
  // After a failed feed the streamed text lacks part of the audio, so even non-empty text is
  // passed over.
  if (streamed && !streamed->empty() && !feed_failed) co_return std::move(*streamed);

  std::string outcome =
      streamed ? "Ok(text_len=" + std::to_string(streamed->size()) + ")" : "Err(" + streamed.error() + ")";
  log::warn("ane_streaming_unusable-batch_fallback",
            {{"engine", "ane"}, {"feed_failed", feed_failed}, {"streaming_err", outcome}, {"duration_secs", duration}});
  auto request = TranscriptionRequest(pcm_to_f32(samples)).with_model(model_).with_language(language_);
  auto result = co_await engine_.transcribe(std::move(request));
  if (!result) co_return std::unexpected(result.error());
  co_return std::move(result->text);
}

boost::asio::awaitable<void> AneStreamingConsumer::abort() {
  auto closed = co_await engine_.finish_streaming();
  release_claim();
  if (!closed) log::warn("ane_streaming_abort_close_failed", {{"engine", "ane"}, {"error", closed.error()}});
  std::lock_guard lock(samples_mutex_);
  recorded_.clear();
  recorded_.shrink_to_fit();
}

boost::asio::awaitable<std::unique_ptr<AneStreamingConsumer>> try_create_streaming_consumer(
    std::shared_ptr<UnifiedEngineManager> manager, std::string model, std::string language, bool enabled) {
  if (!enabled) co_return nullptr;
  auto engine = manager->ane_engine();
  if (!engine) {
    log::warn("ane_streaming_engine_unavailable-using_batch", {{"engine", "ane"}, {"error", engine.error()}});
    co_return nullptr;
  }
  // One streaming session per engine: a recording that starts while an
  // earlier one still holds the session records in batch instead.
  if (!engine->try_claim_streaming()) {
    log::warn("ane_streaming_busy-using_batch", {{"engine", "ane"}});
    co_return nullptr;
  }
  // A thrown exception becomes an ordinary error, so both kinds of failure reach the one release
  // below.
  std::expected<void, std::string> started;
  try {
    auto work = [e = *engine]() { return e.start_streaming_session(); };
    started = co_await rt::spawn_blocking(std::move(work));
  } catch (const std::exception& ex) {
    started = std::unexpected("Ane streaming start task failed: " + std::string(ex.what()));
  }
  if (!started) {
    // No consumer exists yet whose destructor would give the claim back.
    engine->release_streaming();
    log::warn("ane_streaming_start_failed-using_batch", {{"engine", "ane"}, {"error", started.error()}});
    co_return nullptr;
  }
  log::info("ane_streaming_consumer_started", {{"engine", "ane"}});
  co_return std::make_unique<AneStreamingConsumer>(std::move(model), std::move(language), std::move(*engine));
}

}  // namespace murmex
