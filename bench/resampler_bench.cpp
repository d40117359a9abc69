// Candidates for the stream processor's 48 kHz -> 16 kHz converter, each fed
// in 1024-sample blocks as the processor feeds it:
// - flatness: worst deviation in dB of 14 tones between 100 Hz and 7 kHz;
// - aliasing: worst level in dB, against the input tone, of 7 tones between
//   9.1 and 22.3 kHz at the frequencies they fold onto within 0-7 kHz;
// - speed: seconds of audio per second of work on 60 s of signal, best of 5
//   rounds in which the candidates take turns (a rotating order).
// The rule: the fastest candidate with flatness <= 0.1 dB and aliasing <= -60 dB.
// Headline: the converter as built against that fastest passing candidate,
// the same signal in the same rounds ("ratio" of their times).
#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/stream_processor.h"

namespace {

constexpr size_t kBlock = 1024;
// Converts a whole signal block by block with fresh state.
using Convert = std::function<std::vector<float>(const std::vector<float>&)>;

Convert libsamplerate(int type) {
  return [type](const std::vector<float>& in) {
    int err = 0;
    SRC_STATE* st = src_new(type, 1, &err);
    std::vector<float> out, scratch(kBlock / 3 + 64);
    for (size_t pos = 0; pos < in.size(); pos += kBlock) {
      size_t n = std::min(kBlock, in.size() - pos);
      size_t used = 0;
      while (used < n) {
        SRC_DATA d{};
        d.data_in = in.data() + pos + used;
        d.input_frames = static_cast<long>(n - used);
        d.data_out = scratch.data();
        d.output_frames = static_cast<long>(scratch.size());
        d.src_ratio = 1.0 / 3.0;
        src_process(st, &d);
        used += static_cast<size_t>(d.input_frames_used);
        out.insert(out.end(), scratch.begin(), scratch.begin() + d.output_frames_gen);
      }
    }
    src_delete(st);
    return out;
  };
}

Convert speex(int quality) {
  return [quality](const std::vector<float>& in) {
    int err = 0;
    SpeexResamplerState* st = speex_resampler_init(1, 48000, 16000, quality, &err);
    speex_resampler_skip_zeros(st);
    std::vector<float> out(in.size() / 3 + 64);
    size_t produced = 0;
    for (size_t pos = 0; pos < in.size(); pos += kBlock) {
      auto in_len = static_cast<spx_uint32_t>(std::min(kBlock, in.size() - pos));
      auto out_len = static_cast<spx_uint32_t>(out.size() - produced);
      speex_resampler_process_float(st, 0, in.data() + pos, &in_len, out.data() + produced, &out_len);
      produced += out_len;
    }
    speex_resampler_destroy(st);
    out.resize(produced);
    return out;
  };
}

// The processor's own streaming converter.
Convert product() {
  return [](const std::vector<float>& in) {
    auto r = murmex::audio::StreamResampler::create(48000, 16000);
    std::vector<float> out;
    r->push(in, out);
    return out;
  };
}

std::vector<float> tones(const std::vector<double>& hz, double amp, double seconds) {
  std::vector<float> s(static_cast<size_t>(seconds * 48000));
  for (size_t i = 0; i < s.size(); ++i) {
    double v = 0;
    for (double f : hz) v += amp * std::sin(2 * std::numbers::pi * f * double(i) / 48000);
    s[i] = static_cast<float>(v);
  }
  return s;
}

// Amplitude of `hz` over one second of 16 kHz output starting 1 s in (the
// filters' start-up and any delay left behind).
double amplitude(const std::vector<float>& s, double hz) {
  double re = 0, im = 0;
  for (size_t i = 0; i < 16000 && 16000 + i < s.size(); ++i) {
    double w = 2 * std::numbers::pi * hz * double(i) / 16000;
    re += s[16000 + i] * std::cos(w);
    im += s[16000 + i] * std::sin(w);
  }
  return 2 * std::hypot(re, im) / 16000;
}

struct Candidate {
  const char* name;
  Convert convert;
};

}  // namespace

int main() {
  const std::vector<Candidate> candidates = {
      {"libsamplerate sinc fastest", libsamplerate(SRC_SINC_FASTEST)},
      {"libsamplerate sinc medium", libsamplerate(SRC_SINC_MEDIUM_QUALITY)},
      {"libsamplerate sinc best", libsamplerate(SRC_SINC_BEST_QUALITY)},
      {"speexdsp q3", speex(3)},
      {"speexdsp q4", speex(4)},
      {"speexdsp q5", speex(5)},
      {"speexdsp q6", speex(6)},
      {"speexdsp q7", speex(7)},
      {"speexdsp q8", speex(8)},
      {"speexdsp q10", speex(10)},
      {"StreamResampler (as built)", product()},
  };
  const std::vector<double> pass{100, 300, 700, 1100, 1900, 2500, 3100, 3700, 4300, 5100, 5900, 6500, 6900, 7000};
  const std::vector<double> above{9100, 10300, 12700, 15100, 17900, 20500, 22300};
  constexpr double kAmp = 0.05;
  const auto pass_in = tones(pass, kAmp, 3.0), above_in = tones(above, kAmp, 3.0);
  std::vector<float> speechlike(48000 * 60);
  for (size_t i = 0; i < speechlike.size(); ++i)
    speechlike[i] = static_cast<float>(0.3 * std::sin(double(i) * 0.01) * std::sin(double(i) * 0.13));

  struct Result {
    double flatness = 0, aliasing = -300, best = 1e9;
  };
  std::vector<Result> results(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    auto& r = results[i];
    auto flat = candidates[i].convert(pass_in);
    for (double f : pass) r.flatness = std::max(r.flatness, std::abs(20 * std::log10(amplitude(flat, f) / kAmp)));
    auto folded = candidates[i].convert(above_in);
    for (double f : above) {
      double at = f > 16000 ? f - 16000 : 16000 - f;
      r.aliasing = std::max(r.aliasing, 20 * std::log10(amplitude(folded, at) / kAmp + 1e-15));
    }
  }
  for (size_t round = 0; round < 5; ++round)
    for (size_t k = 0; k < candidates.size(); ++k) {
      const size_t i = (round + k) % candidates.size();
      auto t = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(candidates[i].convert(speechlike));
      results[i].best =
          std::min(results[i].best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
    }

  std::printf("%-28s %14s %14s %12s %6s\n", "candidate", "flatness dB", "aliasing dB", "x real time", "pass");
  std::optional<size_t> chosen, built;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& r = results[i];
    const bool ok = r.flatness <= 0.1 && r.aliasing <= -60;
    std::printf("%-28s %14.5f %14.1f %11.0fx %6s\n", candidates[i].name, r.flatness, r.aliasing, 60.0 / r.best,
                ok ? "yes" : "no");
    if (std::string(candidates[i].name).find("as built") != std::string::npos)
      built = i;
    else if (ok && (!chosen || r.best < results[*chosen].best))
      chosen = i;
  }
  std::printf("fastest that passes: %s\n", chosen ? candidates[*chosen].name : "none");
  if (chosen && built)
    std::printf("ratio: as built / %s, time for the same 60 s: %.2f\n", candidates[*chosen].name,
                results[*built].best / results[*chosen].best);
  return 0;
}
