#pragma once
// A file-fed audio host: input devices that play prepared samples (or a WAV
// file) as if they came from a microphone, in buffers of a fixed size paced
// like a real device, and an output device that keeps what it was asked to
// play. Used where no audio server can run, and by tools that replay audio.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/platform/audio_host.h"

namespace murmex::audio {

struct FileInputSpec {
  std::string name = "file";
  std::vector<float> samples;  // interleaved, full scale = 1.0
  uint32_t sample_rate = 48000;
  uint16_t channels = 1;
  SampleFormat format = SampleFormat::I16;  // what the stream delivers
  size_t frames_per_buffer = 0;             // 0: 10 ms
  double speed = 1.0;                       // pace: 1 = real time, 0 = as fast as possible
  bool silence_after_end = false;           // keep delivering zeros like an idle microphone
};

// Reads a WAV (any format libsndfile reads) into a spec named after the file.
std::expected<FileInputSpec, std::string> load_wav_input(const std::filesystem::path& path);

class FileInputDevice;

class FileHost final : public AudioHost {
 public:
  FileHost();
  ~FileHost() override;

  // Adds an input device; the first one becomes the default.
  std::shared_ptr<FileInputDevice> add_input(FileInputSpec spec);
  // The default input by name; nullopt: no default device.
  void set_default_input(std::optional<std::string> name);
  void set_output_available(bool available);
  // Every sound played on the output device, in order.
  std::vector<std::vector<int16_t>> played() const;

  std::shared_ptr<InputDevice> default_input_device() override;
  std::expected<std::vector<std::shared_ptr<InputDevice>>, std::string> input_devices() override;
  std::expected<std::shared_ptr<OutputDevice>, std::string> default_output_device() override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

class FileInputDevice final : public InputDevice, public std::enable_shared_from_this<FileInputDevice> {
 public:
  explicit FileInputDevice(FileInputSpec spec);
  ~FileInputDevice() override;

  std::expected<std::string, std::string> name() const override;
  std::expected<InputConfig, std::string> default_input_config() const override;
  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const InputConfig& config,
                                                                              DataCallback on_data,
                                                                              ErrorCallback on_error) override;

  // Frames of the prepared samples delivered so far (over every stream).
  size_t frames_delivered() const { return position_.load(); }
  size_t total_frames() const;
  int streams_built() const { return streams_built_.load(); }
  // Makes the next stream build fail with this text (once).
  void fail_next_build(std::string error);
  // Makes every play() fail with this text until cleared, and running
  // streams report that they have stopped.
  void fail_play(std::optional<std::string> error);
  // The device reports this format as its native one.
  void set_native_format(SampleFormat f);

 private:
  friend class FileInputStream;
  FileInputSpec spec_;
  std::atomic<size_t> position_{0};
  std::atomic<int> streams_built_{0};
  mutable std::mutex mutex_;
  std::optional<std::string> fail_build_;
  std::optional<std::string> fail_play_;
};

}  // namespace murmex::audio
