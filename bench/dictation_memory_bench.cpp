// Whether murmex gives its memory back after long dictations, against the bare
// recognizer doing the same decoding in the same run. murmex runs as a user
// has it (the generated SenseVoice model installed at its catalogue size, a
// real-time microphone hearing a steady tone, the text typed into a GTK text
// view) and dictates --dictations times, each held for --seconds; the
// baseline is a process of its own that loads the same model with the bare
// sherpa-onnx C API and, on a worker thread like murmex's blocking pool,
// decodes the same length of the same tone. The two take turns. After each
// dictation (and each decode) --settle seconds pass, then the resident
// memory of the program's main process is read and printed against what it
// was after a short warm-up dictation. A recording is held until the stop
// by design, so what counts is what stays afterwards.
//
// Needs an X display and a D-Bus session:
//   xvfb-run -a dbus-run-session -- build/bin/dictation_memory_bench
//   [--dictations 3] [--seconds 120] [--settle 30] [--murmex PATH]
//   [--env NAME=VALUE]... (added to murmex's environment, e.g. allocator tunables)
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "desktop_dictation.h"
#include "bare_sensevoice.h"

namespace {

using namespace murmex::bench;

// The tone the microphone hears, as the recognizer gets it: 16 kHz mono.
std::vector<float> tone_16k(int seconds) {
  std::vector<float> out(static_cast<size_t>(seconds) * 16000);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<float>(6000 * std::sin(2 * M_PI * 220 * double(i) / 16000) / 32768);
  return out;
}

// The baseline process: reads "decode SECONDS" lines on `in`, decodes that
// much tone on its worker thread with the bare C API and answers "done" on
// `out`. Started before the benchmark makes any thread of its own.
[[noreturn]] void run_decoder(int in, int out) {
  FILE* commands = fdopen(in, "r");
  const fs::path& dir = murmex::test::full_size_sensevoice_dir();
  const BareConfig bare(dir);
  const SherpaOnnxOfflineRecognizer* rec = SherpaOnnxCreateOfflineRecognizer(&bare.c);
  if (!rec) _exit(3);
  auto answer = [out](const char* s) { (void)!write(out, s, std::strlen(s)); };
  answer("ready\n");

  // One long-lived worker, as murmex decodes on a pool thread.
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::vector<float>> job;
  bool done = false;
  std::thread worker([&] {
    for (;;) {
      std::vector<float> audio;
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return job.has_value(); });
        audio = std::move(*job);
        job.reset();
      }
      const SherpaOnnxOfflineStream* s = SherpaOnnxCreateOfflineStream(rec);
      SherpaOnnxAcceptWaveformOffline(s, 16000, audio.data(), static_cast<int32_t>(audio.size()));
      SherpaOnnxDecodeOfflineStream(rec, s);
      SherpaOnnxDestroyOfflineStreamResultJson(SherpaOnnxGetOfflineStreamResultAsJson(s));
      SherpaOnnxDestroyOfflineStream(s);
      audio = {};
      {
        std::lock_guard lock(m);
        done = true;
      }
      cv.notify_all();
    }
  });
  worker.detach();
  char line[64];
  while (std::fgets(line, sizeof line, commands)) {
    int seconds = 0;
    if (std::sscanf(line, "decode %d", &seconds) != 1) continue;
    {
      std::unique_lock lock(m);
      done = false;
      job = tone_16k(seconds);
      cv.notify_all();
      cv.wait(lock, [&] { return done; });
    }
    answer("done\n");
  }
  _exit(0);
}

class Decoder {
 public:
  Decoder() {
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) run_decoder(to[0], from[1]);
    close(to[0]);
    close(from[1]);
    in_ = to[1];
    out_ = fdopen(from[0], "r");
  }
  ~Decoder() {
    if (pid_ <= 0) return;
    close(in_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool ready() { return pid_ > 0 && reply() == "ready"; }
  bool decode(int seconds) {
    const std::string cmd = "decode " + std::to_string(seconds) + "\n";
    return write(in_, cmd.data(), cmd.size()) == static_cast<ssize_t>(cmd.size()) && reply() == "done";
  }
  pid_t pid() const { return pid_; }

 private:
  std::string reply() {
    char line[64];
    if (!out_ || !std::fgets(line, sizeof line, out_)) return {};
    std::string s(line);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
};

struct Rss {
  long rss_kb = 0, anon_kb = 0;
  long main_heap_kb = 0;  // of the anonymous memory: the main thread's heap ("[heap]")
};
Rss rss(pid_t pid) {
  Rss r{rollup_kb(pid, "Rss"), rollup_kb(pid, "Anonymous"), 0};
  std::ifstream maps("/proc/" + std::to_string(pid) + "/smaps");
  bool heap = false;
  for (std::string line; std::getline(maps, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17)
      heap = line.ends_with("[heap]");
    else if (heap && line.starts_with("Anonymous:"))
      r.main_heap_kb += std::atol(line.c_str() + 10);
  }
  return r;
}

double mb(long kb) { return double(kb) / 1024; }

size_t lines_with(const std::string& output, const std::string& text) {
  size_t n = 0;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) n += line.find(text) != std::string::npos;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int dictations = std::max(1, arg_int(argc, argv, "--dictations", 3));
  const int seconds = std::max(1, arg_int(argc, argv, "--seconds", 120));
  const int settle = std::max(0, arg_int(argc, argv, "--settle", 30));
  std::string program = MURMEX_PROGRAM;
  std::vector<std::string> extra_env;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--murmex") == 0) program = argv[i + 1];
    if (std::strcmp(argv[i], "--env") == 0) extra_env.emplace_back(argv[i + 1]);
  }
  // Before any thread of ours: the baseline is a fork of this process.
  Decoder decoder;
  if (!decoder.ready()) {
    std::fprintf(stderr, "the bare recognizer did not start\n");
    return 1;
  }
  auto desktop = Desktop::open("dictation_memory_bench");
  if (!desktop) return 2;
  Display* display = desktop->display();
  const fs::path& scratch = desktop->scratch();
  auto pulse = start_microphone();
  if (!pulse) return 1;

  const fs::path murmex_home = scratch / "murmex", editor_home = scratch / "editor";
  for (const auto& home : {murmex_home, editor_home}) make_home(home);
  auto murmex_env = home_env(murmex_home);
  for (const char* e : {"MURMEX_BACKTRACE=0", "MURMEX_UI_DIR=", "MURMEX_LOG=info"}) murmex_env.emplace_back(e);
  for (const auto& e : extra_env) murmex_env.push_back(e);
  seed_onboarding(murmex_env);
  install_model(murmex_env);

  Editor editor(display, home_env(editor_home));
  if (!editor.started()) {
    std::fprintf(stderr, "the GTK text view did not start (python3-gi)\n");
    return 1;
  }
  Child murmex({program}, murmex_env);
  if (!murmex.wait_for("setup_completed") || !wait_painted(display, murmex)) {
    std::fprintf(stderr, "murmex did not start:\n%s", murmex.output().c_str());
    return 1;
  }
  std::printf("load average before: %s\n", load_average().c_str());
  std::printf("%d dictations of %d s, memory read %d s after each; main process only\n", dictations, seconds, settle);
  for (const auto& e : extra_env) std::printf("murmex environment: %s\n", e.c_str());
  std::fflush(stdout);

  // A short warm-up on each side: the model and every lazy start-up cost in.
  // A loaded machine can miss the first start of the microphone: try again.
  size_t done = 0;
  bool warm = false;
  for (int attempt = 0; attempt < 3 && !warm; ++attempt) {
    warm = dictate_into(display, editor, murmex, pulse.get(), done);
    if (!warm) done = lines_with(murmex.output(), "transcription_final_received");
  }
  if (!warm || !decoder.decode(2)) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  const Rss murmex_start = rss(murmex.pid()), bare_start = rss(decoder.pid());
  std::printf("after a warm-up: murmex RSS %.1f MB (anonymous %.1f), bare recognizer RSS %.1f MB (anonymous %.1f)\n",
              mb(murmex_start.rss_kb), mb(murmex_start.anon_kb), mb(bare_start.rss_kb), mb(bare_start.anon_kb));
  std::printf("  %-10s %-28s %-28s %s\n", "dictation", "murmex RSS (anon) vs start", "bare RSS (anon) vs start",
              "murmex kept beyond bare");
  std::fflush(stdout);

  Rss murmex_now = murmex_start, bare_now = bare_start;
  for (int i = 1; i <= dictations; ++i) {
    if (!dictate_into(display, editor, murmex, pulse.get(), done, std::chrono::seconds(seconds))) return 1;
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    murmex_now = rss(murmex.pid());
    if (!decoder.decode(seconds)) {
      std::fprintf(stderr, "the bare recognizer failed\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    bare_now = rss(decoder.pid());
    const long ours = murmex_now.rss_kb - murmex_start.rss_kb, bare = bare_now.rss_kb - bare_start.rss_kb;
    std::printf("  %-10d %+8.1f MB (%+8.1f MB)       %+8.1f MB (%+8.1f MB)       %+8.1f MB   (murmex's main heap %+.1f MB)\n",
                i, mb(ours), mb(murmex_now.anon_kb - murmex_start.anon_kb), mb(bare),
                mb(bare_now.anon_kb - bare_start.anon_kb), mb(ours - bare),
                mb(murmex_now.main_heap_kb - murmex_start.main_heap_kb));
    std::fflush(stdout);
  }
  std::printf("murmex kept %+.1f MB after %d dictations of %d s, the bare recognizer %+.1f MB (target: within a few MB)\n",
              mb(murmex_now.rss_kb - murmex_start.rss_kb), dictations, seconds,
              mb(bare_now.rss_kb - bare_start.rss_kb));
  std::printf("load average after: %s\n", load_average().c_str());
  return 0;
}
