#pragma once
// Launching whole programs on the X display, shared by the desktop tests and
// the start-up benchmarks: argument and environment arrays for posix_spawn,
// whether a window manager runs and which windows a process owns.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace murmex::test {

// argv and this process's environment, where `env`'s NAME=value pairs replace
// the inherited values, as the arrays posix_spawn takes.
class SpawnArgs {
 public:
  SpawnArgs(const std::vector<std::string>& argv, const std::vector<std::string>& env) : args_(argv), env_(env) {
    for (char** p = environ; *p; ++p) {
      const std::string_view var = *p;
      const auto name = var.substr(0, var.find('=') + 1);
      if (std::none_of(env.begin(), env.end(), [&](const auto& e) { return e.starts_with(name); }))
        env_.emplace_back(var);
    }
    for (auto& s : args_) argp_.push_back(s.data());
    argp_.push_back(nullptr);
    for (auto& s : env_) envp_.push_back(s.data());
    envp_.push_back(nullptr);
  }
  SpawnArgs(const SpawnArgs&) = delete;
  SpawnArgs& operator=(const SpawnArgs&) = delete;

  const char* path() const { return argp_.front(); }
  char* const* argv() const { return argp_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> args_, env_;
  std::vector<char*> argp_, envp_;
};

inline bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Starts argv with this process's environment plus `env`, its output (both
// streams) appended to `out`. The pid, or -1.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::filesystem::path& out) {
  const SpawnArgs args(argv, env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args.path(), &actions, nullptr, args.argv(), args.envp());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Exit status once the process has ended, or nothing while it runs.
inline std::optional<int> reap(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The program's environment with every folder it writes in scratch `home`.
inline std::vector<std::string> scratch_program_env(const std::filesystem::path& home) {
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  return {"HOME=" + home.string(),
          "XDG_DATA_HOME=" + (home / "data").string(),
          "XDG_STATE_HOME=" + (home / "state").string(),
          "XDG_CACHE_HOME=" + (home / "cache").string(),
          "XDG_CONFIG_HOME=" + (home / "config").string(),
          "XDG_RUNTIME_DIR=" + (home / "run").string(),
          "MURMEX_BACKTRACE=0"};
}

// All of the program's log files under `dir`, concatenated.
inline std::string read_logs(const std::filesystem::path& dir) {
  std::string all;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with("murmex.log")) all += read_file(e.path());
  return all;
}

inline bool window_manager_running(Display* d) {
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

// Every window anywhere in the tree that names `pid` as its owner, parents
// before their children.
inline std::vector<Window> windows_of(Display* d, pid_t pid) {
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  std::vector<Window> out;
  std::vector<Window> todo{DefaultRootWindow(d)};
  while (!todo.empty()) {
    const Window w = todo.back();
    todo.pop_back();
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
        n == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid)
      out.push_back(w);
    if (data) XFree(data);
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &count)) {
      for (unsigned i = count; i > 0; --i) todo.push_back(children[i - 1]);
      if (children) XFree(children);
    }
  }
  return out;
}

}  // namespace murmex::test
