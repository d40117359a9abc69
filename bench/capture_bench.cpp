// Capture from the first millisecond, and the stop path, on a private
// PulseAudio daemon whose microphone runs in real time and hears a time code
// (each frame names itself, so a recording tells when each of its samples
// was heard). For each host, the sound server directly and PortAudio through
// ALSA (the fallback, and the host every recording used before), in the same
// run:
// - cold start: a fresh recorder after start-up's preparation (the audio
//   layer chosen, the microphone's configuration read), key-down → the first
//   sample heard that reaches the recording;
// - key-down → first sample on the kept (paused and resumed) stream, 20
//   recordings: the first sample handed over, and the first heard from the
//   key-down on (a resumed device may first hand over what it held);
// - stop → next recording ready: how long a stop blocks;
// - tail: how far before the stop call the recording's last sample was heard
//   (what a stop loses of the last syllable).
// Skipped where no PulseAudio daemon can run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "audio/platform/portaudio_host.h"
#include "audio/platform/pulse_host.h"
#include "audio/pulse_server.h"
#include "audio/recorder.h"

namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using murmex::AudioRecorder;
using murmex::test::PulseServer;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double worst(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// The frames a recording got, by the time code. A resumed device may first
// hand over what it held from before (heard before the key went down); what
// matters is the first sample heard from the key-down on.
struct Take {
  std::mutex mutex;
  uint64_t key_down_frame = 0;
  std::optional<uint64_t> first, first_fresh, last;
  murmex::audio::ChunkCallback callback() {
    return [this](std::span<const int16_t> s, uint32_t, uint16_t channels) {
      if (channels != 2 || s.size() < 2) return;
      std::lock_guard lock(mutex);
      if (!first) first = PulseServer::frame_of(s[0], s[1]);
      if (!first_fresh)
        for (size_t i = 0; i + 1 < s.size(); i += 2)
          if (auto f = PulseServer::frame_of(s[i], s[i + 1]); f && *f >= key_down_frame) {
            first_fresh = f;
            break;
          }
      if (auto f = PulseServer::frame_of(s[s.size() - 2], s[s.size() - 1])) last = f;
    };
  }
};

struct Figures {
  std::vector<double> cold, warm, stop, tail_lost;
  std::vector<double> fresh;  // key-down → first sample heard from then on
};

// One recording: key-down, hold, stop. False when the recording failed.
bool record(PulseServer& pulse, AudioRecorder& rec, Figures& fig, std::vector<double>& first_heard,
            std::chrono::milliseconds hold) {
  Take take;
  auto key_down = Clock::now();
  take.key_down_frame = pulse.frame_at(key_down);
  if (!rec.start_streaming("default", take.callback())) return false;
  std::this_thread::sleep_until(key_down + hold);
  auto t0 = Clock::now();
  (void)rec.stop();
  fig.stop.push_back(ms_between(t0, Clock::now()));
  std::lock_guard lock(take.mutex);
  if (!take.first || !take.last) return false;
  first_heard.push_back(ms_between(key_down, pulse.heard_at(*take.first)));
  if (take.first_fresh) fig.fresh.push_back(ms_between(key_down, pulse.heard_at(*take.first_fresh)));
  fig.tail_lost.push_back(std::max(0.0, ms_between(pulse.heard_at(*take.last), t0)));
  return true;
}

Figures measure(PulseServer& pulse, const std::function<std::shared_ptr<murmex::audio::AudioHost>()>& make_host) {
  Figures fig;
  for (int i = 0; i < 10; ++i) {
    auto host = make_host();
    if (!host) break;
    // Start-up's preparation (the permission snapshot does this).
    if (auto d = host->default_input_device()) (void)d->default_input_config();
    murmex::RecorderOptions opts;
    opts.host = host;
    opts.init_timeout = 10s;
    AudioRecorder rec(opts);
    Figures cold;
    record(pulse, rec, cold, fig.cold, 300ms);
  }
  murmex::RecorderOptions opts;
  opts.host = make_host();
  opts.init_timeout = 10s;
  if (!opts.host) return fig;
  AudioRecorder rec(opts);
  Figures first;
  record(pulse, rec, first, first.cold, 300ms);
  for (int i = 0; i < 20; ++i) {
    record(pulse, rec, fig, fig.warm, 700ms);
    std::this_thread::sleep_for(100ms);
  }
  return fig;
}

void report(benchmark::State& state, const std::string& prefix, const Figures& f) {
  state.counters[prefix + "cold_first_heard_median_ms"] = median(f.cold);
  state.counters[prefix + "cold_first_heard_worst_ms"] = worst(f.cold);
  state.counters[prefix + "warm_first_heard_median_ms"] = median(f.warm);
  state.counters[prefix + "warm_first_heard_worst_ms"] = worst(f.warm);
  state.counters[prefix + "fresh_first_heard_median_ms"] = median(f.fresh);
  state.counters[prefix + "fresh_first_heard_worst_ms"] = worst(f.fresh);
  state.counters[prefix + "stop_median_ms"] = median(f.stop);
  state.counters[prefix + "stop_worst_ms"] = worst(f.stop);
  state.counters[prefix + "tail_lost_median_ms"] = median(f.tail_lost);
  state.counters[prefix + "tail_lost_worst_ms"] = worst(f.tail_lost);
  state.counters[prefix + "takes"] = static_cast<double>(f.warm.size());
}

void BM_Capture(benchmark::State& state) {
  PulseServer pulse;
  if (!pulse.ready() || !pulse.start_microphone(true)) {
    state.SkipWithError("no PulseAudio daemon can run here");
    return;
  }
  for (auto _ : state) {
    auto base = measure(pulse, [] { return murmex::audio::portaudio_host(); });
    auto pulse_figures = measure(pulse, [] { return murmex::audio::make_pulse_host(); });
    report(state, "portaudio_", base);
    report(state, "pulse_", pulse_figures);
  }
}
BENCHMARK(BM_Capture)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
