#include "audio/stream_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "audio/audio_fixtures.h"
#include "audio/sample_convert.h"
#include "logging/log.h"

namespace murmex::audio {
namespace {

using namespace std::chrono_literals;

std::string field(const log::Record* r, std::string_view name) {
  if (!r) return "<no record>";
  for (auto& f : r->fields)
    if (f.name == name) return f.value;
  return "<no field>";
}

// Reports speech for any window with a sample above 0.1; counts windows.
class LoudnessDetector : public VoiceDetector {
 public:
  explicit LoudnessDetector(int* windows) : windows_(windows) {}
  bool accept(std::span<const float> w) override {
    EXPECT_EQ(w.size() % kWindow, 0u);
    *windows_ += static_cast<int>(w.size() / kWindow);
    for (float s : w)
      if (std::abs(s) > 0.1f) return true;
    return false;
  }

 private:
  int* windows_;
};

struct FakeClock {
  std::chrono::steady_clock::time_point t{};
  StreamAudioProcessor::Clock fn() {
    return [this] { return t; };
  }
};

double correlation(const std::vector<int16_t>& a, const std::vector<int16_t>& b, int lag) {
  double c = 0, ea = 0, eb = 0;
  for (size_t i = 200; i + 200 < a.size(); ++i) {
    long j = static_cast<long>(i) + lag;
    if (j < 0 || j >= static_cast<long>(b.size())) continue;
    c += double(a[i]) * b[j];
    ea += double(a[i]) * a[i];
    eb += double(b[j]) * b[j];
  }
  return c / std::sqrt(ea * eb);
}

TEST(SampleConvert, DeviceAndOutputConversions) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float in;
    int16_t device;
    int16_t output;
  } cases[] = {{1.5f, 32767, 32767},    {-1.5f, -32767, -32768}, {1.0f, 32767, 32767},
               {-1.0f, -32767, -32767}, {nan, 0, 0},             {0.5f, 16383, 16383}};
  for (auto& c : cases) {
    EXPECT_EQ(device_f32_to_i16(c.in), c.device) << c.in;
    EXPECT_EQ(float_to_i16(c.in), c.output) << c.in;
  }
  EXPECT_EQ(device_u16_to_i16(0), -32768);
  EXPECT_EQ(device_u16_to_i16(32768), 0);
  EXPECT_EQ(device_u16_to_i16(65535), 32767);
}

TEST(SampleConvert, DownmixAveragesEveryFrame) {
  struct Case {
    std::vector<int16_t> in;
    uint16_t channels;
    std::vector<float> out;
  } cases[] = {
      {{16384, -16384}, 1, {0.5f, -0.5f}},
      {{16384, 0, 8192, 8192, 16384}, 2, {0.25f, 0.25f, 0.25f}},  // odd last sample halved
      {{3 * 8192, 0, 0, 8192, 8192, 8192}, 3, {0.25f, 0.25f}},   // three channels become mono
      {{8192, 8192, 8192, 8192, 8192, 0}, 4, {0.25f, 0.0625f}},    // partial last frame counts zeros
  };
  for (auto& c : cases) {
    auto out = downmix_to_mono(c.in, c.channels);
    ASSERT_EQ(out.size(), c.out.size()) << c.channels;
    for (size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.out[i]) << c.channels << " #" << i;
  }
}

TEST(StreamResampler, FixedBlocksCarryTheRestAndFlushDrainsIt) {
  auto r = StreamResampler::create(48000, 16000);
  ASSERT_TRUE(r) << r.error();
  auto in = test::sine(440, 0.2, 48000);  // 9600 samples
  auto out = r->push(in);
  EXPECT_EQ(r->blocks_processed(), 9u);
  EXPECT_EQ(r->buffered(), 384u);
  EXPECT_GT(out.size(), 2800u);
  EXPECT_LE(out.size(), 3072u);
  auto tail = r->flush();
  EXPECT_EQ(r->buffered(), 0u);
  EXPECT_NEAR(double(out.size() + tail.size()), 3200.0, 2.0);
}

// Amplitude of the `hz` component over the first `rate` samples from `from`
// (one second, so whole-hertz tones are orthogonal).
double amplitude(const std::vector<float>& s, size_t from, double hz, uint32_t rate) {
  double re = 0, im = 0;
  for (size_t i = 0; i < rate; ++i) {
    double w = 2 * std::numbers::pi * hz * double(i) / rate;
    re += s[from + i] * std::cos(w);
    im += s[from + i] * std::sin(w);
  }
  return 2 * std::hypot(re, im) / rate;
}

std::vector<float> tones(const std::vector<double>& hz, double amp, double seconds, uint32_t rate) {
  std::vector<float> s(static_cast<size_t>(seconds * rate));
  for (size_t i = 0; i < s.size(); ++i) {
    double v = 0;
    for (double f : hz) v += amp * std::sin(2 * std::numbers::pi * f * double(i) / rate);
    s[i] = static_cast<float>(v);
  }
  return s;
}

// The streaming converter keeps speech's band flat and folds nothing audible
// back into it, fed in uneven pieces as the recorder does.
TEST(StreamResampler, PassbandIsFlatAndAliasingIsInaudible) {
  const std::vector<double> pass{100, 300, 700, 1100, 1900, 2500, 3100, 3700, 4300, 5100, 5900, 6500, 6900, 7000};
  // Each lands, mirrored around 8 kHz, on its own frequency between 0.9 and 6.9 kHz.
  const std::vector<double> above{9100, 10300, 12700, 15100, 17900, 20500, 22300};
  auto run = [](const std::vector<float>& in) {
    auto r = StreamResampler::create(48000, 16000);
    EXPECT_TRUE(r) << r.error();
    std::vector<float> out;
    size_t pos = 0;
    for (size_t n = 3001; pos < in.size(); n = n * 7 % 9973 + 100) {
      n = std::min(n, in.size() - pos);
      r->push(std::span(in).subspan(pos, n), out);
      pos += n;
    }
    r->flush(out);
    return out;
  };
  constexpr double kAmp = 0.05;
  auto flat = run(tones(pass, kAmp, 3.0, 48000));
  ASSERT_EQ(flat.size(), 48000u);
  double worst_db = 0;
  for (double f : pass) worst_db = std::max(worst_db, std::abs(20 * std::log10(amplitude(flat, 16000, f, 16000) / kAmp)));
  EXPECT_LE(worst_db, 0.1);

  auto folded = run(tones(above, kAmp, 3.0, 48000));
  double alias_db = -200;
  for (double f : above) {
    double at = f > 16000 ? f - 16000 : 16000 - f;
    alias_db = std::max(alias_db, 20 * std::log10(amplitude(folded, 16000, at, 16000) / kAmp + 1e-12));
  }
  EXPECT_LE(alias_db, -60.0);
}

// Every rate pair the product meets: the exact length, the tone intact and
// in phase with the input (no delay left in the output).
TEST(Resample, OneShotKeepsLengthLevelAndTiming) {
  struct Pair {
    uint32_t from, to;
  } pairs[] = {{44100, 16000}, {48000, 16000}, {22050, 16000}, {8000, 16000}, {96000, 16000},
               {44100, 48000}, {16000, 48000}, {8000, 48000},  {96000, 48000}, {32000, 16000}};
  for (auto p : pairs) {
    auto in = test::sine(1000, 1.5, p.from, 0.5f);
    auto out = resample(in, p.from, p.to);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->size(), (in.size() * p.to + p.from - 1) / p.from) << p.from << "->" << p.to;
    // Compare against the ideal tone at the output rate over the middle second.
    auto ideal = test::sine(1000, 1.5, p.to, 0.5f);
    double err = 0, ref = 0;
    for (size_t i = p.to / 4; i < p.to * 5 / 4; ++i) {
      err += std::pow(double((*out)[i]) - ideal[i], 2);
      ref += double(ideal[i]) * ideal[i];
    }
    EXPECT_LT(10 * std::log10(err / ref), -40.0) << p.from << "->" << p.to;  // also fails for a 0.1 ms shift
  }
}

TEST(StreamResampler, FlushedStreamLinesUpWithItsInput) {
  // A click 0.5 s in comes out 0.5 s in, whatever the pieces.
  std::vector<float> in(48000, 0.0f);
  in[24000] = 1.0f;
  auto r = StreamResampler::create(48000, 16000);
  ASSERT_TRUE(r);
  std::vector<float> out;
  r->push(std::span(in).first(20000), out);
  r->push(std::span(in).subspan(20000), out);
  r->flush(out);
  ASSERT_EQ(out.size(), 16000u);
  auto peak = std::max_element(out.begin(), out.end(), [](float a, float b) { return std::abs(a) < std::abs(b); });
  EXPECT_EQ(peak - out.begin(), 8000);
  // The next stream after a flush starts clean and lines up the same way.
  auto again = r->push(in);
  r->flush(again);
  EXPECT_EQ(again, out);
}

TEST(StreamResampler, RejectsImpossibleRates) {
  auto r = StreamResampler::create(0, 16000);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("StreamResampler::new failed: "));
  auto one_shot = resample(std::vector<float>(100, 0.1f), 1, 16000);
  ASSERT_FALSE(one_shot);
  EXPECT_TRUE(one_shot.error().starts_with("Failed to create resampler: "));
}

TEST(StreamAudioProcessor, SixteenKilohertzPassesUnchangedExceptConversion) {
  StreamAudioProcessor p("off", false, std::nullopt);
  std::vector<float> in{0.5f, -0.25f, 1.0f, -1.5f};
  auto out = p.process_chunk(in, 16000);
  EXPECT_TRUE(out.keep);
  EXPECT_EQ(out.samples, (std::vector<int16_t>{16383, -8191, 32767, -32768}));
}

TEST(StreamAudioProcessor, FirstChunkAt48kGoesThroughTheStreamingResampler) {
  StreamAudioProcessor p("off", false, std::nullopt);
  auto out = p.process_chunk(test::sine(300, 0.2, 48000), 48000);
  ASSERT_NE(p.resampler(), nullptr);
  EXPECT_EQ(p.resampler()->blocks_processed(), 9u);
  EXPECT_EQ(p.resampler()->buffered(), 384u);
  EXPECT_NEAR(double(out.samples.size()), 3072.0, 200.0);
}

TEST(StreamAudioProcessor, OtherRatesAreResampledOneShot) {
  StreamAudioProcessor p("off", false, std::nullopt);
  auto out = p.process_chunk(test::sine(300, 0.2, 44100), 44100);
  EXPECT_EQ(p.resampler()->blocks_processed(), 0u);
  EXPECT_NEAR(double(out.samples.size()), 3200.0, 2.0);
}

TEST(StreamAudioProcessor, FailedResamplingDropsTheChunk) {
  for (const char* mode : {"off", "on"}) {
    log::ScopedCapture cap;
    StreamAudioProcessor p(mode, false, std::nullopt);
    auto out = p.process_chunk(std::vector<float>(200, 0.2f), 1);  // no resampler goes from 1 Hz to 16 kHz
    EXPECT_FALSE(out.keep) << mode;
    EXPECT_TRUE(out.samples.empty()) << mode;
    auto* rec = cap.find(std::string(mode) == "on" ? "resample_to_48khz_failed" : "resample_to_16khz_fallback_failed");
    ASSERT_NE(rec, nullptr) << mode;
    EXPECT_EQ(rec->level, log::Level::Error);
  }
}

TEST(StreamAudioProcessor, AutoDenoiseModeDoesNotSuppress) {
  auto in = test::noise(9600, 0.3f);
  StreamAudioProcessor off("off", false, std::nullopt), aut("auto", false, std::nullopt);
  EXPECT_FALSE(aut.denoise_enabled());
  EXPECT_EQ(aut.process_chunk(in, 48000).samples, off.process_chunk(in, 48000).samples);
}

// Noise suppression must neither shift the signal against the dry path nor
// lose the samples it holds between chunks: over a whole recording, with odd
// chunk sizes and a stop flush, the denoised stream lines up with the plain
// one and is just as long.
TEST(StreamAudioProcessor, DenoisedStreamStaysInStepAndLosesNoTail) {
  auto sig = test::noise(48000, 0.4f, 3);
  for (size_t i = 0; i < sig.size(); ++i) sig[i] *= (i / 4800) % 2 ? 1.0f : 0.2f;  // bursts
  auto run = [&](const char* mode) {
    StreamAudioProcessor p(mode, false, std::nullopt);
    std::vector<int16_t> all;
    size_t sizes[] = {9601, 4799, 12001, 9600, 7777};
    size_t pos = 0;
    for (size_t n : sizes) {
      auto out = p.process_chunk(std::span(sig).subspan(pos, n), 48000);
      all.insert(all.end(), out.samples.begin(), out.samples.end());
      pos += n;
    }
    auto tail = p.process_chunk_for_stop_flush(std::span(sig).subspan(pos), 48000);
    EXPECT_TRUE(tail.keep);
    all.insert(all.end(), tail.samples.begin(), tail.samples.end());
    return all;
  };
  auto plain = run("off");
  auto denoised = run("on");
  EXPECT_NEAR(double(plain.size()), 16000.0, 3.0);
  EXPECT_NEAR(double(denoised.size()), double(plain.size()), 3.0);
  double at0 = correlation(plain, denoised, 0);
  EXPECT_GT(at0, 0.8);
  EXPECT_GT(at0, correlation(plain, denoised, 160) + 0.3);  // a one-frame (10 ms) shift would win here
}

TEST(StreamAudioProcessor, GateKeepsOneSilentChunkEveryFourSecondsAndEverySpeechChunk) {
  FakeClock clock;
  int windows = 0;
  StreamAudioProcessor p("off", true, std::make_unique<LoudnessDetector>(&windows), clock.fn());
  auto silent = std::vector<float>(3200, 0.0f);
  auto loud = test::sine(300, 0.2, 16000, 0.5f);
  struct Step {
    int at_ms;
    bool speech;
    bool keep;
  } steps[] = {
      {0, false, true},      // the first chunk always passes
      {200, false, false},   {2000, false, false}, {3800, false, false},
      {4000, false, true},   // 4 s after the last kept chunk
      {4200, false, false},  {4400, true, true},   // speech is always kept
      {4600, false, true},   // its last partial window is judged with this chunk
      {4800, false, false},  {8400, false, false}, {8600, false, true},  // ...and restarts the 4 s
  };
  for (auto& s : steps) {
    clock.t = std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(s.at_ms);
    auto out = p.process_chunk(s.speech ? loud : silent, 16000);
    EXPECT_EQ(out.keep, s.keep) << "at " << s.at_ms;
    EXPECT_EQ(out.samples.size(), 3200u);
  }
  EXPECT_EQ(p.total_chunks(), 11u);
  EXPECT_EQ(p.speech_chunks(), 5u);
  EXPECT_EQ(p.silent_chunks_skipped(), 6u);
  // Every whole window was fed, the partial ones carried over: 11 x 3200 = 68 x 512 + 384.
  EXPECT_EQ(windows, 68);
}

TEST(StreamAudioProcessor, StopFlushKeepsSilenceAndEmptiesTheResampler) {
  FakeClock clock;
  int windows = 0;
  StreamAudioProcessor p("off", true, std::make_unique<LoudnessDetector>(&windows), clock.fn());
  std::vector<float> silent(9600, 0.0f);
  size_t total = p.process_chunk(silent, 48000).samples.size();
  clock.t += 200ms;
  auto dropped = p.process_chunk(silent, 48000);
  EXPECT_FALSE(dropped.keep);
  total += dropped.samples.size();
  clock.t += 200ms;
  auto tail = p.process_chunk_for_stop_flush(silent, 48000);
  EXPECT_TRUE(tail.keep);
  total += tail.samples.size();
  EXPECT_EQ(p.resampler()->buffered(), 0u);
  EXPECT_NEAR(double(total), 9600.0, 2.0);
  // An empty tail still gives up what the resampler holds.
  StreamAudioProcessor q("off", false, std::nullopt);
  size_t first = q.process_chunk(silent, 48000).samples.size();
  auto empty_tail = q.process_chunk_for_stop_flush({}, 48000);
  EXPECT_NEAR(double(first + empty_tail.samples.size()), 3200.0, 2.0);
}

TEST(StreamAudioProcessor, EmptyChunkCountsOnlyAsTotal) {
  StreamAudioProcessor p("off", false, std::nullopt);
  auto out = p.process_chunk({}, 48000);
  EXPECT_FALSE(out.keep);
  EXPECT_TRUE(out.samples.empty());
  EXPECT_EQ(p.total_chunks(), 1u);
  EXPECT_EQ(p.speech_chunks(), 0u);
  EXPECT_EQ(p.silent_chunks_skipped(), 0u);
}

TEST(StreamAudioProcessor, WithoutDetectorEveryChunkIsKeptAndStatsSayNoVad) {
  log::ScopedCapture cap;
  test::TempDir dir;
  {
    StreamAudioProcessor p("off", true, dir / "missing_silero_vad.onnx");
    EXPECT_FALSE(p.vad_available());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(p.process_chunk(std::vector<float>(3200, 0.0f), 16000).keep);
  }
  EXPECT_TRUE(cap.contains("silero_vad_model_not_found"));
  EXPECT_TRUE(cap.contains("vad_enabled_but_model_not_provided_or_load_failed"));
  auto* stats = cap.find("stream_processor_session_stats");
  EXPECT_EQ(field(stats, "vad_available"), "false");
  EXPECT_EQ(field(stats, "speech_chunks"), "3");
}

}  // namespace
}  // namespace murmex::audio
