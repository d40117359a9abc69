// What murmex costs while it waits, against the smallest GTK + WebKitGTK
// window (minimal-webview) in the same run: CPU time and context switches of
// every thread of the whole process tree (the program and its WebKit web and
// network processes) over --seconds, after --settle seconds of rest. murmex
// runs as a user has it: the generated SenseVoice model installed at its
// catalogue size, and its dictation typed into a GTK text view that publishes
// its text over the accessibility bus, so correction learning watches it.
// It is measured after start-up, after one dictation while correction
// learning watches the editor (the observer reads it every 1.5 s for 45 s:
// --seconds from --settle seconds after the text arrived, the first seconds
// shown apart), and at rest after that; then the minimal window once more. The threads that woke most are listed, to show where the
// cost sits.
// With --dictations N (N >= 10) murmex dictates N times in all; the web
// process's memory is printed every 10 dictations, and its PSS and anonymous
// memory after the 10th and the last are compared (the garbage collector
// swings it by tens of MB between samples: read the trend, not one pair).
//
// Needs an X display and a D-Bus session (for the accessibility bus):
//   xvfb-run -a dbus-run-session -- build/bin/idle_bench [--seconds 60]
//   [--settle 10] [--dictations N] [--murmex PATH]
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "desktop_dictation.h"

namespace {

using namespace murmex::bench;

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

// The tree's cost between two snapshots; threads born meanwhile count from zero.
struct Snapshot {
  std::map<pid_t, ThreadStat> threads;
  Clock::time_point at;
};
Snapshot snapshot(pid_t root) { return {tree_threads(root), Clock::now()}; }

Cost cost_between(const Snapshot& before, const Snapshot& after) {
  const double span = std::chrono::duration<double>(after.at - before.at).count();
  Cost c;
  for (const auto& [tid, a] : after.threads) {
    auto b = before.threads.find(tid);
    const uint64_t cpu = a.cpu_ns - (b != before.threads.end() ? b->second.cpu_ns : 0);
    const uint64_t sw = a.switches - (b != before.threads.end() ? b->second.switches : 0);
    c.cpu_percent += static_cast<double>(cpu) / 1e9 / span * 100;
    c.switches_per_s += static_cast<double>(sw) / span;
    if (const double rate = static_cast<double>(sw) / span; rate >= 0.5)
      c.top.push_back({rate, static_cast<double>(cpu) / 1e9 / span * 100, a.name + " [" + std::to_string(tid) + "]"});
  }
  std::sort(c.top.rbegin(), c.top.rend());
  if (c.top.size() > 8) c.top.resize(8);
  return c;
}

// The tree's cost over `seconds` from now.
Cost measure(pid_t root, int seconds) {
  auto before = snapshot(root);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return cost_between(before, snapshot(root));
}

void print(const char* label, const Cost& c, const Cost& baseline) {
  std::printf("  %s\n      CPU %6.2f %% of a core (ratio %4.1f)   context switches %7.1f/s\n", label, c.cpu_percent,
              baseline.cpu_percent > 0 ? c.cpu_percent / baseline.cpu_percent : 0.0, c.switches_per_s);
  for (const auto& t : c.top)
    std::printf("        %7.1f/s  CPU %5.2f %%  %s\n", t.switches_per_s, t.cpu_percent, t.name.c_str());
  std::fflush(stdout);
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

  auto pulse = start_microphone();

  const fs::path minimal_home = scratch / "minimal", murmex_home = scratch / "murmex", editor_home = scratch / "editor";
  for (const auto& home : {minimal_home, murmex_home, editor_home}) make_home(home);
  auto murmex_env = home_env(murmex_home);
  for (const char* e : {"MURMEX_BACKTRACE=0", "MURMEX_UI_DIR=", "MURMEX_LOG=info"}) murmex_env.emplace_back(e);
  seed_onboarding(murmex_env);
  install_model(murmex_env);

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
    Editor editor(display, home_env(editor_home));
    if (!editor.started()) {
      std::fprintf(stderr, "the GTK text view did not start (python3-gi)\n");
      return 1;
    }
    Child c({program}, murmex_env);
    if (!c.wait_for("setup_completed") || !wait_painted(display, c)) {
      std::fprintf(stderr, "murmex did not start:\n%s", c.output().c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    print("murmex, before any dictation", measure(c.pid(), seconds), minimal);

    size_t done = 0;
    auto dictate_once = [&] { return dictate_into(display, editor, c, pulse.get(), done); };
    // From the text's arrival in the editor: its first --settle seconds (the
    // dictation's own work: the pill, the page, the history), then --seconds
    // while correction learning watches the editor (every 1.5 s for 45 s).
    if (dictate_once()) {
      const auto arrived = snapshot(c.pid());
      std::this_thread::sleep_for(std::chrono::seconds(settle));
      const auto settled = snapshot(c.pid());
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      const auto end = snapshot(c.pid());
      if (!c.saw("correction_learning_observer_started"))
        std::fprintf(stderr, "warning: correction learning did not watch the editor (no accessible text?)\n");
      print("murmex, after a dictation into a GTK text view, while correction learning watches it",
            cost_between(settled, end), minimal);
      std::printf("  (from %d s after the text arrived; the observer %s)\n", settle,
                  c.saw("correction_learning_observer_stopped-timeout") ? "watched its whole window"
                                                                        : "ended before its window was over");
      print("  before that, the text's first seconds", cost_between(arrived, settled), minimal);
    }
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    print("murmex, at rest after one dictation", measure(c.pid(), seconds), minimal);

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
  }
  {
    Child c({MINIMAL_WEBVIEW, "--sandbox"}, home_env(minimal_home));
    if (c.wait_for("loaded")) {
      std::this_thread::sleep_for(std::chrono::seconds(settle));
      auto again = measure(c.pid(), seconds);
      print("minimal window, sandboxed, again", again, minimal);
    }
  }
  std::printf("targets: CPU ratio <= 2, context switches <= 30/s (at rest and over the minute after a dictation)\n");
  std::printf("load average after: %s\n", load_average().c_str());

  return 0;
}
