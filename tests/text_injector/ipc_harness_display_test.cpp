// With a display, the murmex-ipc harness runs the program's GTK application,
// so its text and clipboard commands work as in the desktop program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "support/temp_dir.h"
#include "support/session.h"
#include "support/x_clipboard_peer.h"
#include "text_injector/display_session.h"

namespace murmex::text_injector {
namespace {

class Harness {
 public:
  explicit Harness(const std::filesystem::path& home) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      test::set_child_home(home.string());
      dup2(in[0], 0);
      dup2(out[1], 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      close(in[1]);
      close(out[0]);
      execl(MURMEX_BIN_DIR "/murmex-ipc", "murmex-ipc", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  ~Harness() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0 && !status_) {
      // End of input ends it; it must not linger.
      bool exited = test::gtk_app()->iterate_until([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 20s);
      if (!exited) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
      EXPECT_TRUE(exited) << "murmex-ipc did not end at the end of its input";
    }
    close(out_);
  }
  void signal(int sig) { kill(pid_, sig); }
  // The exit status once it has ended within `timeout` (128 + the signal
  // that ended it), turning the test's main loop meanwhile.
  std::optional<int> exit_status(std::chrono::milliseconds timeout) {
    test::gtk_app()->iterate_until(
        [&] {
          int status = 0;
          if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
          status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        timeout);
    return status_;
  }
  void send(const std::string& line) {
    std::string l = line + "\n";
    EXPECT_EQ(write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // The next answer line ({"ok"} or {"err"}), turning the test's main loop meanwhile.
  std::string answer() {
    std::string found;
    test::gtk_app()->iterate_until(
        [&] {
          char buf[4096];
          ssize_t n;
          while ((n = read(out_, buf, sizeof buf)) > 0) buffer_.append(buf, static_cast<size_t>(n));
          size_t pos;
          while ((pos = buffer_.find('\n')) != std::string::npos) {
            std::string line = buffer_.substr(0, pos);
            buffer_.erase(0, pos + 1);
            if (line.starts_with("{\"ok\"") || line.starts_with("{\"err\"")) {
              found = line;
              return true;
            }
          }
          return false;
        },
        30s);
    return found;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

TEST(IpcHarnessWithDisplay, CopiesToTheClipboardAndTypesIntoTheFocusedWindow) {
  MURMEX_NEEDS(test::has_display(), "no X display");
  ASSERT_TRUE(test::gtk_app());
  test::TempDir home;
  test::TestWindow window;
  ASSERT_TRUE(window.focus(window.entry()));
  Harness harness(home.path());

  harness.send(R"({"cmd": "copy_to_clipboard", "args": {"text": "from the harness"}})");
  EXPECT_EQ(harness.answer(), R"({"ok":null})");
  EXPECT_EQ(test::run_program({"xclip", "-selection", "clipboard", "-o"}).out, "from the harness");

  harness.send(R"({"cmd": "insert_text", "args": {"text": "typed by the harness"}})");
  EXPECT_EQ(harness.answer(), R"({"ok":null})");
  test::gtk_app()->iterate_until([&] { return window.entry_text() == "typed by the harness"; }, 10s);
  EXPECT_EQ(window.entry_text(), "typed by the harness");
}

// A clipboard manager that never answers holds neither a copy nor the quit,
// and each of the signals a session sends ends the harness through its
// normal quit, which hands the clipboard over (the manager is asked).
TEST(IpcHarnessWithDisplay, AClipboardManagerThatNeverAnswersHoldsNeitherACopyNorAQuitBySignal) {
  MURMEX_NEEDS(test::has_display(), "no X display");
  ASSERT_TRUE(test::gtk_app());
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    test::ClipboardPeer manager({"manager", "never"});
    ASSERT_TRUE(test::gtk_app()->iterate_until([&] { return manager.said("ready"); }, 10s)) << manager.output();
    test::TempDir home;
    Harness harness(home.path());
    harness.send(R"({"cmd": "copy_to_clipboard", "args": {"text": "copied before quitting"}})");
    EXPECT_EQ(harness.answer(), R"({"ok":null})");
    EXPECT_EQ(test::run_program({"xclip", "-selection", "clipboard", "-o"}).out, "copied before quitting");

    harness.signal(sig);
    auto status = harness.exit_status(2s);
    EXPECT_EQ(status, 0) << "not ended through its quit within 2 s";
    EXPECT_TRUE(manager.said("asked")) << "the clipboard was not offered to the manager";
    if (!status) harness.exit_status(30s);
  }
}

}  // namespace
}  // namespace murmex::text_injector
