#include "text_injector/platform/key_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "logging/log.h"

extern char** environ;

namespace murmex::text_injector::platform::key_guard {

namespace {

constexpr const char* kGuardName = "murmex-key-guard";

struct Guard {
  std::mutex mutex;
  bool tried = false;
  int fd = -1;
};
Guard& guard() {
  static auto* g = new Guard();
  return *g;
}

int spawn_guard() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto program = ec ? std::filesystem::path(kGuardName) : self.parent_path() / kGuardName;
  if (access(program.c_str(), X_OK) != 0) {
    log::warn("key_guard_missing", {{"path", program.string()}});
    return -1;
  }
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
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
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    log::warn("key_guard_start_failed", {{"error", std::string(strerror(rc))}});
    return -1;
  }
  return fds[0];
}

void tell(char what, uint8_t keycode) {
  Guard& g = guard();
  std::lock_guard lock(g.mutex);
  if (g.fd < 0) return;
  const char message[2] = {what, static_cast<char>(keycode)};
  // Never blocks and never raises SIGPIPE: a guard gone is only a guard less.
  (void)send(g.fd, message, sizeof message, MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

bool start() {
  Guard& g = guard();
  std::lock_guard lock(g.mutex);
  if (!g.tried) {
    g.tried = true;
    g.fd = spawn_guard();
  }
  return g.fd >= 0;
}

void pressed(uint8_t keycode) { tell('d', keycode); }
void released(uint8_t keycode) { tell('u', keycode); }

}  // namespace murmex::text_injector::platform::key_guard
