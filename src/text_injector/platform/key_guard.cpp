#include "text_injector/platform/key_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "logging/log.h"

extern char** environ;

namespace murmex::text_injector::platform::key_guard {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kGuardName = "murmex-key-guard";
// A guard that keeps dying at once is not started again and again.
constexpr int kMaxQuickRestarts = 3;
constexpr auto kQuickRestart = std::chrono::seconds(10);

struct Guard {
  std::mutex mutex;
  bool tried = false;
  int fd = -1;
  pid_t pid = -1;
  // The keys we hold down now: a replacement guard hears of them at once.
  std::set<uint8_t> held;
  int quick_restarts = 0;
  Clock::time_point started{};
};
Guard& guard() {
  static auto* g = new Guard();
  return *g;
}

// Starts the guard with its end of a socket as standard input and nothing
// else of ours open: an inherited descriptor would keep a pipe, a socket or
// a file of ours (or of whoever started us) alive after we are gone.
bool spawn_guard(Guard& g) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto program = ec ? std::filesystem::path(kGuardName) : self.parent_path() / kGuardName;
  if (access(program.c_str(), X_OK) != 0) {
    log::warn("key_guard_missing", {{"path", program.string()}});
    return false;
  }
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  // The keys held now wait in the socket before the guard exists: it hears
  // of them even when we die the moment it has started.
  std::string held;
  for (uint8_t code : g.held) held += {'d', static_cast<char>(code)};
  if (!held.empty() &&
      send(fds[0], held.data(), held.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(held.size())) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session: a signal for our process group does not end it with us.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string path = program.string();
  std::string self_pid = std::to_string(getpid());
  char* argv[] = {path.data(), self_pid.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    log::warn("key_guard_start_failed", {{"error", std::string(strerror(rc))}});
    return false;
  }
  g.fd = fds[0];
  g.pid = pid;
  g.started = Clock::now();
  return true;
}

void send_locked(Guard& g, char what, uint8_t keycode) {
  if (g.fd < 0) return;
  const char message[2] = {what, static_cast<char>(keycode)};
  // Never blocks and never raises SIGPIPE: a guard gone is replaced by the
  // watcher, and the new one is told what is held as it starts.
  (void)send(g.fd, message, sizeof message, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Waits for the guard to end, reaps it and starts another one while we run.
void watch() {
  Guard& g = guard();
  for (;;) {
    pid_t pid;
    {
      std::lock_guard lock(g.mutex);
      pid = g.pid;
    }
    if (pid < 0) return;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(g.mutex);
    close(g.fd);
    g.fd = -1;
    g.pid = -1;
    const bool quick = Clock::now() - g.started < kQuickRestart;
    g.quick_restarts = quick ? g.quick_restarts + 1 : 0;
    log::warn("key_guard_exited", {{"status", status}, {"held", g.held.size()}});
    if (g.quick_restarts > kMaxQuickRestarts) {
      log::warn("key_guard_given_up");
      return;
    }
    if (!spawn_guard(g)) return;
  }
}

void tell(char what, uint8_t keycode) {
  Guard& g = guard();
  std::lock_guard lock(g.mutex);
  if (what == 'd') g.held.insert(keycode);
  else g.held.erase(keycode);
  send_locked(g, what, keycode);
}

}  // namespace

bool start() {
  Guard& g = guard();
  std::lock_guard lock(g.mutex);
  if (!g.tried) {
    g.tried = true;
    if (spawn_guard(g)) std::thread(watch).detach();
  }
  return g.fd >= 0;
}

void pressed(uint8_t keycode) { tell('d', keycode); }
void released(uint8_t keycode) { tell('u', keycode); }

}  // namespace murmex::text_injector::platform::key_guard
