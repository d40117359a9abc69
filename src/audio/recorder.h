#pragma once
// The audio recorder owns the microphone. After the first recording it keeps
// one input stream on a thread of its own (the warm stream), paused between
// recordings: a later recording installs its callback and resumes it, with
// no device opened. The stream is rebuilt when the selected device now
// resolves to another device, and shut down when the recorder is destroyed.
//
// The device's callback thread only converts each buffer to 16-bit into a
// lock-free ring; the warm-stream thread drains the ring and calls the
// recording's chunk callback, so no processing ever runs on the device thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio/platform/audio_host.h"

namespace murmex::audio {

// Called on the warm-stream thread with interleaved 16-bit samples (whole
// frames), the device rate and the channel count. The samples are valid only
// during the call.
using ChunkCallback = std::function<void(std::span<const int16_t> samples, uint32_t sample_rate, uint16_t channels)>;

}  // namespace murmex::audio

namespace murmex {

struct RecorderOptions {
  std::shared_ptr<audio::AudioHost> host;  // null: the process-wide host
  std::chrono::milliseconds init_timeout{500};
  // How long start and stop wait for the warm-stream thread to confirm.
  std::chrono::milliseconds command_timeout{3000};
  // Room between the device and the warm-stream thread, in seconds of input.
  double ring_seconds = 20.0;
};

class AudioRecorder {
 public:
  // A recorder with nothing opened.
  static std::shared_ptr<AudioRecorder> create();

  explicit AudioRecorder(RecorderOptions options = {});
  ~AudioRecorder();
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  // Starts delivering the device's input to `callback`. `device` is the
  // `audio_device` setting ("default", a device name, or absent). Returns the
  // stream's (sample rate, channel count).
  std::expected<std::pair<uint32_t, uint16_t>, std::string> start_streaming(const std::optional<std::string>& device,
                                                                            audio::ChunkCallback callback);
  // Ends the recording and pauses the stream. What the device
  // heard before the call has been handed to the callback (unless it is more
  // than 40 ms late), and the callback released, when this returns.
  std::expected<void, std::string> stop();

  // Device enumeration is switched off: always empty.
  std::vector<std::string> get_devices();

  // The name a warm stream is remembered by: a fixed name resolves to itself,
  // "default" or none to the current default input device's name.
  std::optional<std::string> resolve_device_name(const std::optional<std::string>& device);

  // Rate and channels of the last stream (kept after it stops).
  std::optional<uint32_t> sample_rate();
  std::optional<uint16_t> channels();

  struct Params {
    std::mutex mutex;
    std::optional<uint32_t> sample_rate;
    std::optional<uint16_t> channels;
  };
  class WarmStreamHandle;

 private:
  std::expected<std::unique_ptr<WarmStreamHandle>, std::string> build_warm_stream(
      const std::optional<std::string>& device);
  std::shared_ptr<audio::AudioHost> host();

  RecorderOptions options_;
  std::mutex armed_mutex_;
  bool armed_ = false;
  std::mutex handle_mutex_;
  std::unique_ptr<WarmStreamHandle> handle_;
  std::shared_ptr<Params> params_;
};

namespace audio {
using ::murmex::AudioRecorder;
using ::murmex::RecorderOptions;
}  // namespace audio

}  // namespace murmex
