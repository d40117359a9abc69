// Batch recognition cost: our path (engine manager, cached engine, blocking
// pool, result JSON parsing) against a bare sherpa-onnx C API decode of the
// same generated SenseVoice model and audio, taking turns; prints the
// min/median/max of the per-pair time ratio. --pairs N (default 30).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "logging/log.h"
#include "stt_engine/sherpa_onnx/c_api.h"
#include "stt_engine/unified_manager.h"
#include "utils/runtime.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace murmex;

fs::path g_models;

std::vector<float> speech_like(size_t n) {
  // A tone with a slow amplitude envelope: non-silent, like a short utterance.
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i) / 16000.0;
    s[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * 3 * t) * std::sin(2 * M_PI * 220 * t));
  }
  return s;
}

bool generate_model(const fs::path& models) {
  fs::path out = models / "sense-voice-small";
  std::string script = std::string(MURMEX_SOURCE_DIR) + "/tests/support/gen_sensevoice_model.py";
  std::vector<std::string> args = {"/usr/bin/python3", script, out.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The bare C API: one recognizer, one stream per decode, the result as JSON.
class DirectRecognizer {
 public:
  explicit DirectRecognizer(const fs::path& models) {
    model_ = (models / "sense-voice-small/model.int8.onnx").string();
    tokens_ = (models / "sense-voice-small/tokens.txt").string();
    SherpaOnnxOfflineRecognizerConfig c;
    std::memset(&c, 0, sizeof c);
    c.feat_config.sample_rate = 16000;
    c.feat_config.feature_dim = 80;
    c.model_config.num_threads = std::min(4, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    c.model_config.provider = "cpu";
    c.model_config.tokens = tokens_.c_str();
    c.model_config.sense_voice.model = model_.c_str();
    c.model_config.sense_voice.language = "auto";
    c.model_config.sense_voice.use_itn = 1;
    c.max_active_paths = 4;
    rec_ = SherpaOnnxCreateOfflineRecognizer(&c);
  }
  ~DirectRecognizer() {
    if (rec_) SherpaOnnxDestroyOfflineRecognizer(rec_);
  }
  bool ok() const { return rec_ != nullptr; }
  void decode(const std::vector<float>& audio) {
    const SherpaOnnxOfflineStream* s = SherpaOnnxCreateOfflineStream(rec_);
    SherpaOnnxAcceptWaveformOffline(s, 16000, audio.data(), static_cast<int32_t>(audio.size()));
    SherpaOnnxDecodeOfflineStream(rec_, s);
    const char* json = SherpaOnnxGetOfflineStreamResultAsJson(s);
    benchmark::DoNotOptimize(json);
    SherpaOnnxDestroyOfflineStreamResultJson(json);
    SherpaOnnxDestroyOfflineStream(s);
  }

 private:
  std::string model_, tokens_;
  const SherpaOnnxOfflineRecognizer* rec_ = nullptr;
};

double seconds_of(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Spread {
  double min, median, max;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// Our path and the bare API take turns (which goes first alternates), so a
// busy machine slows both alike; each pair gives one ratio.
bool compare(const fs::path& models, size_t samples, int pairs) {
  auto manager = std::make_shared<UnifiedEngineManager>(models);
  DirectRecognizer direct(models);
  const auto audio = speech_like(samples);
  auto ours = [&] {
    auto task =
        manager->transcribe(EngineType::SenseVoice, TranscriptionRequest(audio).with_model("sense-voice-small"));
    return boost::asio::co_spawn(rt::io(), std::move(task), boost::asio::use_future).get();
  };
  auto warm = ours();
  if (!direct.ok() || !warm || warm->text.empty()) {
    std::fprintf(stderr, "samples=%zu: %s\n", samples,
                 !direct.ok() ? "recognizer creation failed" : warm ? "the model heard nothing" : warm.error().c_str());
    return false;
  }
  direct.decode(audio);
  std::vector<double> ratio, our_ms, direct_ms;
  for (int i = 0; i < pairs; ++i) {
    double a = 0, b = 0;
    if (i % 2) {
      b = seconds_of([&] { direct.decode(audio); });
      a = seconds_of([&] { benchmark::DoNotOptimize(ours()); });
    } else {
      a = seconds_of([&] { benchmark::DoNotOptimize(ours()); });
      b = seconds_of([&] { direct.decode(audio); });
    }
    our_ms.push_back(a * 1e3);
    direct_ms.push_back(b * 1e3);
    ratio.push_back(a / b);
  }
  auto r = spread(ratio), o = spread(our_ms), d = spread(direct_ms);
  std::printf("samples=%zu (%.0f s), %d pairs\n", samples, double(samples) / 16000, pairs);
  std::printf("  ours    median %8.2f ms  (min %.2f, max %.2f)\n", o.median, o.min, o.max);
  std::printf("  direct  median %8.2f ms  (min %.2f, max %.2f)\n", d.median, d.min, d.max);
  std::printf("  our/direct time ratio: min %.3f  median %.3f  max %.3f  (target median <= 1.05)\n", r.min, r.median,
              r.max);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = 30;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--pairs") == 0) pairs = std::max(3, std::atoi(argv[i + 1]));
  char tmpl[] = "/tmp/murmex-stt-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  g_models = tmpl;
  if (!generate_model(g_models)) {
    std::fprintf(stderr, "model generation failed\n");
    return 1;
  }
  bool ok = true;
  for (size_t samples : {size_t{16000}, size_t{16000 * 10}}) ok = compare(g_models, samples, pairs) && ok;
  std::error_code ec;
  fs::remove_all(g_models, ec);
  return ok ? 0 : 1;
}
