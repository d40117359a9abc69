#pragma once
// Waiting for a child process with a bound: a child that hangs fails the test
// instead of holding it until ctest's timeout.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <thread>

namespace murmex::test {

// The child's wait status once it ends within `bound`; when it does not, it
// is killed (SIGKILL) and reaped, and the answer is nothing.
inline std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return std::nullopt;  // not our child, or already reaped
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

// Ends a child: SIGTERM (to its whole process group when `group`), up to
// `grace` to leave, then SIGKILL. The wait status, or nothing when it had to
// be killed.
inline std::optional<int> stop_child(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(10),
                                     bool group = false) {
  if (pid <= 0) return std::nullopt;
  if (group) ::kill(-pid, SIGTERM);
  ::kill(pid, SIGTERM);
  auto status = wait_child(pid, grace);
  if (group) ::kill(-pid, SIGKILL);  // what the group left behind
  return status;
}

// The exit code of a child that ran to its end within `bound`; -1 when it
// was killed by a signal or had to be killed.
inline int exit_code_within(pid_t pid, std::chrono::milliseconds bound) {
  auto status = wait_child(pid, bound);
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

}  // namespace murmex::test
