#include "support/small_disk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "support/child_process.h"

namespace murmex::test {

namespace {

// Set in the child that runs a test inside its own namespace.
constexpr const char* kInNamespace = "MURMEX_SMALL_DISK_NAMESPACE";

bool write_all(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

}  // namespace

SmallDisk::SmallDisk(size_t bytes) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
    mounted_ = true;
    return;
  }
  const int error = errno;
  why_ = std::string("cannot mount a small tmpfs here (") + std::strerror(error) + ")";
  needs_namespace_ = error == EPERM && !std::getenv(kInNamespace);
}

std::string SmallDisk::rerun_in_own_namespace(std::chrono::seconds bound) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!info) return "no test is running";
  // Everything the child needs is made before fork: this process runs
  // threads (WebKit's among them), so the child makes system calls only.
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  const std::string uid_map = "0 " + std::to_string(::geteuid()) + " 1\n";
  const std::string gid_map = "0 " + std::to_string(::getegid()) + " 1\n";
  std::string self = "/proc/self/exe";
  std::vector<char*> argv{self.data(), const_cast<char*>(filter.c_str()), nullptr};
  std::vector<std::string> env_strings{std::string(kInNamespace) + "=1"};
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with(kInNamespace)) env_strings.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  char output_path[] = "/tmp/murmex-small-disk-XXXXXX";
  const int out = ::mkstemp(output_path);
  if (out < 0) return std::string("cannot create the child's output file: ") + std::strerror(errno);
  ::unlink(output_path);

  const pid_t pid = ::fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
    // The child of a threaded process has one thread: it may enter a user
    // namespace, as root there, and exec keeps that.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      const char msg[] = "cannot enter a user namespace of its own: unprivileged user namespaces are off\n";
      (void)!::write(2, msg, sizeof msg - 1);
      ::_exit(120);
    }
    if (!write_all("/proc/self/setgroups", "deny") || !write_all("/proc/self/uid_map", uid_map) ||
        !write_all("/proc/self/gid_map", gid_map) || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(121);
    ::execve("/proc/self/exe", argv.data(), envp.data());
    ::_exit(122);
  }
  const auto status = wait_child(pid, bound);
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = ::pread(out, buffer, sizeof buffer, static_cast<off_t>(output.size()))) > 0;)
    output.append(buffer, static_cast<size_t>(n));
  ::close(out);
  if (!status) return "the test in its own namespace did not end within " + std::to_string(bound.count()) +
                      " s:\n" + output;
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) {
    // A filter that matched nothing passes too.
    if (output.find("[  PASSED  ] 1 test") != std::string::npos) return {};
    return "the test did not run in its own namespace:\n" + output;
  }
  return "the test in its own namespace failed:\n" + output;
}

SmallDisk::~SmallDisk() {
  if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

void SmallDisk::fill() {
  // Never the real disk: a test body that runs on after its rerun in a child
  // would fill the machine's.
  if (!mounted_) {
    ADD_FAILURE() << "fill() on a small disk that is not mounted";
    return;
  }
  int fd = ::open((dir_.path() / ".filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::vector<char> block(64 * 1024, 'f');
  for (size_t size = block.size(); size > 0;) {
    ssize_t n = ::write(fd, block.data(), size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) size /= 2;  // the last few pages
  }
  ::close(fd);
}

void SmallDisk::free() { ::unlink((dir_.path() / ".filler").c_str()); }

}  // namespace murmex::test
