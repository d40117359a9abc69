// Batch recognition cost: our path (engine manager, cached engine, blocking
// pool, result JSON parsing, log lines to a file) against a bare sherpa-onnx C
// API decode of the same generated SenseVoice model and audio, taking turns;
// prints the min/median/max of the per-turn time ratio. A third turn runs the
// bare decode through the blocking pool too, so the share of the thread
// hand-off shows apart from our own code, and a fourth writes only the three
// log records our path writes; the added time per decode is printed in
// microseconds with its parts. It is fixed per decode: with 1 s of audio the
// generated model decodes in a few milliseconds, so the ratio there shows
// the hand-off more than the decode. --rounds N (default 100: single turns
// vary by tens of percent on a busy machine).
//
// Fairness: the request is built before the clock starts (the program moves
// its recording into it) and our coroutine runs on an io_context driven by the
// timing thread, as a session task awaits it on the runtime; no future or
// extra hop is timed. Every side decodes on our cached recognizer, so no
// second recognizer's spinning workers slow a turn (the program holds one);
// its configuration is checked against the bare one instead.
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "bare_sensevoice.h"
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

using murmex::bench::BareConfig;

std::string str(const char* s) { return s ? s : ""; }

// The members that shape a decode's cost, where ours differs from the bare one.
std::vector<std::string> config_differences(const SherpaOnnxOfflineRecognizerConfig& ours,
                                            const SherpaOnnxOfflineRecognizerConfig& bare) {
  std::vector<std::string> out;
  auto check = [&](const char* name, auto a, auto b) {
    if (a != b) out.push_back(name);
  };
  check("sample_rate", ours.feat_config.sample_rate, bare.feat_config.sample_rate);
  check("feature_dim", ours.feat_config.feature_dim, bare.feat_config.feature_dim);
  check("num_threads", ours.model_config.num_threads, bare.model_config.num_threads);
  check("provider", str(ours.model_config.provider), str(bare.model_config.provider));
  check("debug", ours.model_config.debug, bare.model_config.debug);
  check("decoding_method", str(ours.decoding_method), str(bare.decoding_method));
  check("max_active_paths", ours.max_active_paths, bare.max_active_paths);
  check("tokens", str(ours.model_config.tokens), str(bare.model_config.tokens));
  check("sense_voice.model", str(ours.model_config.sense_voice.model), str(bare.model_config.sense_voice.model));
  check("sense_voice.language", str(ours.model_config.sense_voice.language),
        str(bare.model_config.sense_voice.language));
  check("sense_voice.use_itn", ours.model_config.sense_voice.use_itn, bare.model_config.sense_voice.use_itn);
  check("hotwords_file", str(ours.hotwords_file), str(bare.hotwords_file));
  check("rule_fsts", str(ours.rule_fsts), str(bare.rule_fsts));
  return out;
}

// The bare C API on a recognizer: one stream per decode, the result as JSON.
void bare_decode(const SherpaOnnxOfflineRecognizer* rec, const std::vector<float>& audio) {
  const SherpaOnnxOfflineStream* s = SherpaOnnxCreateOfflineStream(rec);
  SherpaOnnxAcceptWaveformOffline(s, 16000, audio.data(), static_cast<int32_t>(audio.size()));
  SherpaOnnxDecodeOfflineStream(rec, s);
  const char* json = SherpaOnnxGetOfflineStreamResultAsJson(s);
  benchmark::DoNotOptimize(json);
  SherpaOnnxDestroyOfflineStreamResultJson(json);
  SherpaOnnxDestroyOfflineStream(s);
}

// Runs an awaitable to completion on an io_context driven by this thread.
template <typename T>
T run_here(boost::asio::awaitable<T> task) {
  boost::asio::io_context ctx;
  std::optional<T> out;
  boost::asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(value));
  });
  ctx.run();
  return std::move(*out);
}

struct Spread {
  double min, median, max;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

std::string load_average() {
  double l[3] = {0, 0, 0};
  if (getloadavg(l, 3) != 3) return "?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %.1f %.1f", l[0], l[1], l[2]);
  return buf;
}

// The three take turns in a rotating order, so a busy machine slows them
// alike; each round gives one ratio per pair of them.
bool compare(const fs::path& models, size_t samples, int rounds) {
  using Clock = std::chrono::steady_clock;
  // onnxruntime's workers spin for up to ~80 ms after a decode; in the
  // program, dictations are seconds apart and each decode starts with them
  // asleep, so every turn here does too.
  constexpr auto kSettle = std::chrono::milliseconds(120);
  auto manager = std::make_shared<UnifiedEngineManager>(models);
  const auto audio = speech_like(samples);
  auto request = [&] { return TranscriptionRequest(audio).with_model("sense-voice-small"); };
  auto warm = run_here(manager->transcribe(EngineType::SenseVoice, request()));
  auto engine = manager->get_or_create_engine(EngineType::SenseVoice, "sense-voice-small", std::nullopt);
  if (!warm || warm->text.empty() || !engine) {
    std::fprintf(stderr, "samples=%zu: %s\n", samples,
                 !warm ? warm.error().c_str() : !engine ? engine.error().c_str() : "the model heard nothing");
    return false;
  }
  const SherpaOnnxOfflineRecognizer* rec = engine->sherpa()->recognizer()->raw();

  auto ours = [&] {
    auto r = request();
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(run_here(manager->transcribe(EngineType::SenseVoice, std::move(r))));
    return Clock::now() - t0;
  };
  auto bare = [&] {
    auto t0 = Clock::now();
    bare_decode(rec, audio);
    return Clock::now() - t0;
  };
  auto bare_on_pool = [&] {
    auto decode = [&] { bare_decode(rec, audio); };
    auto hop = [&]() -> boost::asio::awaitable<bool> {
      co_await rt::spawn_blocking(std::move(decode));
      co_return true;
    };
    auto t0 = Clock::now();
    run_here(hop());
    return Clock::now() - t0;
  };
  // The three records our path writes per decode, to the same log file.
  auto log_lines = [&] {
    auto t0 = Clock::now();
    log::info("transcription_started", {{"span", "transcribe"},
                                        {"engine_type", "SenseVoice"},
                                        {"engine", "sensevoice"},
                                        {"model", "sense-voice-small"},
                                        {"language", "auto"},
                                        {"samples", audio.size()}});
    log::info("transcription_completed",
              {{"engine", "sensevoice"}, {"model", "sense-voice-small"}, {"text_len", 5}, {"duration_ms", 1}});
    log::info("transcribe", {{"engine_type", "SenseVoice"},
                             {"model", "sense-voice-small"},
                             {"return", warm->debug_for_log()}});
    return Clock::now() - t0;
  };
  std::function<Clock::duration()> sides[4] = {ours, bare, bare_on_pool, log_lines};
  std::vector<double> ms[4], ours_bare, pool_bare, ours_pool, added, hand_off, own;
  for (int i = 0; i < rounds; ++i) {
    double t[4];
    for (int k = 0; k < 4; ++k) {
      int side = (i + k) % 4;
      std::this_thread::sleep_for(kSettle);
      t[side] = std::chrono::duration<double, std::milli>(sides[side]()).count();
      ms[side].push_back(t[side]);
    }
    ours_bare.push_back(t[0] / t[1]);
    pool_bare.push_back(t[2] / t[1]);
    ours_pool.push_back(t[0] / t[2]);
    added.push_back((t[0] - t[1]) * 1000);
    hand_off.push_back((t[2] - t[1]) * 1000);
    own.push_back((t[0] - t[2]) * 1000);
  }
  std::printf("samples=%zu (%.0f s), %d rounds, load average %s\n", samples, double(samples) / 16000, rounds,
              load_average().c_str());
  const char* names[4] = {"ours", "bare", "bare, on the blocking pool", "our three log records alone"};
  for (int k = 0; k < 4; ++k) {
    auto s = spread(ms[k]);
    std::printf("  %-28s median %8.3f ms  (min %.3f, max %.3f)\n", names[k], s.median, s.min, s.max);
  }
  auto print = [](const char* what, const std::vector<double>& v) {
    auto r = spread(v);
    std::printf("  %-40s min %.3f  median %.3f  max %.3f\n", what, r.min, r.median, r.max);
  };
  print("our/bare time ratio (target <= 1.05):", ours_bare);
  print("bare on the pool/bare (the hand-off):", pool_bare);
  print("our/bare on the pool (our own code):", ours_pool);
  // Where our added time goes (medians of the per-round differences): a
  // fixed amount per decode, so its share falls as the audio and the decode
  // grow. The hand-off stays: a decode must not hold the runtime's threads.
  std::printf("  added per decode: %.0f us; the hand-off to the blocking pool and back %.0f us, our own code"
              " %.0f us (three log records to the file alone: %.0f us)\n",
              spread(added).median, spread(hand_off).median, spread(own).median, spread(ms[3]).median * 1000);
  std::printf("  that is %.1f %% of the bare decode's %.3f ms\n", spread(added).median / 10 / spread(ms[1]).median,
              spread(ms[1]).median);
  std::fflush(stdout);
  return true;
}

// Our recognizer's configuration against the bare one: the decode both sides
// time runs on our recognizer, so a costlier configuration would hide there.
bool same_configuration(const fs::path& models) {
  const auto* row = models::find_by_name("sense-voice-small");
  auto spec = SherpaOnnxEngine::build_spec(models, *row, std::nullopt, InferenceProvider::Cpu);
  if (!spec) {
    std::fprintf(stderr, "configuration: %s\n", spec.error().c_str());
    return false;
  }
  BareConfig bare(models / "sense-voice-small");
  auto differences = config_differences(sherpa::make_config(*spec), bare.c);
  if (differences.empty()) {
    std::printf("recognizer configuration: the same as the bare one\n");
    return true;
  }
  std::string names;
  for (const auto& d : differences) names += " " + d;
  std::printf("recognizer configuration differs from the bare one in:%s\n", names.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 100;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(3, std::atoi(argv[i + 1]));
  char tmpl[] = "/tmp/murmex-stt-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  g_models = tmpl;
  // Our path writes its log lines as the program does: to an hourly file.
  if (auto logging = log::init_logging_at(g_models / "logs", false); !logging) {
    std::fprintf(stderr, "logging: %s\n", logging.error().c_str());
    return 1;
  }
  if (!generate_model(g_models)) {
    std::fprintf(stderr, "model generation failed\n");
    return 1;
  }
  bool ok = same_configuration(g_models);
  for (size_t samples : {size_t{16000}, size_t{16000 * 10}}) ok = compare(g_models, samples, rounds) && ok;
  std::error_code ec;
  fs::remove_all(g_models, ec);
  return ok ? 0 : 1;
}
