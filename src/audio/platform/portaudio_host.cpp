/*
 * Wraps PortAudio behind the AudioHost interface: a host hands out devices, an input device builds
 * a callback-driven capture stream, and an output device makes a player that blocks until its
 * samples are played. The host's methods first go through pa_ready(), which starts PortAudio once
 * for the whole process, so the devices can assume it is running. Opening, starting, stopping and
 * closing streams share one process-wide mutex, while captured audio arrives on PortAudio's own
 * thread without it. A second mutex guards two flags that let a process about to exit wait for a
 * start-up in progress or forbid a new one.
 */
#include "audio/platform/portaudio_host.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <unistd.h>
#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "logging/log.h"

namespace murmex::audio {

namespace {

// PortAudio is not safe to open, start, stop or close streams from several
// threads at once; the recorder, the level meter and the cue player do.
std::mutex& pa_mutex() {
  // Allocated once and never deleted, so a stream destroyed late in process exit can still lock
  // it.
  static auto* m = new std::mutex;
  return *m;
}

// Replaces ALSA's default handler, which prints library errors to stderr. The variadic signature
// has to match the handler type ALSA expects.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

// Pa_Initialize under way, and whether the process is ending (then none
// begins), both under the mutex (see end_portaudio_starts).
std::mutex& start_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
bool pa_initializing = false;
bool process_ending = false;

void end_starts_at_exit() { end_portaudio_starts(); }

// The static's initialiser runs once; other threads calling meanwhile block until it finishes. A
// failure is remembered as well, so later calls return false without trying again.
bool pa_ready() {
  static const bool ok = [] {
    snd_lib_error_set_handler(&quiet_alsa);
    std::lock_guard lock(pa_mutex());
    {
      // The check and the flag change happen under one lock, so an ending process sees either no
      // start-up, which it then forbids, or one to wait for. The lock is released before
      // Pa_Initialize; held across it, end_portaudio_starts could not keep to its time limit.
      std::lock_guard start(start_mutex());
      if (process_ending) return false;
      pa_initializing = true;
    }
    // Registered before Pa_Initialize, so an exit() from another thread while it runs already
    // waits for it.
    std::atexit(&end_starts_at_exit);
    // Host APIs probed at start-up (JACK without a server, for one) print to
    // stderr; keep that out of the program's output.
    std::fflush(stderr);
    // The original stderr is kept in a duplicate descriptor. If either descriptor cannot be had,
    // the redirection is skipped and start-up goes on.
    int saved = dup(STDERR_FILENO);
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved >= 0 && devnull >= 0) dup2(devnull, STDERR_FILENO);
    PaError err = Pa_Initialize();
    {
      // Cleared on failure too; otherwise an exit would wait out its whole limit for a start-up
      // that is over.
      std::lock_guard start(start_mutex());
      pa_initializing = false;
    }
    if (saved >= 0 && devnull >= 0) dup2(saved, STDERR_FILENO);
    if (saved >= 0) close(saved);
    if (devnull >= 0) close(devnull);
    if (err != paNoError) {
      log::warn("portaudio_init_failed", {{"error", Pa_GetErrorText(err)}});
      return false;
    }
    log::debug("portaudio_initialized", {{"devices", Pa_GetDeviceCount()}});
    return true;
  }();
  return ok;
}

std::string pa_text(PaError err) { return Pa_GetErrorText(err); }

// A format without a PortAudio counterpart becomes an error here, before a stream object exists.
std::expected<PaSampleFormat, std::string> pa_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return paInt8;
    case SampleFormat::U8: return paUInt8;
    case SampleFormat::I16: return paInt16;
    case SampleFormat::I24: return paInt24;
    case SampleFormat::I32: return paInt32;
    case SampleFormat::F32: return paFloat32;
    default: return std::unexpected("sample format " + std::string(sample_format_name(f)) + " not supported");
  }
}

// PortAudio keeps `this` as the callback's user data, so the object must stay at one address while
// its stream is open. The constructor only stores; open() acquires the stream and the destructor
// releases it.
class PaInputStream final : public InputStream {
 public:
  PaInputStream(DataCallback on_data, uint16_t channels) : on_data_(std::move(on_data)), channels_(channels) {}
  ~PaInputStream() override {
    if (!stream_) return;
    std::lock_guard lock(pa_mutex());
    // Abort discards pending buffers instead of waiting for them. After the close no callback can
    // run, so the members may then be destroyed.
    Pa_AbortStream(stream_);
    Pa_CloseStream(stream_);
  }

  std::expected<void, std::string> open(int device, const InputConfig& config, PaSampleFormat format) {
    PaStreamParameters in{};
    in.device = device;
    in.channelCount = config.channels;
    in.sampleFormat = format;
    // Dictation does not need low latency; a longer buffer survives a busy machine.
    in.suggestedLatency = Pa_GetDeviceInfo(device)->defaultHighInputLatency;
    std::lock_guard lock(pa_mutex());
    // The null output parameters make the stream capture only. The buffer size is left to
    // PortAudio, so on_data must accept blocks of varying length. The stream opens stopped; play()
    // starts it.
    PaError err = Pa_OpenStream(&stream_, &in, nullptr, config.sample_rate, paFramesPerBufferUnspecified, paClipOff,
                                &PaInputStream::callback, this);
    if (err != paNoError) {
      // Tells the destructor that there is nothing to close.
      stream_ = nullptr;
      return std::unexpected(pa_text(err));
    }
    return {};
  }

  std::expected<void, std::string> play() override {
    std::lock_guard lock(pa_mutex());
    PaError err = Pa_StartStream(stream_);
    // Starting a stream that is already started counts as success, so play() can be repeated;
    // pause() treats an already stopped stream the same way.
    if (err != paNoError && err != paStreamIsNotStopped) return std::unexpected(pa_text(err));
    return {};
  }

  std::expected<void, std::string> pause() override {
    std::lock_guard lock(pa_mutex());
    // This waits for the callback to finish while the mutex is held, so on_data must not call
    // play(), pause() or running(), which take the same mutex.
    PaError err = Pa_StopStream(stream_);
    if (err != paNoError && err != paStreamIsStopped) return std::unexpected(pa_text(err));
    return {};
  }

  bool running() const override {
    std::lock_guard lock(pa_mutex());
    // The call gives 1 for active, 0 for inactive and a negative code for an error; an error
    // counts as not running.
    return Pa_IsStreamActive(stream_) == 1;
  }

 private:
  static int callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<PaInputStream*>(user);
    // The buffer's length is in samples, not frames: 480 stereo frames are passed on as 960. The
    // input pointer is good only during this call, so on_data has to copy what it keeps.
    if (input && frames) self->on_data_(InputBuffer{input, frames * self->channels_});
    return paContinue;
  }

  DataCallback on_data_;
  uint16_t channels_;
  PaStream* stream_ = nullptr;
};

class PaInputDevice final : public InputDevice {
 public:
  explicit PaInputDevice(int index) : index_(index) {}

  std::expected<std::string, std::string> name() const override {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
    if (!info || !info->name) return std::unexpected("device name unavailable");
    return std::string(info->name);
  }

  // Probing a format opens the device (tens of milliseconds through the
  // pulse plug-in), and the device list is fixed once PortAudio has started:
  // start-up's permission check probes, the first recording reuses it.
  std::expected<InputConfig, std::string> default_input_config() const override {
    // Shared by all PaInputDevice objects, because the host makes a new one per request. The lock
    // is held through the probe, so a second caller waits and finds the result instead of opening
    // the device again.
    static std::mutex mutex;
    static std::map<int, InputConfig> known;
    std::lock_guard lock(mutex);
    if (auto it = known.find(index_); it != known.end()) return it->second;
    auto c = probe_input_config();
    if (c) known[index_] = *c;  // a failure is probed again next time
    return c;
  }

 private:
  std::expected<InputConfig, std::string> probe_input_config() const {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
    if (!info) return std::unexpected("device no longer available");
    if (info->maxInputChannels < 1) return std::unexpected("device has no input channels");
    InputConfig c;
    // Virtual devices (pulse, default) report dozens of channels; a voice needs two at most.
    c.channels = static_cast<uint16_t>(std::min(info->maxInputChannels, 2));
    c.format = SampleFormat::F32;
    c.sample_rate = static_cast<uint32_t>(std::lround(info->defaultSampleRate));
    // 48 kHz keeps the streaming resampler and the noise suppressor on their native rate.
    PaStreamParameters in{};
    in.device = index_;
    in.channelCount = c.channels;
    in.sampleFormat = paFloat32;
    in.suggestedLatency = info->defaultHighInputLatency;
    // A 44100 Hz device that accepts 48000 is recorded at 48000, otherwise it stays at 44100. One
    // already at 48000 skips the probe.
    if (c.sample_rate != 48000 && Pa_IsFormatSupported(&in, nullptr, 48000.0) == paFormatIsSupported)
      c.sample_rate = 48000;
    return c;
  }

 public:

  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const InputConfig& config,
                                                                              DataCallback on_data,
                                                                              ErrorCallback) override {
    auto format = pa_format(config.format);
    if (!format) return std::unexpected(format.error());
    auto stream = std::make_unique<PaInputStream>(std::move(on_data), config.channels);
    if (auto r = stream->open(index_, config, *format); !r) return std::unexpected(r.error());
    return stream;
  }

 private:
  int index_;
};

class PaPlayer final : public OutputPlayer {
 public:
  PaPlayer(int device, float volume) : device_(device), volume_(volume) {}

  // Opens a stream for each call and returns after the sound has ended, so the calling thread is
  // blocked for its length. `samples` is interleaved.
  std::expected<void, std::string> play(std::span<const int16_t> samples, uint32_t rate, uint16_t channels) override {
    if (channels == 0) return std::unexpected("no channels");
    std::vector<int16_t> scaled(samples.begin(), samples.end());
    // Clamping comes before the cast because the product can leave the 16-bit range: 20000 at
    // volume 2.0 gives 40000 and is stored as 32767.
    if (volume_ != 1.0f)
      for (auto& s : scaled) s = static_cast<int16_t>(std::clamp(s * volume_, -32768.0f, 32767.0f));
    PaStreamParameters out{};
    out.device = device_;
    out.channelCount = channels;
    out.sampleFormat = paInt16;
    out.suggestedLatency = Pa_GetDeviceInfo(device_)->defaultHighOutputLatency;
    PaStream* stream = nullptr;
    {
      std::lock_guard lock(pa_mutex());
      // With no callback given, PortAudio opens the stream in blocking mode, which Pa_WriteStream
      // needs.
      PaError err = Pa_OpenStream(&stream, nullptr, &out, rate, paFramesPerBufferUnspecified, paClipOff, nullptr, nullptr);
      if (err != paNoError) return std::unexpected(pa_text(err));
      err = Pa_StartStream(stream);
      if (err != paNoError) {
        Pa_CloseStream(stream);
        return std::unexpected(pa_text(err));
      }
    }
    // The count is in frames: 9600 stereo samples are 4800 frames. It runs without the mutex, so
    // other streams can be opened or stopped during the write, and its error is kept until the
    // stream is closed.
    PaError werr = Pa_WriteStream(stream, scaled.data(), scaled.size() / channels);
    std::lock_guard lock(pa_mutex());
    Pa_StopStream(stream);  // returns once everything written has been played
    Pa_CloseStream(stream);
    if (werr != paNoError && werr != paOutputUnderflowed) return std::unexpected(pa_text(werr));
    return {};
  }

 private:
  int device_;
  float volume_;
};

class PaOutputDevice final : public OutputDevice {
 public:
  explicit PaOutputDevice(int index) : index_(index) {}
  std::expected<std::unique_ptr<OutputPlayer>, std::string> create_player(float volume) override {
    if (!Pa_GetDeviceInfo(index_)) return std::unexpected("output device no longer available");
    return std::make_unique<PaPlayer>(index_, volume);
  }

 private:
  int index_;
};

class PaHost final : public AudioHost {
 public:
  std::shared_ptr<InputDevice> default_input_device() override {
    if (!pa_ready()) return nullptr;
    PaDeviceIndex i = Pa_GetDefaultInputDevice();
    if (i == paNoDevice) return nullptr;
    return std::make_shared<PaInputDevice>(i);
  }

  std::expected<std::vector<std::shared_ptr<InputDevice>>, std::string> input_devices() override {
    if (!pa_ready()) return std::unexpected("audio system unavailable");
    int n = Pa_GetDeviceCount();
    if (n < 0) return std::unexpected(pa_text(n));
    std::vector<std::shared_ptr<InputDevice>> out;
    for (int i = 0; i < n; ++i) {
      const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
      // The device keeps PortAudio's index, not its place in this list: with an output-only device
      // 0 and a microphone 1, the first entry holds 1.
      if (info && info->maxInputChannels > 0) out.push_back(std::make_shared<PaInputDevice>(i));
    }
    return out;
  }

  std::expected<std::shared_ptr<OutputDevice>, std::string> default_output_device() override {
    if (!pa_ready()) return std::unexpected("audio system unavailable");
    PaDeviceIndex i = Pa_GetDefaultOutputDevice();
    if (i == paNoDevice) return std::unexpected("no output device available");
    return std::make_shared<PaOutputDevice>(i);
  }
};

}  // namespace

// Checks up to 500 times, 10 ms apart. The lock is dropped during each sleep so the starting
// thread can clear its flag. Calling it again, as the exit handler does after an explicit call,
// does no harm.
void end_portaudio_starts() {
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard start(start_mutex());
      process_ending = true;
      if (!pa_initializing) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Making the host does not start PortAudio; the first request for a device does.
std::shared_ptr<AudioHost> portaudio_host() {
  static auto host = std::make_shared<PaHost>();
  return host;
}

}  // namespace murmex::audio
