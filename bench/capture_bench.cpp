// Capture from the first millisecond, and the stop path, on the real
// PortAudio backend over a private PulseAudio daemon with a null sink:
// - key-down → first kept sample: from the start of a recording (the moment
//   the hotkey handler starts it) until its first samples reach the
//   recording, with a click played into the sink at that moment that must be
//   found in the recording;
// - stop → next recording ready: how long a stop blocks.
// Prints medians and worst cases over 20 recordings; skipped where no
// PulseAudio daemon can run.
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

#include "audio/platform/portaudio_host.h"
#include "audio/pulse_server.h"
#include "audio/recorder.h"

namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using murmex::AudioRecorder;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void write_click(const std::filesystem::path& path) {
  // 20 ms of a loud 2 kHz tone after 5 ms of silence, 48 kHz stereo.
  std::vector<short> s(48 * 25 * 2, 0);
  for (size_t i = 48 * 5; i < 48 * 25; ++i) {
    auto v = static_cast<short>(24000 * std::sin(2 * M_PI * 2000 * double(i) / 48000));
    s[2 * i] = s[2 * i + 1] = v;
  }
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  sf_writef_short(f, s.data(), static_cast<sf_count_t>(s.size() / 2));
  sf_close(f);
}

struct Take {
  std::mutex mutex;
  std::vector<int16_t> samples;
  Clock::time_point first_at{};
  bool any = false;
  murmex::audio::ChunkCallback callback() {
    return [this](std::span<const int16_t> s, uint32_t, uint16_t) {
      std::lock_guard lock(mutex);
      if (!any && !s.empty()) {
        any = true;
        first_at = Clock::now();
      }
      samples.insert(samples.end(), s.begin(), s.end());
    };
  }
};

void BM_KeyDownToFirstKeptSample(benchmark::State& state) {
  murmex::test::PulseServer pulse;
  if (!pulse.ready()) {
    state.SkipWithError("no PulseAudio daemon can run here");
    return;
  }
  auto click = pulse.dir() / "click.wav";
  write_click(click);
  murmex::RecorderOptions opts;
  opts.host = murmex::audio::portaudio_host();
  opts.init_timeout = 10s;
  AudioRecorder rec(opts);
  // The first recording builds the warm stream; the figures are for the
  // recordings after it, as in daily use.
  {
    Take warm;
    auto t0 = Clock::now();
    if (!rec.start_streaming("default", warm.callback())) {
      state.SkipWithError("no input stream");
      return;
    }
    while (Clock::now() - t0 < 30s) {
      {
        std::lock_guard lock(warm.mutex);
        if (warm.any) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::lock_guard lock(warm.mutex);
    state.counters["cold_start_first_sample_ms"] = warm.any ? ms_between(t0, warm.first_at) : -1;
    (void)rec.stop();
  }
  std::vector<double> gaps, stops, kept_share;
  int found = 0, takes = 0;
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i) {
      Take take;
      auto key_down = Clock::now();
      size_t held_samples = 0;
      if (!rec.start_streaming("default", take.callback())) continue;
      pid_t player = murmex::test::PulseServer::spawn({"paplay", "--device=murmex_null", click.string()});
      std::this_thread::sleep_for(700ms);
      auto t0 = Clock::now();
      (void)rec.stop();
      stops.push_back(ms_between(t0, Clock::now()));
      int status = 0;
      if (player > 0) waitpid(player, &status, 0);
      std::lock_guard lock(take.mutex);
      held_samples = static_cast<size_t>(ms_between(key_down, t0) * 96);
      kept_share.push_back(double(take.samples.size()) / double(held_samples));
      ++takes;
      gaps.push_back(take.any ? ms_between(key_down, take.first_at) : 700.0);
      bool click_found = std::any_of(take.samples.begin(), take.samples.end(), [](int16_t v) { return std::abs(v) > 12000; });
      found += click_found ? 1 : 0;
      std::this_thread::sleep_for(100ms);
    }
  }
  state.counters["gap_median_ms"] = median(gaps);
  state.counters["gap_worst_ms"] = gaps.empty() ? 0 : *std::max_element(gaps.begin(), gaps.end());
  state.counters["stop_median_ms"] = median(stops);
  state.counters["stop_worst_ms"] = stops.empty() ? 0 : *std::max_element(stops.begin(), stops.end());
  state.counters["kept_of_hold_min"] = kept_share.empty() ? 0 : *std::min_element(kept_share.begin(), kept_share.end());
  state.counters["clicks_found"] = found;
  state.counters["takes"] = takes;
}
BENCHMARK(BM_KeyDownToFirstKeptSample)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
