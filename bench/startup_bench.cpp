// Start-up time and idle memory of the real program against the smallest
// GTK + WebKitGTK window (minimal-webview), plain and with its web process
// sandboxed as murmex's is, launched in turns in one run.
//
// Start-up: from spawn to the line "setup_completed" (and to the main page's
// load) for murmex, to "loaded" for the minimal window; median of --runs.
// Idle memory: after --settle seconds, the PSS of the process and all its
// descendants (the WebKit web and network processes), from smaps_rollup.
//
// Each program keeps one home folder across its runs (a normal start, not a
// first one); murmex's has the onboarding marked done, so it idles on its
// dashboard. Needs an X display: xvfb-run -a build/bin/startup_bench
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "utils/x11_threads.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A launched program whose output is read line by line, each line stamped
// with the time it arrived.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<std::string> merged = env;
    for (char** p = environ; *p; ++p) {
      std::string_view var = *p;
      auto name = var.substr(0, var.find('=') + 1);
      bool replaced = std::any_of(env.begin(), env.end(), [&](const auto& e) { return e.starts_with(name); });
      if (!replaced) merged.emplace_back(var);
    }
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : merged) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    started_ = Clock::now();
    if (posix_spawn(&pid_, a[0], &actions, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] { read_lines(fd); });
  }

  ~Child() {
    stop();
    if (reader_.joinable()) reader_.join();
  }

  pid_t pid() const { return pid_; }

  // Seconds from spawn to the first line containing `text`, or nothing when it
  // did not come within `timeout` or the program ended first.
  std::optional<double> wait_for(const std::string& text, std::chrono::seconds timeout = 60s) {
    std::unique_lock lock(mutex_);
    std::optional<double> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& [t, line] : lines_)
        if (line.find(text) != std::string::npos) {
          found = std::chrono::duration<double>(t - started_).count();
          return true;
        }
      return eof_;
    });
    return found;
  }

  bool saw(const std::string& text) {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const auto& l) { return l.second.find(text) != l.second.npos; });
  }

  std::string output() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& l : lines_) all += l.second + "\n";
    return all;
  }

  // Ends the program and waits until its descendants are gone as well, so the
  // next launch starts on a quiet machine.
  void stop() {
    if (pid_ <= 0) return;
    auto tree = process_tree(pid_);
    kill(pid_, SIGTERM);
    auto deadline = Clock::now() + 5s;
    int status;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    for (pid_t p : tree)
      while (p != pid_ && kill(p, 0) == 0 && Clock::now() < deadline + 5s) std::this_thread::sleep_for(10ms);
    pid_ = -1;
  }

  // The process and every descendant.
  static std::vector<pid_t> process_tree(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      char state;
      pid_t ppid;
      if (rest >> state >> ppid) children.emplace(ppid, std::stoi(name));
    }
    std::vector<pid_t> out{root};
    for (size_t i = 0; i < out.size(); ++i) {
      auto [b, e] = children.equal_range(out[i]);
      for (auto it = b; it != e; ++it) out.push_back(it->second);
    }
    return out;
  }

 private:
  void read_lines(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      auto now = Clock::now();
      pending.append(buf, static_cast<size_t>(n));
      std::lock_guard lock(mutex_);
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
        lines_.emplace_back(now, pending.substr(0, nl));
      cv_.notify_all();
    }
    close(fd);
    std::lock_guard lock(mutex_);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  Clock::time_point started_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<Clock::time_point, std::string>> lines_;
  bool eof_ = false;
};

long rollup_kb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  return 0;
}

std::string comm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string s;
  std::getline(in, s);
  return s;
}

struct Memory {
  long pss_kb = 0;
  std::vector<std::pair<std::string, long>> parts;  // process name, PSS
};

Memory tree_memory(pid_t root) {
  Memory m;
  for (pid_t p : Child::process_tree(root)) {
    long pss = rollup_kb(p, "Pss");
    m.pss_kb += pss;
    m.parts.emplace_back(comm(p), pss);
  }
  return m;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

bool window_manager_running(Display* d) {
  Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  bool found = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                                  &data) == Success &&
               n == 1;
  if (data) XFree(data);
  return found;
}

struct Program {
  std::string name;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string ready;                       // the start-up line
  std::optional<std::string> page_loaded;  // murmex: its main page has loaded
};

std::vector<std::string> home_env(const fs::path& home) {
  return {"HOME=" + home.string(),
          "XDG_DATA_HOME=" + (home / "data").string(),
          "XDG_STATE_HOME=" + (home / "state").string(),
          "XDG_CACHE_HOME=" + (home / "cache").string(),
          "XDG_CONFIG_HOME=" + (home / "config").string(),
          "XDG_RUNTIME_DIR=" + (home / "run").string()};
}

void make_home(const fs::path& home) {
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
}

int arg_int(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  murmex::init_xlib_threads();
  const int runs = std::max(1, arg_int(argc, argv, "--runs", 5));
  const int memory_runs = std::max(1, arg_int(argc, argv, "--memory-runs", 3));
  const int settle = std::max(0, arg_int(argc, argv, "--settle", 8));
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "startup_bench needs an X display: xvfb-run -a %s\n", argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  char scratch_template[] = "/tmp/murmex-startup-bench-XXXXXX";
  const fs::path scratch = mkdtemp(scratch_template);

  // Both programs get the same window manager, as a desktop would.
  std::optional<Child> wm;
  if (!window_manager_running(display)) {
    wm.emplace(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"}, home_env(scratch / "wm"));
    auto deadline = Clock::now() + 10s;
    while (!window_manager_running(display) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  }

  const fs::path minimal_home = scratch / "minimal", murmex_home = scratch / "murmex";
  make_home(minimal_home);
  make_home(murmex_home);
  auto murmex_env = home_env(murmex_home);
  // The framework's debug records carry the page-loaded line.
  for (const char* e : {"MURMEX_BACKTRACE=0", "MURMEX_UI_DIR=", "MURMEX_LOG=info,murmex_lib::framework=debug"})
    murmex_env.emplace_back(e);
  Program minimal{"minimal window", {MINIMAL_WEBVIEW}, home_env(minimal_home), "loaded", std::nullopt};
  Program murmex{"murmex", {MURMEX_PROGRAM}, murmex_env, "setup_completed", "page_loaded window=main"};
  Program sandboxed{"minimal window, sandboxed", {MINIMAL_WEBVIEW, "--sandbox"}, home_env(minimal_home), "loaded",
                    std::nullopt};

  // Mark the onboarding done, then one unmeasured launch each (files created,
  // caches warm), checking that murmex idles on its dashboard.
  {
    Child seed({MINIMAL_WEBVIEW, "--seed-onboarding"}, murmex.env);
    if (!seed.wait_for("seeded", 30s)) std::fprintf(stderr, "warning: the onboarding mark was not stored\n");
    seed.wait_for("\x01", 5s);  // until it quits by itself
  }
  {
    auto env = murmex.env;
    env.emplace_back("MURMEX_DEVTOOLS=1");  // the page's console on stdout
    Child first(murmex.argv, env);
    if (!first.wait_for(*murmex.page_loaded)) {
      std::fprintf(stderr, "murmex did not start:\n%s", first.output().c_str());
      return 1;
    }
    std::this_thread::sleep_for(3s);
    if (first.saw("onboarding_shown")) std::fprintf(stderr, "warning: murmex shows its onboarding, not the dashboard\n");
    for (const auto* argv : {&minimal.argv, &sandboxed.argv}) {
      Child warm(*argv, minimal.env);
      warm.wait_for(minimal.ready);
    }
  }

  std::vector<const Program*> programs = {&minimal, &sandboxed, &murmex};

  std::printf("load average before: %s\n", load_average().c_str());
  // Start-up, the three taking turns in a rotating order.
  std::vector<std::vector<double>> ready(programs.size()), page(programs.size());
  for (int i = 0; i < runs; ++i) {
    for (size_t k = 0; k < programs.size(); ++k) {
      const size_t which = (i + k) % programs.size();
      const Program& p = *programs[which];
      Child c(p.argv, p.env);
      auto t = c.wait_for(p.ready);
      std::optional<double> loaded;
      if (p.page_loaded) loaded = c.wait_for(*p.page_loaded);
      if (!t || (p.page_loaded && !loaded)) {
        std::fprintf(stderr, "%s did not reach its start-up line:\n%s", p.name.c_str(), c.output().c_str());
        return 1;
      }
      ready[which].push_back(*t);
      if (loaded) page[which].push_back(*loaded);
    }
  }
  const double t_min = median(ready[0]), t_box = median(ready[1]), t_mx = median(ready[2]), t_page = median(page[2]);
  std::printf("start-up, median of %d\n", runs);
  std::printf("  minimal window, page loaded             %6.3f s\n", t_min);
  std::printf("  minimal window, sandboxed, page loaded  %6.3f s\n", t_box);
  std::printf("  murmex, \"setup_completed\"               %6.3f s   ratio %.2f (sandboxed window: %.2f)\n", t_mx,
              t_mx / t_min, t_mx / t_box);
  std::printf("  murmex, main page loaded                %6.3f s   ratio %.2f (sandboxed window: %.2f)\n", t_page,
              t_page / t_min, t_page / t_box);

  // Idle memory, the same rotation.
  std::vector<std::vector<double>> pss(programs.size());
  std::vector<Memory> last(programs.size());
  for (int i = 0; i < memory_runs; ++i) {
    for (size_t k = 0; k < programs.size(); ++k) {
      const size_t which = (i + k) % programs.size();
      const Program& p = *programs[which];
      Child c(p.argv, p.env);
      if (!c.wait_for(p.page_loaded.value_or(p.ready))) {
        std::fprintf(stderr, "%s did not start:\n%s", p.name.c_str(), c.output().c_str());
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::seconds(settle));
      last[which] = tree_memory(c.pid());
      pss[which].push_back(static_cast<double>(last[which].pss_kb));
    }
  }
  std::printf("idle PSS of the process tree after %d s, median of %d\n", settle, memory_runs);
  for (size_t i = 0; i < programs.size(); ++i) {
    std::printf("  %-28s %6.1f MB  (", programs[i]->name.c_str(), median(pss[i]) / 1024);
    for (size_t j = 0; j < last[i].parts.size(); ++j)
      std::printf("%s%s %.1f", j ? ", " : "", last[i].parts[j].first.c_str(), last[i].parts[j].second / 1024.0);
    std::printf(")\n");
  }
  std::printf("  ratio %.2f (sandboxed window: %.2f)\n", median(pss[2]) / median(pss[0]),
              median(pss[2]) / median(pss[1]));
  std::printf("load average after: %s\n", load_average().c_str());

  if (wm) wm->stop();
  XCloseDisplay(display);
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return 0;
}
