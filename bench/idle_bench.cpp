// What murmex costs while it waits, against the smallest GTK + WebKitGTK
// window (minimal-webview) in the same run: CPU time and context switches of
// every thread of the whole process tree (the program and its WebKit web and
// network processes) over --seconds, after --settle seconds of rest. murmex
// is measured twice: after start-up, and after one dictation (a held
// shortcut, a real-time microphone on a private PulseAudio daemon and a
// generated SenseVoice model), then the minimal window once more.
// The threads that woke most are listed, to show where the cost sits.
// With --dictations N (N >= 10) murmex dictates N times in all; the web
// process's memory is printed every 10 dictations, and its PSS and anonymous
// memory after the 10th and the last are compared (the garbage collector
// swings it by tens of MB between samples: read the trend, not one pair).
//
// Needs an X display: xvfb-run -a build/bin/idle_bench [--seconds 60]
//   [--settle 10] [--dictations N] [--murmex PATH]
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "audio/pulse_server.h"
#include "desktop_programs.h"
#include "support/sensevoice_model.h"

namespace {

using namespace murmex::bench;
using murmex::test::PulseServer;

std::string read_first_line(const fs::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return s;
}

struct ThreadStat {
  std::string name;  // "process/thread"
  uint64_t cpu_ns = 0;
  uint64_t switches = 0;
};

// Every thread of the tree by its id.
std::map<pid_t, ThreadStat> tree_threads(pid_t root) {
  std::map<pid_t, ThreadStat> out;
  for (pid_t p : Child::process_tree(root)) {
    const fs::path task = "/proc/" + std::to_string(p) + "/task";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(task, ec)) {
      ThreadStat t;
      t.name = comm(p) + "/" + read_first_line(entry.path() / "comm");
      std::ifstream sched(entry.path() / "schedstat");
      sched >> t.cpu_ns;
      std::ifstream status(entry.path() / "status");
      for (std::string line; std::getline(status, line);)
        if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
          t.switches += std::stoull(line.substr(line.find(':') + 1));
      out[std::stoi(entry.path().filename().string())] = t;
    }
  }
  return out;
}

struct Cost {
  double cpu_percent = 0;      // of one core
  double switches_per_s = 0;
  struct Thread {
    double switches_per_s, cpu_percent;
    std::string name;
    auto operator<=>(const Thread&) const = default;
  };
  std::vector<Thread> top;
};

// The tree's cost over `seconds`; threads born meanwhile count from zero.
Cost measure(pid_t root, int seconds) {
  auto before = tree_threads(root);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  auto after = tree_threads(root);
  const double span = std::chrono::duration<double>(Clock::now() - t0).count();
  Cost c;
  for (const auto& [tid, a] : after) {
    auto b = before.find(tid);
    const uint64_t cpu = a.cpu_ns - (b != before.end() ? b->second.cpu_ns : 0);
    const uint64_t sw = a.switches - (b != before.end() ? b->second.switches : 0);
    c.cpu_percent += static_cast<double>(cpu) / 1e9 / span * 100;
    c.switches_per_s += static_cast<double>(sw) / span;
    if (const double rate = static_cast<double>(sw) / span; rate >= 0.5)
      c.top.push_back({rate, static_cast<double>(cpu) / 1e9 / span * 100, a.name + " [" + std::to_string(tid) + "]"});
  }
  std::sort(c.top.rbegin(), c.top.rend());
  if (c.top.size() > 8) c.top.resize(8);
  return c;
}

// The web process's memory (the pages), summed over every such process. PSS
// shares each library's pages among every process that maps it, so it moves
// with whatever else runs on the machine; the anonymous part is the pages' own.
struct WebMemory {
  long pss_kb = 0, anon_kb = 0;
};
WebMemory web_memory(pid_t root) {
  WebMemory m;
  for (pid_t p : Child::process_tree(root)) try {
      if (comm(p).starts_with("WebKitWebProces")) {
        m.pss_kb += rollup_kb(p, "Pss");
        m.anon_kb += rollup_kb(p, "Anonymous");
      }
    } catch (const std::ios_base::failure&) {
      // a short-lived helper ended while it was read
    }
  return m;
}

void print(const char* label, const Cost& c, const Cost& baseline) {
  std::printf("  %-34s CPU %6.2f %% of a core (ratio %5.1f)   context switches %7.1f/s\n", label, c.cpu_percent,
              baseline.cpu_percent > 0 ? c.cpu_percent / baseline.cpu_percent : 0.0, c.switches_per_s);
  for (const auto& t : c.top)
    std::printf("      %7.1f/s  CPU %5.2f %%  %s\n", t.switches_per_s, t.cpu_percent, t.name.c_str());
  std::fflush(stdout);
}

// A plain window of the bench that holds the keyboard focus, so the typed
// text lands there as it would in the user's editor, not in murmex's page.
Window focus_sink(Display* d) {
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 300, 200, 0, 0, WhitePixel(d, DefaultScreen(d)));
  XStoreName(d, w, "idle_bench editor");
  XMapRaised(d, w);
  XSync(d, False);
  std::this_thread::sleep_for(200ms);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  return w;
}

// Holds the dictation shortcut (Shift+Space, the hold-to-talk default of a
// settings file that names none) for `hold` while the microphone hears a
// tone, then lets go.
void dictate(Display* d, PulseServer* pulse, std::chrono::milliseconds hold) {
  const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L), space = XKeysymToKeycode(d, XK_space);
  XTestFakeKeyEvent(d, shift, True, CurrentTime);
  XTestFakeKeyEvent(d, space, True, CurrentTime);
  XFlush(d);
  if (pulse) {
    std::vector<int16_t> tone(static_cast<size_t>(48 * hold.count()) * 2);
    for (size_t i = 0; i < tone.size() / 2; ++i)
      tone[2 * i] = tone[2 * i + 1] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 220 * double(i) / 48000));
    pulse->say(tone);
  }
  std::this_thread::sleep_for(hold);
  XTestFakeKeyEvent(d, space, False, CurrentTime);
  XTestFakeKeyEvent(d, shift, False, CurrentTime);
  XFlush(d);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = std::max(1, arg_int(argc, argv, "--seconds", 60));
  const int settle = std::max(0, arg_int(argc, argv, "--settle", 10));
  const int dictations = std::max(1, arg_int(argc, argv, "--dictations", 1));
  std::string program = MURMEX_PROGRAM;  // --murmex PATH: another build, to compare
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--murmex") == 0) program = argv[i + 1];
  auto desktop = Desktop::open("idle_bench");
  if (!desktop) return 2;
  Display* display = desktop->display();
  const fs::path& scratch = desktop->scratch();

  // A private sound server with a real-time microphone; its address reaches
  // murmex through the environment it sets.
  std::optional<PulseServer> pulse;
  pulse.emplace();
  if (!pulse->ready() || !pulse->start_microphone()) {
    std::fprintf(stderr, "warning: no PulseAudio daemon: the dictation will find no microphone\n");
    pulse.reset();
  }

  const fs::path minimal_home = scratch / "minimal", murmex_home = scratch / "murmex";
  make_home(minimal_home);
  make_home(murmex_home);
  auto murmex_env = home_env(murmex_home);
  for (const char* e : {"MURMEX_BACKTRACE=0", "MURMEX_UI_DIR=", "MURMEX_LOG=info"}) murmex_env.emplace_back(e);
  seed_onboarding(murmex_env);
  const fs::path data = murmex_home / "data" / "murmex";
  murmex::test::install_sensevoice(data / "models", true);
  {
    std::ofstream settings(data / "settings.json");
    settings << R"({"model": "sense-voice-small"})";
  }

  std::printf("load average before: %s\n", load_average().c_str());
  std::printf("idle cost over %d s after %d s of rest, whole process tree\n", seconds, settle);
  Cost minimal;
  {
    Child c({MINIMAL_WEBVIEW, "--sandbox"}, home_env(minimal_home));
    if (!c.wait_for("loaded")) {
      std::fprintf(stderr, "the minimal window did not start\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    minimal = measure(c.pid(), seconds);
    print("minimal window, sandboxed", minimal, minimal);
  }
  {
    Child c({program}, murmex_env);
    if (!c.wait_for("setup_completed") || !wait_painted(display, c)) {
      std::fprintf(stderr, "murmex did not start:\n%s", c.output().c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    print("murmex, before any dictation", measure(c.pid(), seconds), minimal);

    const Window editor = focus_sink(display);
    size_t done = 0;
    auto dictate_once = [&] {
      dictate(display, pulse ? &*pulse : nullptr, 1500ms);
      if (c.wait_for_count("transcription_final_received", ++done, 60s)) return true;
      std::fprintf(stderr, "warning: dictation %zu did not complete:\n%s", done, c.output().c_str());
      return false;
    };
    dictate_once();
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    print("murmex, after one dictation", measure(c.pid(), seconds), minimal);

    // The web process's memory from the 10th to the last dictation: what the
    // pages keep per dictation.
    if (dictations >= 10) {
      std::optional<WebMemory> at10;
      WebMemory last;
      size_t last_at = 0;
      auto sample = [&] {
        std::this_thread::sleep_for(std::chrono::seconds(settle));
        last = web_memory(c.pid());
        last_at = done;
        if (done == 10) at10 = last;
        std::printf("    after %3zu dictations: web process PSS %6.1f MB, anonymous %6.1f MB\n", done,
                    double(last.pss_kb) / 1024, double(last.anon_kb) / 1024);
        std::fflush(stdout);
      };
      while (done < static_cast<size_t>(dictations)) {
        if (!dictate_once()) break;
        if (done % 10 == 0) sample();
      }
      if (last_at != done) sample();
      if (at10) {
        std::printf("  web process PSS after 10 dictations %.1f MB, after %zu %.1f MB: %+.1f MB (target <= +10)\n",
                    double(at10->pss_kb) / 1024, done, double(last.pss_kb) / 1024,
                    double(last.pss_kb - at10->pss_kb) / 1024);
        std::printf("  web process anonymous memory from the 10th to the %zuth dictation: %+.1f MB\n", done,
                    double(last.anon_kb - at10->anon_kb) / 1024);
      }
    }
    XDestroyWindow(display, editor);
  }
  {
    Child c({MINIMAL_WEBVIEW, "--sandbox"}, home_env(minimal_home));
    if (c.wait_for("loaded")) {
      std::this_thread::sleep_for(std::chrono::seconds(settle));
      auto again = measure(c.pid(), seconds);
      print("minimal window, sandboxed, again", again, minimal);
    }
  }
  std::printf("targets: CPU ratio <= 2, context switches <= 30/s\n");
  std::printf("load average after: %s\n", load_average().c_str());

  return 0;
}
