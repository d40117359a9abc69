/*
 * Turns start and stop messages into a metering stream and publishes what it measures. The
 * stream's callback stores the level of each buffer in a shared atomic. A tick drains the
 * messages, opens or closes the stream, reads that atomic and passes the level to the app state
 * and the emitter. The loop at the end alternates between waiting and ticking, and a message that
 * ends an idle wait is parked for the next tick to pick up.
 */
#include "audio/level_monitor.h"

#include <chrono>
#include <cmath>
#include <thread>
#include <utility>

#include "events/emitters.h"
#include "logging/log.h"
#include "state/app_state.h"

namespace murmex::audio {

namespace {

uint64_t system_now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

constexpr uint64_t kSettleMs = 400;

}  // namespace

uint32_t level_from_rms(double rms) {
  // An rms of 0.1 is -20 dB, so (-20 + 60) / 60 * 100 gives 66 after truncation. Pure silence
  // gives minus infinity, which the lower clamp turns into 0.
  double level = (20.0 * std::log10(rms) + 60.0) / 60.0 * 100.0;
  // Must come before the clamps: comparisons with NaN are false, so it would reach the integer
  // cast, which is undefined for it.
  if (std::isnan(level)) return 0;
  if (level < 0.0) level = 0.0;
  if (level > 100.0) level = 100.0;
  return static_cast<uint32_t>(level);
}

uint32_t buffer_level(std::span<const float> samples) {
  double sum = 0.0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  // An empty buffer divides 0 by 0; the resulting NaN becomes level 0.
  return level_from_rms(std::sqrt(sum / static_cast<double>(samples.size())));
}

LevelMonitor::LevelMonitor(Deps deps, std::shared_ptr<Channel<bool>> rx)
    : deps_(std::move(deps)), rx_(std::move(rx)), level_(std::make_shared<std::atomic<uint32_t>>(0)) {
  if (!deps_.host) deps_.host = default_host();
  if (!deps_.now_ms) deps_.now_ms = system_now_ms;
  if (!deps_.emit)
    deps_.emit = [](std::string_view e, const nlohmann::ordered_json& p) {
      if (e == "audio-level")
        events::emit_audio_level(p.get<uint32_t>());
      else
        events::emit_audio_activity(p.get<bool>());
    };
}

LevelMonitor::~LevelMonitor() = default;

std::expected<std::unique_ptr<LevelMonitor>, std::string> LevelMonitor::create(Deps deps) {
  log::info("audio_level_monitor_started");
  if (!deps.state) return std::unexpected("AppState not available");
  std::shared_ptr<Channel<bool>> rx;
  // The swap leaves null in the state, so a second create() finds no receiver and fails.
  deps.state->level_monitor_rx.lock()->swap(rx);
  if (!rx) return std::unexpected("level monitor receiver already taken");
  return std::unique_ptr<LevelMonitor>(new LevelMonitor(std::move(deps), std::move(rx)));
}

void LevelMonitor::open_stream() {
  std::string name = deps_.state->settings.lock()->audio_device;
  auto device = pick_input_device(*deps_.host, &name);
  if (!device) {
    log::warn("audio_level_input_device_not_found");
    return;
  }
  auto config = device->default_input_config();
  if (!config) {
    log::error("audio_level_input_config_failed", {{"error", config.error()}});
    return;
  }
  InputConfig c = *config;
  // The callback reads the data as float, so the format is forced; rate and channel count stay the
  // device's own.
  c.format = SampleFormat::F32;
  // The callback holds its own reference to the atomic and does not touch the monitor itself.
  auto level = level_;
  auto stream = device->build_input_stream(
      c,
      [level](const InputBuffer& b) {
        level->store(buffer_level(std::span(static_cast<const float*>(b.data), b.samples)), std::memory_order_relaxed);
      },
      [](const std::string& e) { log::error("audio_stream_error", {{"error", e}}); });
  if (!stream) {
    log::error("audio_level_stream_build_failed", {{"error", stream.error()}});
    return;
  }
  if (auto r = (*stream)->play(); !r) {
    log::error("audio_level_stream_play_failed", {{"error", r.error()}});
    return;
  }
  stream_ = std::move(*stream);
  log::info("audio_level_stream_opened");
}

void LevelMonitor::tick() {
  AppState& st = *deps_.state;
  const uint64_t start = st.recording_started_at_ms.load(std::memory_order_acquire);
  // Activity belongs to one recording: a changed start time drops it, and the new recording has to
  // reach the upper threshold again.
  const bool tracking = active_ && start == previous_start_;

  std::optional<bool> last = std::exchange(pending_, std::nullopt);
  while (auto m = rx_->try_recv()) last = *m;
  if (last && *last && !stream_) {
    open_stream();
  } else if (last && !*last && stream_) {
    stream_.reset();
    // Cleared only after the stream is destroyed, when no callback can write an old level over the
    // 0.
    level_->store(0);
    log::info("audio_level_stream_closed");
  }

  const uint32_t level = stream_ ? level_->load(std::memory_order_relaxed) : 0;
  st.audio_level.store(level, std::memory_order_relaxed);
  deps_.emit("audio-level", level);
  last_emitted_zero_ = level == 0;

  const uint64_t now = deps_.now_ms();
  // The comparison keeps the unsigned subtraction from wrapping when the wall clock steps back.
  // With start 1000 and now 1300, 300 ms have passed and the level is not yet settled.
  const bool settled = start == 0 || (now > start ? now - start : 0) >= kSettleMs;
  if (tracking) {
    // Two thresholds stop flicker: activity begins at 41 and ends at 24, so a level of 30 keeps
    // whichever state is current.
    if (level <= 24 || (start != 0 && !settled)) {
      deps_.emit("audio-activity", false);
      active_ = false;
    }
  } else {
    active_ = false;
    if (level >= 41 && settled) {
      deps_.emit("audio-activity", true);
      active_ = true;
    }
  }
  previous_start_ = start;
}

std::expected<void, std::string> start_audio_level_monitor(std::shared_ptr<AppState> state, std::stop_token stop) {
  auto monitor = LevelMonitor::create(LevelMonitor::Deps{std::move(state), nullptr, nullptr, nullptr});
  if (!monitor) return std::unexpected(monitor.error());
  while (!stop.stop_requested()) {
    if ((*monitor)->idle()) {
      // Nothing to meter and the page already has its 0: sleep until a
      // recording starts instead of ticking all day.
      if (!(*monitor)->wait_for_start(std::chrono::seconds(1))) continue;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    (*monitor)->tick();
  }
  return {};
}

// The zero flag starts out false, so the first pass through the loop ticks and sends a 0 before
// any long wait.
bool LevelMonitor::idle() const { return !stream_ && !active_ && !pending_ && last_emitted_zero_; }

bool LevelMonitor::wait_for_start(std::chrono::milliseconds timeout) {
  // A message already parked is kept, not overwritten by a newer one.
  if (pending_) return true;
  pending_ = rx_->recv_for(timeout);
  return pending_.has_value();
}

}  // namespace murmex::audio
