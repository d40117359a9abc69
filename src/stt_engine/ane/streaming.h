#pragma once
// Recording consumer that feeds the on-device engine while the user speaks
// and keeps its own copy of the audio, so a failed or empty stream falls back
// to one batch recognition of the whole recording on the same engine.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stt_engine/ane/engine.h"
#include "stt_engine/traits.h"

namespace murmex {

class UnifiedEngineManager;

class AneStreamingConsumer final : public RecordingConsumer {
 public:
  // `engine` has a started session and is claimed for this recording.
  AneStreamingConsumer(std::string model, std::string language, AneEngine engine);
  ~AneStreamingConsumer() override;

  boost::asio::awaitable<std::expected<void, std::string>> send_chunk(AudioChunk chunk) override;
  boost::asio::awaitable<std::expected<std::string, std::string>> finish() override;
  void set_partial_callback(PartialCallback callback) override;
  boost::asio::awaitable<void> abort() override;

 private:
  void release_claim();

  std::string model_;
  std::string language_;
  AneEngine engine_;
  std::mutex samples_mutex_;
  std::vector<int16_t> recorded_;
  bool feed_failed_ = false;
  bool claim_held_ = true;
};

// A streaming consumer for the recording, or null: streaming disabled, the
// engine unavailable, its session already taken by another recording, or a
// session that cannot start (the caller then buffers).
boost::asio::awaitable<std::unique_ptr<AneStreamingConsumer>> try_create_streaming_consumer(
    std::shared_ptr<UnifiedEngineManager> manager, std::string model, std::string language, bool enabled);

}  // namespace murmex
