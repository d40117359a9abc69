#pragma once
// Start and stop cues: two short tones synthesised once into in-memory WAV
// files, played one after another on a thread of their own, with a shared
// 300 ms debounce.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "audio/platform/audio_host.h"
#include "utils/channel.h"

namespace murmex::audio {

enum class BeepMessage { Start, Stop };
using BeepChannel = Channel<BeepMessage>;

// Complete WAV files: PCM, mono, 44.1 kHz, 16-bit, 150 ms.
const std::vector<uint8_t>& start_cue_wav();
const std::vector<uint8_t>& stop_cue_wav();

struct DecodedWav {
  std::vector<int16_t> samples;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
};
// 16-bit PCM WAV held in memory.
std::expected<DecodedWav, std::string> decode_wav(std::span<const uint8_t> bytes);

class BeepPlayer {
 public:
  using Clock = std::function<uint64_t()>;  // milliseconds since 1970

  explicit BeepPlayer(Clock clock = {});

  void initialize(bool enabled);
  void enable();
  void disable();
  bool is_enabled();
  // The debounce: true (and the time recorded) when at least 300 ms passed
  // since the last cue that passed.
  bool should_play();
  // Queues the cue for the cue thread, when one is running.
  void play(BeepMessage message);
  // Debounce, enabled check, then play.
  void play_cue(BeepMessage message);

  void set_sender(std::shared_ptr<BeepChannel> sender);

 private:
  Clock clock_;
  std::atomic<uint64_t> last_play_ms_{0};
  std::mutex mutex_;
  std::shared_ptr<BeepChannel> sender_;
  bool enabled_ = false;
};

// The process-wide player.
BeepPlayer& beep_player();

void init_beep_player();
void initialize_beep_player(bool enabled);
void enable_beep();
void disable_beep();
void play_start_beep();
void play_stop_beep();

// The cue thread's body: plays each message on the host's default output
// until the channel closes.
void run_cue_thread(std::shared_ptr<BeepChannel> messages, std::shared_ptr<AudioHost> host);

}  // namespace murmex::audio
