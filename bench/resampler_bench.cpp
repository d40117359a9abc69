// The 48 kHz → 16 kHz converter for the stream processor: each candidate's
// passband (0–7 kHz, worst deviation in dB), aliasing (tones from 9 to
// 23.5 kHz that fold into 0–7 kHz, worst level in dB) and speed (seconds of
// audio per second of work). The chosen one keeps the passband within 0.1 dB
// and aliasing below −60 dB, and is the fastest that does.
#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Convert = std::function<std::vector<float>(const std::vector<float>&)>;

Convert libsamplerate(int type) {
  return [type](const std::vector<float>& in) {
    std::vector<float> out(in.size() / 3 + 64);
    SRC_DATA d{};
    d.data_in = in.data();
    d.input_frames = static_cast<long>(in.size());
    d.data_out = out.data();
    d.output_frames = static_cast<long>(out.size());
    d.src_ratio = 1.0 / 3.0;
    d.end_of_input = 1;
    src_simple(&d, type, 1);
    out.resize(static_cast<size_t>(d.output_frames_gen));
    return out;
  };
}

Convert speex(int quality) {
  return [quality](const std::vector<float>& in) {
    int err = 0;
    SpeexResamplerState* st = speex_resampler_init(1, 48000, 16000, quality, &err);
    std::vector<float> out(in.size() / 3 + 64);
    spx_uint32_t in_len = static_cast<spx_uint32_t>(in.size()), out_len = static_cast<spx_uint32_t>(out.size());
    speex_resampler_process_float(st, 0, in.data(), &in_len, out.data(), &out_len);
    speex_resampler_destroy(st);
    out.resize(out_len);
    return out;
  };
}

std::vector<float> tone(double hz, double seconds) {
  std::vector<float> s(static_cast<size_t>(48000 * seconds));
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * double(i) / 48000));
  return s;
}

// RMS of the middle half (the filters' start and end transients left out).
double rms_mid(const std::vector<float>& s) {
  double sum = 0;
  size_t a = s.size() / 4, b = s.size() * 3 / 4;
  for (size_t i = a; i < b; ++i) sum += double(s[i]) * s[i];
  return std::sqrt(sum / double(b - a));
}

struct Candidate {
  const char* name;
  Convert convert;
};

const std::vector<Candidate>& candidates() {
  static const std::vector<Candidate> c = {
      {"src_sinc_fastest", libsamplerate(SRC_SINC_FASTEST)}, {"src_sinc_medium", libsamplerate(SRC_SINC_MEDIUM_QUALITY)},
      {"src_sinc_best", libsamplerate(SRC_SINC_BEST_QUALITY)}, {"speex_q3", speex(3)}, {"speex_q4", speex(4)},
      {"speex_q5", speex(5)}, {"speex_q6", speex(6)}, {"speex_q7", speex(7)}, {"speex_q8", speex(8)},
      {"speex_q10", speex(10)}};
  return c;
}

void BM_Resampler(benchmark::State& state) {
  const auto& c = candidates()[static_cast<size_t>(state.range(0))];
  state.SetLabel(c.name);
  double ripple = 0, alias = -200;
  const double ref = 0.5 / std::sqrt(2.0);
  for (double hz = 50; hz <= 7000; hz += 150) ripple = std::max(ripple, std::abs(20 * std::log10(rms_mid(c.convert(tone(hz, 0.5))) / ref)));
  for (double hz = 9000; hz <= 23500; hz += 500) alias = std::max(alias, 20 * std::log10(rms_mid(c.convert(tone(hz, 0.5))) / ref + 1e-12));
  std::vector<float> speech(48000 * 10);
  for (size_t i = 0; i < speech.size(); ++i) speech[i] = static_cast<float>(0.3 * std::sin(double(i) * 0.01) * std::sin(double(i) * 0.13));
  for (auto _ : state) benchmark::DoNotOptimize(c.convert(speech));
  state.counters["passband_dev_db"] = ripple;
  state.counters["alias_db"] = alias;
  state.counters["x_realtime"] = benchmark::Counter(10.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Resampler)->DenseRange(0, 9)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
