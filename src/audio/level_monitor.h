#pragma once
// The level meter: while a recording runs, a second input stream on the
// microphone measures its level; every 50 ms the level goes out as
// "audio-level", and a change of the voice-activity indication as
// "audio-activity". Between recordings the loop sends one 0 and then sleeps
// until the next start, so an idle program does not wake 20 times a second.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "audio/platform/audio_host.h"
#include "utils/channel.h"

namespace murmex {
class AppState;
}

namespace murmex::audio {

// 0 at -60 dBFS and below, 100 at 0 dBFS, linear in dB between; NaN gives 0.
uint32_t level_from_rms(double rms);
// The level of one buffer: rms over every sample, all channels together.
uint32_t buffer_level(std::span<const float> samples);

class LevelMonitor {
 public:
  using Emit = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;
  struct Deps {
    std::shared_ptr<AppState> state;
    std::shared_ptr<AudioHost> host;    // null: the process-wide host
    std::function<uint64_t()> now_ms;   // wall clock, ms since 1970; null: system clock
    Emit emit;                          // null: events::emit
  };

  // Takes the start/stop receiver out of the state. Errors "AppState not
  // available" and "level monitor receiver already taken".
  static std::expected<std::unique_ptr<LevelMonitor>, std::string> create(Deps deps);
  ~LevelMonitor();

  // One tick, without the 50 ms sleep.
  void tick();

  bool metering() const { return stream_ != nullptr; }
  // Nothing to meter, no activity shown and a 0 already sent.
  bool idle() const;
  // Blocks until a start/stop message arrives (kept for the next tick) or
  // the timeout passes; true when one arrived.
  bool wait_for_start(std::chrono::milliseconds timeout);
  // For tests: the value the metering callback last stored.
  std::atomic<uint32_t>& shared_level() { return *level_; }

 private:
  explicit LevelMonitor(Deps deps, std::shared_ptr<Channel<bool>> rx);
  void open_stream();

  Deps deps_;
  std::shared_ptr<Channel<bool>> rx_;
  std::shared_ptr<std::atomic<uint32_t>> level_;
  std::unique_ptr<InputStream> stream_;
  bool active_ = false;
  bool last_emitted_zero_ = false;
  std::optional<bool> pending_;
  uint64_t previous_start_ = 0;
};

// Runs the monitor on the calling thread until `stop` is requested; returns
// an error text at once when it cannot start.
std::expected<void, std::string> start_audio_level_monitor(std::shared_ptr<AppState> state, std::stop_token stop = {});

}  // namespace murmex::audio
