#pragma once
// The on-device (Apple Neural Engine) recognizer with the Parakeet model:
// batch recognition and one streaming session at a time, every package call
// under the engine's runtime mutex on the blocking pool.
#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "stt_engine/ane/bridge.h"
#include "stt_engine/traits.h"

namespace murmex {

// models_dir / "ane" / ".asr_initialized"
std::filesystem::path asr_marker_path();
bool asr_marker_ready();
// Whether this machine can run the on-device engine.
bool is_ane_supported();
// $HOME/Library/Application Support/<package folder>/Models; none without HOME.
std::optional<std::filesystem::path> ane_models_cache_dir();

// One second of silence before and after clips up to 13 s, after only up to
// 14 s, nothing beyond.
std::vector<float> pad_for_ane(std::vector<float> samples);

class AneEngine {
 public:
  static std::expected<AneEngine, std::string> create();

  // Initialises batch recognition (always) and writes the marker. Blocking.
  std::expected<void, std::string> ensure_asr_initialized() const;
  boost::asio::awaitable<std::expected<TranscriptionResult, std::string>> transcribe(
      TranscriptionRequest request) const;

  // Blocking.
  std::expected<void, std::string> start_streaming_session() const;
  boost::asio::awaitable<std::expected<void, std::string>> feed_streaming(std::vector<float> samples) const;
  boost::asio::awaitable<std::expected<std::string, std::string>> finish_streaming() const;

  // A recording claims the engine's one streaming session; a second
  // recording that finds it claimed records in batch instead.
  bool try_claim_streaming() const;
  void release_streaming() const;

  // Copies of one engine share the bridge; for identity checks.
  const void* bridge_identity() const { return runtime_.get(); }

 private:
  struct Runtime {
    std::mutex mutex;
    bool poisoned = false;  // a failure escaped while the mutex was held
    std::unique_ptr<ane::AneBridge> bridge;
  };
  explicit AneEngine(std::unique_ptr<ane::AneBridge> bridge);

  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<std::atomic<bool>> batch_initialized_;
  std::shared_ptr<std::atomic<bool>> streaming_claimed_;
};

// On the blocking pool: create an engine and initialise it once (model
// provisioning); success or the first error.
boost::asio::awaitable<std::expected<void, std::string>> prepare_ane_model();

}  // namespace murmex
