// Batch recognition cost: our path (engine manager, cached engine, blocking
// pool, result JSON parsing) against a bare sherpa-onnx C API decode of the
// same generated SenseVoice model and audio. Prints the ratio of the two.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>
#include <string>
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

void BM_OurBatchPath(benchmark::State& state) {
  auto manager = std::make_shared<UnifiedEngineManager>(g_models);
  auto audio = speech_like(static_cast<size_t>(state.range(0)));
  auto run = [&] {
    auto task =
        manager->transcribe(EngineType::SenseVoice, TranscriptionRequest(audio).with_model("sense-voice-small"));
    return boost::asio::co_spawn(rt::io(), std::move(task), boost::asio::use_future).get();
  };
  auto warm = run();
  if (!warm || warm->text.empty()) {
    state.SkipWithError(warm ? "the model heard nothing" : warm.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = run();
    benchmark::DoNotOptimize(r);
  }
}

void BM_DirectCApi(benchmark::State& state) {
  std::string model = (g_models / "sense-voice-small/model.int8.onnx").string();
  std::string tokens = (g_models / "sense-voice-small/tokens.txt").string();
  SherpaOnnxOfflineRecognizerConfig c;
  std::memset(&c, 0, sizeof c);
  c.feat_config.sample_rate = 16000;
  c.feat_config.feature_dim = 80;
  c.model_config.num_threads = std::min(4, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  c.model_config.provider = "cpu";
  c.model_config.tokens = tokens.c_str();
  c.model_config.sense_voice.model = model.c_str();
  c.model_config.sense_voice.language = "auto";
  c.model_config.sense_voice.use_itn = 1;
  c.max_active_paths = 4;
  const SherpaOnnxOfflineRecognizer* rec = SherpaOnnxCreateOfflineRecognizer(&c);
  if (!rec) {
    state.SkipWithError("recognizer creation failed");
    return;
  }
  auto audio = speech_like(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    const SherpaOnnxOfflineStream* s = SherpaOnnxCreateOfflineStream(rec);
    SherpaOnnxAcceptWaveformOffline(s, 16000, audio.data(), static_cast<int32_t>(audio.size()));
    SherpaOnnxDecodeOfflineStream(rec, s);
    const char* json = SherpaOnnxGetOfflineStreamResultAsJson(s);
    benchmark::DoNotOptimize(json);
    SherpaOnnxDestroyOfflineStreamResultJson(json);
    SherpaOnnxDestroyOfflineStream(s);
  }
  SherpaOnnxDestroyOfflineRecognizer(rec);
}

BENCHMARK(BM_OurBatchPath)->Arg(16000)->Arg(16000 * 10)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DirectCApi)->Arg(16000)->Arg(16000 * 10)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Keeps each run's time per iteration for the ratio printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      times[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  char tmpl[] = "/tmp/murmex-stt-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  g_models = tmpl;
  if (!generate_model(g_models)) {
    std::fprintf(stderr, "model generation failed\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* arg : {"16000", "160000"}) {
    auto ours = reporter.times.find(std::string("BM_OurBatchPath/") + arg + "/real_time");
    auto direct = reporter.times.find(std::string("BM_DirectCApi/") + arg + "/real_time");
    if (ours != reporter.times.end() && direct != reporter.times.end() && direct->second > 0)
      std::printf("samples=%s our/direct time ratio: %.3f\n", arg, ours->second / direct->second);
  }
  std::error_code ec;
  fs::remove_all(g_models, ec);
  benchmark::Shutdown();
  return 0;
}
