// The IPC harness starts cleanly, every time, on a desktop with a window
// manager and an accessibility client: GTK opens its display while the
// program's own start-up threads open theirs and start the audio layer.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/session.h"

namespace murmex {
namespace {

namespace fs = std::filesystem;

// A running accessibility client, or the reason there is none.
class AtspiClient {
 public:
  // Forks the client with its standard output on a pipe and blocks until the first line arrives;
  // an exact "ready" line sets ready_. If exec fails, the child exits with 127, the pipe reaches
  // end of file, fgets gives null and ready_ stays false.
  AtspiClient() {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execl(MURMEX_BIN_DIR "/atspi-client", "atspi-client", static_cast<char*>(nullptr));
      _exit(127);
    }
    // The parent has to close its own write end: while it is open, a client that dies early gives
    // no end of file and fgets waits on.
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[32] = {};
    ready_ = f && std::fgets(line, sizeof line, f) && std::string(line) == "ready\n";
    if (f) std::fclose(f);
  }
  ~AtspiClient() {
    (void)test::stop_child(pid_);
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

struct Launch {
  pid_t pid = -1;
  fs::path out;
};

// One start of the harness in its own scratch home: a query, then the end
// of its input.
Launch launch(const fs::path& home) {
  fs::create_directories(home);
  Launch l;
  l.out = home / "out.jsonl";
  const fs::path in = home / "in.jsonl";
  test::write_file(in, "{\"cmd\":\"get_recording_state\"}\n");
  l.pid = fork();
  if (l.pid == 0) {
    test::set_child_home(home.string());
    // A pending alarm survives exec, so a harness that hangs gets SIGALRM after 60 s.
    alarm(60);
    int fd_in = open(in.c_str(), O_RDONLY);
    int fd_out = open(l.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = open("/dev/null", O_WRONLY);
    dup2(fd_in, 0);
    dup2(fd_out, 1);
    dup2(null, 2);
    execl(MURMEX_BIN_DIR "/murmex-ipc", "murmex-ipc", static_cast<char*>(nullptr));
    // Reached when exec fails. _exit skips the exit handlers and the stdio buffers copied from the
    // test process.
    _exit(127);
  }
  return l;
}

TEST(HarnessStart, TwoHundredStartsWithAWindowManagerAndAnAccessibilityClient) {
  const char* display = std::getenv("DISPLAY");
  MURMEX_NEEDS(display && *display, "no X display");
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  MURMEX_NEEDS(bus && *bus, "no D-Bus session (run inside dbus-run-session)");
  AtspiClient client;
  ASSERT_TRUE(client.ready()) << "the accessibility client could not start";

  test::TempDir dir;
  constexpr int kStarts = 200, kAtOnce = 8;
  std::vector<std::string> failures;
  // 200 starts in groups of 8 make 25 batches. The starts of a batch overlap, and its children are
  // waited for before the next batch begins.
  for (int first = 0; first < kStarts; first += kAtOnce) {
    std::vector<Launch> batch;
    // Directory names repeat modulo 8: start 13 uses run5, as start 5 did, and O_TRUNC empties the
    // earlier output.
    for (int i = first; i < first + kAtOnce && i < kStarts; ++i)
      batch.push_back(launch(dir.path() / ("run" + std::to_string(i % kAtOnce))));
    for (auto& l : batch) {
      const auto ended = test::wait_child(l.pid, std::chrono::seconds(60));
      const std::string out = test::read_file(l.out);
      if (!ended) {
        failures.push_back("still running after 60 s: " + out.substr(0, 200));
        continue;
      }
      const int status = *ended;
      // A start passes if it exited by itself with 0 and printed "ok"; a zero exit without an
      // answer is a failure too. Failures are gathered, so one bad start does not hide how many
      // others there were.
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.find("\"ok\"") == std::string::npos)
        failures.push_back(
            (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                 : "exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1)) +
            ": " + out.substr(0, 200));
    }
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kStarts
                                << " starts failed: " << ::testing::PrintToString(failures);
}

}  // namespace
}  // namespace murmex
