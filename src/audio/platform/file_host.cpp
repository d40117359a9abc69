/*
 * Plays prepared samples through the input interface and records what is sent to the output. Each
 * started stream runs a thread that converts samples from its device into the requested format,
 * hands them to the callback and sleeps until the next buffer is due. The read position lives in
 * the device, not the stream, so successive streams continue through the same samples. On the
 * output side, the host, its output devices and their players share one mutex-guarded block in
 * which finished sounds collect.
 */
#include "audio/platform/file_host.h"

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace murmex::audio {

std::expected<FileInputSpec, std::string> load_wav_input(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return std::unexpected(std::string(sf_strerror(nullptr)));
  FileInputSpec spec;
  spec.name = path.filename().string();
  spec.sample_rate = static_cast<uint32_t>(info.samplerate);
  spec.channels = static_cast<uint16_t>(info.channels);
  spec.samples.resize(static_cast<size_t>(info.frames) * info.channels);
  // Counts frames, not single values: 100 stereo frames fill 200 floats, which is why the buffer
  // is sized by frames times channels.
  sf_count_t got = sf_readf_float(f, spec.samples.data(), info.frames);
  sf_close(f);
  // Drops the unread tail when the file yields fewer frames than its header announced.
  spec.samples.resize(static_cast<size_t>(got) * info.channels);
  return spec;
}

// ---- input -------------------------------------------------------------------

class FileInputStream final : public InputStream {
 public:
  FileInputStream(std::shared_ptr<FileInputDevice> device, InputConfig config, DataCallback on_data)
      : device_(std::move(device)), config_(config), on_data_(std::move(on_data)) {}
  // Joins the thread before the members it uses, such as the callback, are destroyed.
  ~FileInputStream() override { (void)pause(); }

  std::expected<void, std::string> play() override {
    {
      std::lock_guard lock(device_->mutex_);
      if (device_->fail_play_) return std::unexpected(*device_->fail_play_);
    }
    // Starting a running stream again changes nothing. After pause() the thread has been joined
    // and is no longer joinable, so a new one starts and goes on from the device's position.
    if (thread_.joinable()) return {};
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
    return {};
  }

  // A device made to fail its starts counts as lost for running streams too.
  bool running() const override {
    std::lock_guard lock(device_->mutex_);
    return thread_.joinable() && !device_->fail_play_;
  }

  std::expected<void, std::string> pause() override {
    if (thread_.joinable()) {
      thread_.request_stop();
      // The join is what guarantees that no callback is running on return. It also means that
      // pausing from inside the callback would have the thread wait for itself.
      thread_.join();
    }
    return {};
  }

 private:
  void run(std::stop_token st) {
    const auto& spec = device_->spec_;
    const size_t ch = config_.channels;
    // Without a set size a buffer lasts 10 ms, 480 frames at 48000 Hz; the minimum of 1 covers
    // rates below 100 Hz.
    size_t fpb = spec.frames_per_buffer ? spec.frames_per_buffer : std::max<size_t>(1, config_.sample_rate / 100);
    // Eight bytes per value is enough for the widest sample format.
    std::vector<std::byte> buf(fpb * ch * 8);
    // At 48000 Hz, 480 frames take 10 ms at speed 1 and 5 ms at speed 2. Speed 0 gives a period of
    // 0, which skips the pacing sleep below.
    auto period = std::chrono::duration<double>(spec.speed > 0 ? fpb / (config_.sample_rate * spec.speed) : 0.0);
    auto next = std::chrono::steady_clock::now();
    const size_t total = spec.samples.size() / ch;
    while (!st.stop_requested()) {
      size_t pos = device_->position_.load();
      // The last buffer may be short: at position 960 of 1000, 40 frames are left. After the end
      // this gives full buffers of silence or 0 frames.
      size_t n = pos < total ? std::min(fpb, total - pos) : (spec.silence_after_end ? fpb : 0);
      if (n == 0) {
        // With nothing left to deliver the thread stays alive and polls, so the stream still
        // counts as running until it is paused.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      fill(buf.data(), pos, n, total);
      on_data_(InputBuffer{buf.data(), n * ch});
      // Advanced only after the callback returns, so frames_delivered() counts frames the receiver
      // has finished handling. Silence after the end does not move it.
      if (pos < total) device_->position_.store(pos + n);
      if (period.count() > 0) {
        // The deadline advances from the previous deadline, not from the present time, so time
        // spent in the callback does not add up to drift. A short buffer waits for its share: 120
        // of 480 frames is a quarter period.
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period * (double(n) / fpb));
        std::this_thread::sleep_until(next);
      }
    }
  }

  void fill(std::byte* out, size_t pos, size_t frames, size_t total) {
    const auto& s = device_->spec_.samples;
    const size_t count = frames * config_.channels;
    for (size_t i = 0; i < count; ++i) {
      size_t idx = pos * config_.channels + i;
      // Positions past the prepared samples read as 0, which produces the silence after the end.
      float v = pos < total && idx < s.size() ? s[idx] : 0.0f;
      switch (config_.format) {
        case SampleFormat::F32: reinterpret_cast<float*>(out)[i] = v; break;
        case SampleFormat::I16:
          // Values beyond full scale are clamped, as they would otherwise wrap: 1.5 gives 32767.
          reinterpret_cast<int16_t*>(out)[i] = static_cast<int16_t>(std::clamp(std::lround(v * 32767.0f), -32768L, 32767L));
          break;
        case SampleFormat::U16:
          // Unsigned samples are centred on 32768: 0.0 becomes 32768, -1.0 becomes 0, and 1.0 is
          // clamped to 32767 before the shift and ends at 65535.
          reinterpret_cast<uint16_t*>(out)[i] =
              static_cast<uint16_t>(std::clamp(std::lround(v * 32768.0f), -32768L, 32767L) + 32768);
          break;
        default: reinterpret_cast<int32_t*>(out)[i] = static_cast<int32_t>(v * 2147483647.0f); break;
      }
    }
  }

  std::shared_ptr<FileInputDevice> device_;
  InputConfig config_;
  DataCallback on_data_;
  std::jthread thread_;
};

FileInputDevice::FileInputDevice(FileInputSpec spec) : spec_(std::move(spec)) {}
FileInputDevice::~FileInputDevice() = default;

std::expected<std::string, std::string> FileInputDevice::name() const { return spec_.name; }

std::expected<InputConfig, std::string> FileInputDevice::default_input_config() const {
  if (spec_.channels == 0 || spec_.sample_rate == 0) return std::unexpected("file input has no audio format");
  return InputConfig{spec_.sample_rate, spec_.channels, spec_.format};
}

size_t FileInputDevice::total_frames() const { return spec_.channels ? spec_.samples.size() / spec_.channels : 0; }

std::expected<std::unique_ptr<InputStream>, std::string> FileInputDevice::build_input_stream(const InputConfig& config,
                                                                                             DataCallback on_data,
                                                                                             ErrorCallback) {
  {
    std::lock_guard lock(mutex_);
    if (fail_build_) {
      // Taken out and cleared under the lock, so one request fails exactly one build.
      std::string e = std::move(*fail_build_);
      fail_build_.reset();
      return std::unexpected(e);
    }
  }
  if (config.format != SampleFormat::F32 && config.format != SampleFormat::I16 && config.format != SampleFormat::U16)
    return std::unexpected("file input cannot deliver " + std::string(sample_format_name(config.format)));
  streams_built_.fetch_add(1);
  // The stream shares ownership of its device, so the device outlives it. This requires the device
  // itself to be held by a shared_ptr, as add_input() does.
  return std::make_unique<FileInputStream>(shared_from_this(), config, std::move(on_data));
}

void FileInputDevice::fail_next_build(std::string error) {
  std::lock_guard lock(mutex_);
  fail_build_ = std::move(error);
}

void FileInputDevice::fail_play(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  fail_play_ = std::move(error);
}

void FileInputDevice::set_native_format(SampleFormat f) { spec_.format = f; }

// ---- output ------------------------------------------------------------------

struct FileHost::Shared {
  // Guards the fields below, which the host and its players may use from different threads.
  std::mutex mutex;
  std::vector<std::shared_ptr<FileInputDevice>> inputs;
  std::optional<std::string> default_input;
  bool output_available = true;
  std::vector<std::vector<int16_t>> played;
};

namespace {

// Finishes as soon as the sound is stored, without waiting for its playing time; sample rate and
// channel count are not kept.
class MemoryPlayer final : public OutputPlayer {
 public:
  MemoryPlayer(std::shared_ptr<FileHost::Shared> shared, float volume) : shared_(std::move(shared)), volume_(volume) {}
  std::expected<void, std::string> play(std::span<const int16_t> samples, uint32_t, uint16_t) override {
    std::vector<int16_t> copy;
    copy.reserve(samples.size());
    // Clamped before the cast because volume can push a sample out of range: 20000 at volume 2
    // gives 40000, stored as 32767.
    for (int16_t s : samples) copy.push_back(static_cast<int16_t>(std::clamp(s * volume_, -32768.0f, 32767.0f)));
    // Locked only for the append, so scaling a long sound does not hold up other users of the
    // block.
    std::lock_guard lock(shared_->mutex);
    shared_->played.push_back(std::move(copy));
    return {};
  }

 private:
  std::shared_ptr<FileHost::Shared> shared_;
  float volume_;
};

class MemoryOutput final : public OutputDevice {
 public:
  explicit MemoryOutput(std::shared_ptr<FileHost::Shared> shared) : shared_(std::move(shared)) {}
  std::expected<std::unique_ptr<OutputPlayer>, std::string> create_player(float volume) override {
    return std::make_unique<MemoryPlayer>(shared_, volume);
  }

 private:
  std::shared_ptr<FileHost::Shared> shared_;
};

}  // namespace

FileHost::FileHost() : shared_(std::make_shared<Shared>()) {}
FileHost::~FileHost() = default;

std::shared_ptr<FileInputDevice> FileHost::add_input(FileInputSpec spec) {
  auto d = std::make_shared<FileInputDevice>(std::move(spec));
  std::lock_guard lock(shared_->mutex);
  // The default is remembered by name, so it can also be set to a name that no device has; the
  // lookup then returns null.
  if (shared_->inputs.empty()) shared_->default_input = d->name().value();
  shared_->inputs.push_back(d);
  return d;
}

void FileHost::set_default_input(std::optional<std::string> name) {
  std::lock_guard lock(shared_->mutex);
  shared_->default_input = std::move(name);
}

void FileHost::set_output_available(bool available) {
  std::lock_guard lock(shared_->mutex);
  shared_->output_available = available;
}

std::vector<std::vector<int16_t>> FileHost::played() const {
  std::lock_guard lock(shared_->mutex);
  // Returns a copy made under the lock, which later sounds do not change.
  return shared_->played;
}

std::shared_ptr<InputDevice> FileHost::default_input_device() {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->default_input) return nullptr;
  // When several devices have the same name, the one added first is taken.
  for (auto& d : shared_->inputs)
    if (d->name().value() == *shared_->default_input) return d;
  return nullptr;
}

std::expected<std::vector<std::shared_ptr<InputDevice>>, std::string> FileHost::input_devices() {
  std::lock_guard lock(shared_->mutex);
  // Built from a range because a vector of file devices does not convert to a vector of the base
  // type, while each pointer in it does.
  return std::vector<std::shared_ptr<InputDevice>>(shared_->inputs.begin(), shared_->inputs.end());
}

std::expected<std::shared_ptr<OutputDevice>, std::string> FileHost::default_output_device() {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->output_available) return std::unexpected("no output device available");
  // The output shares the block, not the host, so it can still record after the host is gone.
  return std::make_shared<MemoryOutput>(shared_);
}

}  // namespace murmex::audio
