/*
 * Runs a program by fork and exec and owns its pid until the exit status is collected. Spawning
 * resolves the command in the parent, passes the fork to one long-lived thread, and reads a pipe
 * to learn whether exec worked. A positive pid_ means a child still to be reaped; both waiting
 * calls reset it to -1 on success, and destruction or move assignment kills and reaps a child
 * still held. pid_ has no lock, so calls on one object must not overlap.
 */
#include "polish_engine/platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

namespace murmex::platform {

namespace {

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

bool is_executable_file(const std::string& path) {
  // Directories usually carry execute bits too, so the regular-file test keeps a folder named like
  // the command from matching.
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// What execvp would run, resolved before fork so the child only calls
// async-signal-safe functions.
std::expected<std::string, int> resolve(const std::string& command) {
  if (command.empty()) return std::unexpected(ENOENT);
  // A path with a slash is not checked here; if it cannot run, exec's errno comes back through the
  // pipe.
  if (command.find('/') != std::string::npos) return command;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty PATH entry means the current directory: "/usr/bin::/bin" tries /usr/bin/x, ./x,
    // then /bin/x.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + command;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::unexpected(ENOENT);
}

// The kernel's parent-death signal follows the thread that forked, not the
// process: children are forked from one thread that lives as long as murmex.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* s = new Spawner();  // never destroyed: its thread runs to exit
    return *s;
  }
  // Blocks until f has run on the spawner thread, which is why the queued job may refer to the
  // local task. Calling it from that thread would wait forever.
  template <typename F>
  auto run(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.emplace_back([&task] { task(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mutex_);
          cv_.wait(lock, [this] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

std::expected<pid_t, std::string> fork_exec(const std::string& path, const std::vector<std::string>& argv_text) {
  std::vector<char*> argv;
  for (const auto& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int report[2];
  // Close-on-exec makes the pipe the exec signal: success closes the write end and the parent
  // reads 0 bytes, failure sends errno.
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(os_error(err));
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent died before the line above
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      // If a standard stream was closed, open may itself return 0, 1 or 2, which must then stay
      // open.
      if (null_fd > 2) ::close(null_fd);
    }
    // A blocked signal mask and an ignored SIGPIPE would both survive exec, so they are reset.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(path.c_str(), argv.data());
    int err = errno;
    [[maybe_unused]] auto written = ::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t n;
  // The read can reach end of file because the parent closed its own write end first.
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    int status;
    // The failed child is reaped here, since no ChildProcess will own it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(os_error(err));
  }
  return pid;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // SIGKILL is 9, so a killed child gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::spawn(const std::string& command,
                                                             const std::vector<std::string>& args) {
  auto path = resolve(command);
  if (!path) return std::unexpected(os_error(path.error()));
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(command);
  argv.insert(argv.end(), args.begin(), args.end());
  auto pid = Spawner::instance().run([&] { return fork_exec(*path, argv); });
  if (!pid) return std::unexpected(pid.error());
  return ChildProcess(*pid);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) {
      (void)kill();
      (void)wait();
    }
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    (void)kill();
    (void)wait();
  }
}

std::expected<std::optional<int>, std::string> ChildProcess::try_wait() {
  if (pid_ <= 0) return std::unexpected(std::string("no child process"));
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return std::optional<int>{};
  if (r < 0) return std::unexpected(os_error(errno));
  pid_ = -1;
  return std::optional<int>(decode_status(status));
}

std::expected<void, std::string> ChildProcess::kill() {
  // ::kill with 0 or -1 would signal the process group or everything we may signal, so this guard
  // must come first.
  if (pid_ <= 0) return std::unexpected(std::string("no child process"));
  if (::kill(pid_, SIGKILL) != 0) return std::unexpected(os_error(errno));
  return {};
}

std::expected<int, std::string> ChildProcess::wait() {
  if (pid_ <= 0) return std::unexpected(std::string("no child process"));
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  if (r < 0) return std::unexpected(os_error(errno));
  // The kernel may reuse a reaped pid, so it is forgotten before a later kill could hit a
  // stranger.
  pid_ = -1;
  return decode_status(status);
}

}  // namespace murmex::platform
