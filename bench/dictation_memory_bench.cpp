// Whether murmex gives its memory back after long dictations, against the bare
// recognizer doing the same decoding in the same run. murmex runs as a user
// has it (the generated SenseVoice model installed at its catalogue size, a
// real-time microphone hearing a steady tone, the text typed into a GTK text
// view) and dictates --dictations times, each held for --seconds; the
// baseline is a process of its own that loads the same model with the bare
// sherpa-onnx C API and, on a worker thread like murmex's blocking pool,
// decodes the same length of the same tone. The two take turns. After each
// dictation (and each decode) --settle seconds pass, then the anonymous
// memory (RssAnon) of murmex's main process, of its web process and of the
// baseline is read. A recording is held until the stop by design, so what
// counts is what stays afterwards: the headline is how far the anonymous
// memory climbs from where the first dictation left it to where the last
// did, and by how much a dictation. Resident memory (RSS) is shown beside it
// but is no measure of this: file pages (the model, libraries) come and go
// with the machine's page cache and can hide a climb.
//
// Needs an X display and a D-Bus session:
//   xvfb-run -a dbus-run-session -- build/bin/dictation_memory_bench
//   [--dictations 3] [--seconds 120] [--settle 30] [--murmex PATH]
//   [--env NAME=VALUE]... (added to murmex's environment, e.g. allocator tunables)
#include <cmath>
#include <cstdio>
#include <sstream>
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

// Kilobytes of a "Name:  N kB" line of /proc/<pid>/status.
long status_kb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const size_t n = std::strlen(field);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  return 0;
}

// Of the anonymous memory: the main heap ("[heap]"), the heaps glibc gives
// other threads (unnamed mappings that start on a 64 MB boundary, the size it
// reserves for each), and the rest: large blocks, thread stacks, the
// mappings of allocators other than malloc.
struct Footprint {
  long anon_kb = 0, rss_kb = 0;
  long main_heap_kb = 0, thread_heaps_kb = 0, other_kb = 0;
};
Footprint footprint(pid_t pid) {
  Footprint r{status_kb(pid, "RssAnon"), status_kb(pid, "VmRSS")};
  std::ifstream maps("/proc/" + std::to_string(pid) + "/smaps");
  long* into = nullptr;
  for (std::string line; std::getline(maps, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
      std::istringstream fields(line);
      std::string range, perms, offset, device, inode, name;
      fields >> range >> perms >> offset >> device >> inode >> name;
      const unsigned long start = std::stoul(range.substr(0, range.find('-')), nullptr, 16);
      into = name == "[heap]"                ? &r.main_heap_kb
             : !name.empty()                 ? nullptr
             : start % (64ul << 20) == 0     ? &r.thread_heaps_kb
                                             : &r.other_kb;
    } else if (into && line.starts_with("Anonymous:")) {
      *into += std::atol(line.c_str() + 10);
    }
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
  std::printf("%d dictations of %d s, memory read %d s after each\n", dictations, seconds, settle);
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
  const Footprint murmex_warm = footprint(murmex.pid()), bare_warm = footprint(decoder.pid());
  const long web_warm = web_memory(murmex.pid()).anon_kb;
  std::printf("after a warm-up: murmex anonymous %.1f MB (RSS %.1f), its web process anonymous %.1f MB, "
              "bare recognizer anonymous %.1f MB (RSS %.1f)\n",
              mb(murmex_warm.anon_kb), mb(murmex_warm.rss_kb), mb(web_warm), mb(bare_warm.anon_kb),
              mb(bare_warm.rss_kb));
  std::printf("anonymous memory after each dictation, against where the first left it (and the previous):\n");
  std::printf("  %-10s %-30s %-30s %-30s %s\n", "dictation", "murmex (vs previous)", "web process (vs previous)",
              "bare recognizer (vs previous)",
              "murmex vs warm-up: RSS, main heap, thread heaps, other anonymous");
  std::fflush(stdout);

  // After each dictation: murmex, its web process, the baseline.
  std::vector<Footprint> ours, bare;
  std::vector<long> web;
  for (int i = 1; i <= dictations; ++i) {
    if (!dictate_into(display, editor, murmex, pulse.get(), done, std::chrono::seconds(seconds))) return 1;
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    ours.push_back(footprint(murmex.pid()));
    web.push_back(web_memory(murmex.pid()).anon_kb);
    if (!decoder.decode(seconds)) {
      std::fprintf(stderr, "the bare recognizer failed\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    bare.push_back(footprint(decoder.pid()));
    const size_t k = ours.size() - 1, prev = k ? k - 1 : 0;
    // The first dictation's row: what it left over the warm-up.
    const long our_prev = k ? ours[prev].anon_kb : murmex_warm.anon_kb, web_prev = k ? web[prev] : web_warm,
               bare_prev = k ? bare[prev].anon_kb : bare_warm.anon_kb;
    std::printf("  %-10d %+8.1f MB (%+6.1f MB)          %+8.1f MB (%+6.1f MB)          %+8.1f MB (%+6.1f MB)          "
                "%+6.1f MB, %+6.1f MB, %+6.1f MB, %+6.1f MB\n",
                i, mb(ours[k].anon_kb - ours[0].anon_kb), mb(ours[k].anon_kb - our_prev),
                mb(web[k] - web[0]), mb(web[k] - web_prev), mb(bare[k].anon_kb - bare[0].anon_kb),
                mb(bare[k].anon_kb - bare_prev), mb(ours[k].rss_kb - murmex_warm.rss_kb),
                mb(ours[k].main_heap_kb - murmex_warm.main_heap_kb),
                mb(ours[k].thread_heaps_kb - murmex_warm.thread_heaps_kb), mb(ours[k].other_kb - murmex_warm.other_kb));
    std::fflush(stdout);
  }
  const long climbs = std::max(1, dictations - 1);
  const long our_climb = ours.back().anon_kb - ours.front().anon_kb;
  const long web_climb = web.back() - web.front();
  const long bare_climb = bare.back().anon_kb - bare.front().anon_kb;
  std::printf("murmex's anonymous memory after %d dictations of %d s: %+.1f MB from where the first left it "
              "(%+.2f MB a dictation; target: within 0.7 MB), the bare recognizer's %+.1f MB (%+.2f MB a dictation); "
              "murmex kept %+.1f MB beyond it; its web process %+.1f MB\n",
              dictations, seconds, mb(our_climb), mb(our_climb) / double(climbs), mb(bare_climb),
              mb(bare_climb) / double(climbs), mb(our_climb - bare_climb), mb(web_climb));
  std::printf("load average after: %s\n", load_average().c_str());
  return 0;
}
