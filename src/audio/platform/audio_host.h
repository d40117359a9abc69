#pragma once
// The audio device layer: input devices with their default configuration,
// input streams that deliver interleaved buffers on the backend's own thread,
// and a blocking player on the default output device. The recorder, the level
// meter and the cue player only talk to this interface; the PulseAudio server
// and PortAudio are the real backends, and a file-fed backend stands in where
// no audio server runs.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murmex::audio {

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// Short name ("I16", "F32", ...).
std::string_view sample_format_name(SampleFormat format);

struct InputConfig {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
};

// One device buffer: `samples` values over all channels, interleaved, in the
// stream's sample format. Valid only during the callback.
struct InputBuffer {
  const void* data = nullptr;
  size_t samples = 0;
};

using DataCallback = std::function<void(const InputBuffer&)>;
using ErrorCallback = std::function<void(const std::string&)>;

// Destroying a stream stops it; no callback runs after the destructor returns.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual std::expected<void, std::string> play() = 0;
  // Returns once no data callback is running any more.
  virtual std::expected<void, std::string> pause() = 0;
  // False once a started stream has ended on its own (device lost).
  virtual bool running() const = 0;
  // How many frames the device has heard since the stream started, counted
  // like the frames it delivers: once that many have been delivered, all
  // that was heard before this call has arrived. Null when it cannot tell.
  virtual std::optional<uint64_t> frames_heard() { return std::nullopt; }
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual std::expected<std::string, std::string> name() const = 0;
  virtual std::expected<InputConfig, std::string> default_input_config() const = 0;
  // The stream delivers `config.format` samples at `config.sample_rate` with
  // `config.channels` channels. Built paused.
  virtual std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(
      const InputConfig& config, DataCallback on_data, ErrorCallback on_error) = 0;
};

// Plays one sound at a time on the output device.
class OutputPlayer {
 public:
  virtual ~OutputPlayer() = default;
  // Blocks until every sample has been played.
  virtual std::expected<void, std::string> play(std::span<const int16_t> samples, uint32_t sample_rate,
                                                uint16_t channels) = 0;
};

class OutputDevice {
 public:
  virtual ~OutputDevice() = default;
  virtual std::expected<std::unique_ptr<OutputPlayer>, std::string> create_player(float volume) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Null when the system has no default input device.
  virtual std::shared_ptr<InputDevice> default_input_device() = 0;
  // Every device that can record.
  virtual std::expected<std::vector<std::shared_ptr<InputDevice>>, std::string> input_devices() = 0;
  virtual std::expected<std::shared_ptr<OutputDevice>, std::string> default_output_device() = 0;
};

// The process-wide host, chosen on first use unless one was installed: the
// PulseAudio server when it answers, else PortAudio.
std::shared_ptr<AudioHost> default_host();
// Replaces the process-wide host (tests, tools); null chooses again.
void set_default_host(std::shared_ptr<AudioHost> host);

// Device choice shared by the recorder and the level meter: an absent name or
// "default" takes the default input device; any other name takes the first
// device whose readable name equals it, else the default input device.
std::shared_ptr<InputDevice> pick_input_device(AudioHost& host, const std::string* name);

}  // namespace murmex::audio
