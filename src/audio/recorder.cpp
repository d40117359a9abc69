#include "audio/recorder.h"

#include <cmath>
#include <future>
#include <thread>
#include <variant>

#include "audio/sample_convert.h"
#include "audio/sample_ring.h"
#include "logging/log.h"
#include "utils/channel.h"

namespace murmex::audio {

namespace {

using StartReply = std::promise<std::expected<void, std::string>>;

struct StartCmd {
  ChunkCallback callback;
  std::shared_ptr<StartReply> reply;
};
struct StopCmd {
  std::shared_ptr<std::promise<void>> reply;
};
struct ShutdownCmd {};
using WarmCmd = std::variant<StartCmd, StopCmd, ShutdownCmd>;
using CmdChannel = Channel<WarmCmd>;

using InitAnswer = std::expected<std::pair<uint32_t, uint16_t>, std::string>;

// How long a stop waits for the input still on its way. When the stream
// says how much it has heard, the wait ends as soon as that has arrived, so
// only a busy machine waits longer, and it would otherwise cut the last word.
constexpr std::chrono::milliseconds kTailWait{40};
constexpr std::chrono::milliseconds kHeardTailWait{300};

// What the device callback shares with the warm-stream thread.
struct Capture {
  Capture(size_t ring_samples, SampleFormat f, uint16_t ch) : ring(ring_samples), format(f), channels(ch) {}
  SampleRing ring;
  SampleFormat format;
  uint16_t channels;
  std::atomic<bool> capturing{false};
  // Device callbacks under way; with `capturing` (both sequentially
  // consistent) it tells a stop when no buffer can reach the ring any more.
  std::atomic<int> in_callback{0};
  std::atomic<uint64_t> callbacks{0};
  std::atomic<uint64_t> frames{0};  // every frame the stream delivered
  std::atomic<uint64_t> overrun_samples{0};

  // Ends a recording without touching the device: after this no callback
  // writes to the ring, so the ring holds all the recording's input.
  void end_capture() {
    capturing.store(false);
    while (in_callback.load() != 0) std::this_thread::yield();
  }
};

// Runs on the device's thread: a converting copy into the ring, nothing more.
void on_device_data(Capture& cap, const InputBuffer& buf) {
  struct InCallback {
    std::atomic<int>& n;
    explicit InCallback(std::atomic<int>& c) : n(c) { n.fetch_add(1); }
    ~InCallback() { n.fetch_sub(1); }
  } in_callback(cap.in_callback);
  cap.callbacks.fetch_add(1, std::memory_order_relaxed);
  if (!cap.capturing.load() || buf.samples == 0) {
    cap.frames.fetch_add(buf.samples / cap.channels);
    return;
  }
  bool ok = false;
  switch (cap.format) {
    case SampleFormat::I16: {
      auto* p = static_cast<const int16_t*>(buf.data);
      ok = cap.ring.write(buf.samples, [p](size_t i) { return p[i]; });
      break;
    }
    case SampleFormat::U16: {
      auto* p = static_cast<const uint16_t*>(buf.data);
      ok = cap.ring.write(buf.samples, [p](size_t i) { return device_u16_to_i16(p[i]); });
      break;
    }
    case SampleFormat::F32: {
      auto* p = static_cast<const float*>(buf.data);
      ok = cap.ring.write(buf.samples, [p](size_t i) { return device_f32_to_i16(p[i]); });
      break;
    }
    default: break;
  }
  if (!ok) cap.overrun_samples.fetch_add(buf.samples, std::memory_order_relaxed);
  // Counted once the samples are in the ring: a stop that sees the count
  // finds them there.
  cap.frames.fetch_add(buf.samples / cap.channels);
}

struct ThreadArgs {
  std::shared_ptr<AudioHost> host;
  std::optional<std::string> device;
  std::shared_ptr<CmdChannel> commands;
  std::shared_ptr<std::promise<InitAnswer>> answer;
  std::shared_ptr<AudioRecorder::Params> params;
  double ring_seconds;
};

void warm_stream_thread(ThreadArgs a) {
  // Whatever way this thread ends, senders must see that it is gone.
  struct CloseOnExit {
    std::shared_ptr<CmdChannel> c;
    ~CloseOnExit() { c->close(); }
  } close_on_exit{a.commands};

  auto fail = [&](std::string e) { a.answer->set_value(std::unexpected(std::move(e))); };

  std::shared_ptr<InputDevice> device = pick_input_device(*a.host, a.device ? &*a.device : nullptr);
  if (!device) return fail("No input device available");
  auto config = device->default_input_config();
  if (!config) return fail("Failed to get input config: " + config.error());
  {
    std::lock_guard lock(a.params->mutex);
    a.params->sample_rate = config->sample_rate;
    a.params->channels = config->channels;
  }
  if (config->format != SampleFormat::I16 && config->format != SampleFormat::U16 &&
      config->format != SampleFormat::F32)
    return fail("Unsupported sample format: " + std::string(sample_format_name(config->format)));
  if (config->channels == 0 || config->sample_rate == 0) return fail("Failed to get input config: empty format");

  const uint32_t rate = config->sample_rate;
  const uint16_t channels = config->channels;
  auto capture = std::make_shared<Capture>(
      static_cast<size_t>(std::ceil(rate * channels * a.ring_seconds)), config->format, channels);
  auto stream = device->build_input_stream(
      *config, [capture](const InputBuffer& b) { on_device_data(*capture, b); },
      [](const std::string& e) { log::error("audio_stream_error", {{"error", e}}); });
  if (!stream) return fail(stream.error());
  std::unique_ptr<InputStream> s = std::move(*stream);

  log::info("warm_stream_built", {{"sample_rate", rate}, {"channels", channels}});
  a.answer->set_value(std::pair{rate, channels});

  // Between recordings the stream is paused, so the sound server shows no
  // one recording and nothing wakes this process. A start resumes it; the
  // device callback drops what arrives until a recording is armed.
  bool running = false;
  ChunkCallback callback;
  std::vector<int16_t> scratch;
  uint64_t reported_overrun = 0;
  const size_t max_read = static_cast<size_t>(channels) * 8192;

  auto deliver = [&] {
    for (;;) {
      size_t avail = capture->ring.available() / channels * channels;
      if (avail == 0) break;
      scratch.clear();
      capture->ring.read(scratch, std::min(avail, max_read));
      if (callback) callback(std::span<const int16_t>(scratch), rate, channels);
    }
    uint64_t over = capture->overrun_samples.load(std::memory_order_relaxed);
    if (over != reported_overrun) {
      log::warn("audio_input_overrun", {{"dropped_samples", over - reported_overrun}});
      reported_overrun = over;
    }
  };

  for (;;) {
    std::optional<WarmCmd> cmd;
    if (capture->capturing.load()) {
      cmd = a.commands->recv_for(std::chrono::milliseconds(10));
      deliver();
      if (!cmd && !a.commands->closed()) continue;
    } else {
      cmd = a.commands->recv();
    }
    if (!cmd || std::holds_alternative<ShutdownCmd>(*cmd)) break;

    if (auto* start = std::get_if<StartCmd>(&*cmd)) {
      if (capture->capturing.load()) {  // a start without a stop: finish the old recording's input
        capture->end_capture();
        deliver();
      }
      capture->ring.clear();  // not capturing: nothing writes
      callback = std::move(start->callback);
      capture->capturing.store(true);
      if (running && s->running()) {
        start->reply->set_value({});
      } else if (running) {
        capture->end_capture();
        callback = nullptr;
        log::error("warm_stream_stopped_by_device");
        start->reply->set_value(std::unexpected("the input stream has stopped"));
      } else if (auto r = s->play(); !r) {
        capture->end_capture();
        callback = nullptr;
        log::error("warm_stream_play_failed", {{"error", r.error()}});
        start->reply->set_value(std::unexpected(r.error()));
      } else {
        running = true;
        log::info("warm_stream_resumed", {{"sample_rate", rate}, {"channels", channels}});
        start->reply->set_value({});
      }
    } else if (auto* stop = std::get_if<StopCmd>(&*cmd)) {
      // What was spoken just before the stop is still on its way from the
      // device. When the stream can tell how much it has heard, wait until
      // that much has arrived; otherwise take the buffer under way and the
      // next one. The bounds keep the next recording's start prompt when the
      // machine is far too busy to deliver in time.
      const auto asked = std::chrono::steady_clock::now();
      const uint64_t seen = capture->callbacks.load();
      const std::optional<uint64_t> heard = running ? s->frames_heard() : std::nullopt;
      const auto limit = asked + (heard ? kHeardTailWait : kTailWait);
      auto tail_in = [&] {
        return !running || (heard ? capture->frames.load() >= *heard : capture->callbacks.load() >= seen + 2);
      };
      while (!tail_in() && std::chrono::steady_clock::now() < limit) {
        deliver();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (!tail_in()) log::debug("audio_tail_wait_bounded", {{"by_position", heard.has_value()}});
      capture->end_capture();
      deliver();
      callback = nullptr;
      stop->reply->set_value();
      // After the answer: the stop does not wait for the server.
      if (running) {
        running = false;
        if (auto r = s->pause(); r)
          log::info("warm_stream_paused");
        else
          log::warn("warm_stream_pause_failed", {{"error", r.error()}});
      }
    }
  }
  capture->end_capture();
  callback = nullptr;
  log::info("warm_stream_shutdown");
  s.reset();
}

}  // namespace
}  // namespace murmex::audio

namespace murmex {
using namespace audio;

class AudioRecorder::WarmStreamHandle {
 public:
  std::shared_ptr<CmdChannel> commands;
  std::optional<std::string> device;
  std::thread thread;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;

  bool send(WarmCmd cmd) {
    if (!commands->send(std::move(cmd))) {
      log::warn("warm_stream_cmd_send_failed");
      return false;
    }
    return true;
  }

  // Installs the callback and resumes the stream; fails when the thread is
  // gone, does not answer, or the stream cannot be started.
  std::expected<void, std::string> start(ChunkCallback callback, std::chrono::milliseconds timeout) {
    auto reply = std::make_shared<StartReply>();
    auto fut = reply->get_future();
    if (!send(StartCmd{std::move(callback), reply})) return std::unexpected("Audio stream thread is not running");
    if (fut.wait_for(timeout) != std::future_status::ready)
      return std::unexpected("Audio stream thread is not responding");
    auto r = fut.get();
    if (!r) return std::unexpected("Failed to start audio stream: " + r.error());
    return {};
  }

  void stop(std::chrono::milliseconds timeout) {
    auto reply = std::make_shared<std::promise<void>>();
    auto fut = reply->get_future();
    if (!send(StopCmd{reply})) return;
    if (fut.wait_for(timeout) != std::future_status::ready) log::warn("warm_stream_stop_timeout");
  }

  void shutdown() {
    commands->send(ShutdownCmd{});
    if (thread.joinable()) thread.join();
  }
};

std::shared_ptr<AudioRecorder> AudioRecorder::create() { return std::make_shared<AudioRecorder>(); }

AudioRecorder::AudioRecorder(RecorderOptions options)
    : options_(std::move(options)), params_(std::make_shared<Params>()) {}

AudioRecorder::~AudioRecorder() {
  std::unique_ptr<WarmStreamHandle> h;
  {
    std::lock_guard lock(handle_mutex_);
    h = std::move(handle_);
  }
  if (h) h->shutdown();
}

std::shared_ptr<AudioHost> AudioRecorder::host() { return options_.host ? options_.host : default_host(); }

std::optional<std::string> AudioRecorder::resolve_device_name(const std::optional<std::string>& device) {
  if (device && *device != "default") return device;
  auto d = host()->default_input_device();
  if (!d) return std::nullopt;
  auto name = d->name();
  if (!name) return std::nullopt;
  return *name;
}

std::expected<std::unique_ptr<AudioRecorder::WarmStreamHandle>, std::string> AudioRecorder::build_warm_stream(
    const std::optional<std::string>& device) {
  auto commands = std::make_shared<CmdChannel>(4);
  auto answer = std::make_shared<std::promise<InitAnswer>>();
  auto fut = answer->get_future();
  ThreadArgs args{host(), device, commands, answer, params_, options_.ring_seconds};
  std::thread t([args = std::move(args)]() mutable {
    try {
      warm_stream_thread(std::move(args));
    } catch (const std::exception& e) {
      log::error("warm_stream_thread_failed", {{"error", e.what()}});
    }
  });
  if (fut.wait_for(options_.init_timeout) != std::future_status::ready) {
    // Left to itself: it ends once it sees the closed queue.
    commands->close();
    t.detach();
    return std::unexpected("Warm stream init timed out");
  }
  InitAnswer a;
  try {
    a = fut.get();
  } catch (const std::future_error&) {
    a = std::unexpected("Warm stream init timed out");
  }
  if (!a) {
    t.join();
    return std::unexpected(a.error());
  }
  auto h = std::make_unique<WarmStreamHandle>();
  h->commands = std::move(commands);
  h->thread = std::move(t);
  h->device = resolve_device_name(device);
  h->sample_rate = a->first;
  h->channels = a->second;
  return h;
}

std::expected<std::pair<uint32_t, uint16_t>, std::string> AudioRecorder::start_streaming(
    const std::optional<std::string>& device, ChunkCallback callback) {
  std::lock_guard armed_lock(armed_mutex_);
  if (armed_) return std::unexpected("Already recording");
  std::lock_guard handle_lock(handle_mutex_);

  auto resolved = resolve_device_name(device);
  std::string device_field = resolved ? *resolved : "none";
  bool started = false;
  std::string last_error;

  if (handle_ && handle_->device == resolved) {
    auto r = handle_->start(callback, options_.command_timeout);
    if (r) {
      started = true;
      log::info("warm_stream_reused_fast_path", {{"device", device_field}});
    } else {
      // The kept stream is broken: rebuild it once below.
      last_error = r.error();
      log::warn("warm_stream_restart_failed", {{"error", r.error()}});
      handle_->shutdown();
      handle_.reset();
    }
  } else if (handle_) {
    log::info("warm_stream_device_change_teardown");
    handle_->shutdown();
    handle_.reset();
  }

  for (int attempt = 0; !started && attempt < (last_error.empty() ? 2 : 1); ++attempt) {
    auto built = build_warm_stream(device);
    if (!built) return std::unexpected(built.error());
    auto r = (*built)->start(callback, options_.command_timeout);
    if (!r) {
      last_error = r.error();
      log::warn("warm_stream_restart_failed", {{"error", r.error()}});
      (*built)->shutdown();
      continue;
    }
    handle_ = std::move(*built);
    started = true;
    log::info("warm_stream_built_and_armed",
              {{"device", device_field}, {"sr", handle_->sample_rate}, {"ch", handle_->channels}});
  }
  if (!started) return std::unexpected(last_error);

  {
    std::lock_guard lock(params_->mutex);
    params_->sample_rate = handle_->sample_rate;
    params_->channels = handle_->channels;
  }
  armed_ = true;
  return std::pair{handle_->sample_rate, handle_->channels};
}

std::expected<void, std::string> AudioRecorder::stop() {
  {
    std::lock_guard lock(armed_mutex_);
    if (!armed_) return std::unexpected("Not recording");
    armed_ = false;
  }
  {
    std::lock_guard lock(handle_mutex_);
    if (handle_) handle_->stop(options_.command_timeout);
  }
  log::info("streaming_recording_stopped");
  return {};
}

std::vector<std::string> AudioRecorder::get_devices() {
  log::warn("audio_device_enumeration_disabled");
  return {};
}

std::optional<uint32_t> AudioRecorder::sample_rate() {
  std::lock_guard lock(params_->mutex);
  return params_->sample_rate;
}

std::optional<uint16_t> AudioRecorder::channels() {
  std::lock_guard lock(params_->mutex);
  return params_->channels;
}

}  // namespace murmex
