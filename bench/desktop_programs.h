#pragma once
// Shared by the benchmarks that launch whole programs under the X display:
// a child with its output read line by line, its process tree, memory and
// the scratch homes they run in.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/desktop_launch.h"

namespace murmex::bench {

namespace fs = std::filesystem;
using test::window_manager_running;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A launched program whose output is read line by line, each line stamped
// with the time it arrived.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    const test::SpawnArgs args(argv, env);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    started_ = Clock::now();
    if (posix_spawn(&pid_, args.path(), &actions, nullptr, args.argv(), args.envp()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] { read_lines(fd); });
  }

  ~Child() {
    stop();
    if (reader_.joinable()) reader_.join();
  }

  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }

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

  // Waits until `n` lines contain `text`; false on time-out or end.
  bool wait_for_count(const std::string& text, size_t n, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      size_t seen = 0;
      for (const auto& l : lines_) seen += l.second.find(text) != std::string::npos;
      return seen >= n || eof_;
    }) && !eof_;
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

inline long rollup_kb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  return 0;
}

inline std::string comm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string s;
  std::getline(in, s);
  return s;
}

// The web process's memory (the pages), summed over every such process. PSS
// shares each library's pages among every process that maps it, so it moves
// with whatever else runs on the machine; the anonymous part is the pages' own.
struct WebMemory {
  long pss_kb = 0, anon_kb = 0;
};
inline WebMemory web_memory(pid_t root) {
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

struct Memory {
  long pss_kb = 0;
  std::vector<std::pair<std::string, long>> parts;  // process name, PSS
};

inline Memory tree_memory(pid_t root) {
  Memory m;
  for (pid_t p : Child::process_tree(root)) {
    long pss = rollup_kb(p, "Pss");
    m.pss_kb += pss;
    m.parts.emplace_back(comm(p), pss);
  }
  return m;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The largest viewable window that names `pid` as its owner, or nothing.
inline std::optional<Window> largest_window_of(Display* d, pid_t pid) {
  std::optional<Window> best;
  long best_area = 0;
  for (Window w : test::windows_of(d, pid)) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable && long(a.width) * a.height > best_area) {
      best_area = long(a.width) * a.height;
      best = w;
    }
  }
  return best;
}

// Whether the window shows anything yet: its pixels on screen (no compositor
// here, so the root holds them) are not all one colour.
inline bool window_painted(Display* d, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return false;
  int x = 0, y = 0;
  Window child;
  if (!XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child)) return false;
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(a.width),
                            static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
  if (!image) return false;
  bool varied = false;
  if (image->bits_per_pixel == 32) {
    const auto first = *reinterpret_cast<const uint32_t*>(image->data) & 0xffffff;
    for (int row = 0; row < image->height && !varied; ++row) {
      const auto* p = reinterpret_cast<const uint32_t*>(image->data + long(row) * image->bytes_per_line);
      for (int col = 0; col < image->width; ++col)
        if ((p[col] & 0xffffff) != first) {
          varied = true;
          break;
        }
    }
  }
  XDestroyImage(image);
  return varied;
}

// Seconds from the child's spawn to the first frame of its main window that
// shows something, polled every few milliseconds; nothing on time-out.
inline std::optional<double> wait_painted(Display* d, Child& child, std::chrono::seconds timeout = 60s) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    XSync(d, False);
    if (auto w = largest_window_of(d, child.pid()); w && window_painted(d, *w))
      return std::chrono::duration<double>(Clock::now() - child.started()).count();
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

inline std::vector<std::string> home_env(const fs::path& home) {
  return {"HOME=" + home.string(),
          "XDG_DATA_HOME=" + (home / "data").string(),
          "XDG_STATE_HOME=" + (home / "state").string(),
          "XDG_CACHE_HOME=" + (home / "cache").string(),
          "XDG_CONFIG_HOME=" + (home / "config").string(),
          "XDG_RUNTIME_DIR=" + (home / "run").string()};
}

inline void make_home(const fs::path& home) {
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
}

inline int arg_int(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return fallback;
}

// An X display with a window manager (openbox, started when none runs) and
// a scratch folder, for one benchmark run; `open` prints why it cannot.
class Desktop {
 public:
  static std::unique_ptr<Desktop> open(const char* program) {
    if (!std::getenv("DISPLAY")) {
      std::fprintf(stderr, "%s needs an X display: xvfb-run -a %s\n", program, program);
      return nullptr;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
      std::fprintf(stderr, "cannot open the display\n");
      return nullptr;
    }
    // Windows come and go while the tree is walked.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    std::string scratch_template = "/tmp/murmex-bench-XXXXXX";
    auto d = std::unique_ptr<Desktop>(new Desktop(display, mkdtemp(scratch_template.data())));
    // Every program gets the same window manager, as a desktop would.
    if (!window_manager_running(display)) {
      d->wm_.emplace(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"}, home_env(d->scratch_ / "wm"));
      auto deadline = Clock::now() + 10s;
      while (!window_manager_running(display) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    }
    return d;
  }
  ~Desktop() {
    if (wm_) wm_->stop();
    XCloseDisplay(display_);
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }
  Display* display() const { return display_; }
  const fs::path& scratch() const { return scratch_; }

 private:
  Desktop(Display* display, fs::path scratch) : display_(display), scratch_(std::move(scratch)) {}
  Display* display_;
  fs::path scratch_;
  std::optional<Child> wm_;
};

// Marks the web UI's onboarding done in murmex's web storage under this
// environment's data home, so murmex starts into its normal idle page.
inline void seed_onboarding(const std::vector<std::string>& murmex_env) {
  Child seed({MINIMAL_WEBVIEW, "--seed-onboarding"}, murmex_env);
  if (!seed.wait_for("seeded", 30s)) std::fprintf(stderr, "warning: the onboarding mark was not stored\n");
  seed.wait_for("\x01", 5s);  // until it quits by itself
}

}  // namespace murmex::bench
