#pragma once
// A child program started with an argv (never a shell), standard streams on
// the null device, our environment, and killed by the kernel when murmex dies.
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace murmex::platform {

class ChildProcess {
 public:
  // `command` without a "/" is looked up on PATH. The error is the system's text.
  static std::expected<ChildProcess, std::string> spawn(const std::string& command,
                                                        const std::vector<std::string>& args);

  ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps a child still owned.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Without blocking: nothing while it runs, else its exit status (128 + signal when killed).
  std::expected<std::optional<int>, std::string> try_wait();
  std::expected<void, std::string> kill();
  std::expected<int, std::string> wait();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

}  // namespace murmex::platform
