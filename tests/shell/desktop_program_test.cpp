// The real program under the test display: start-up records, the main page on
// screen, the hidden pill, closing the main window, and a second launch.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "support/desktop_launch.h"
#include "support/temp_dir.h"

namespace murmex::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Starts argv with this process's environment plus `env` (NAME=value pairs
// that replace any inherited value).
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out) {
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
std::optional<int> reap(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string read_logs(const fs::path& dir) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with("murmex.log")) all += read_file(e.path());
  return all;
}

struct XWin {
  Window id;
  std::string name;
  std::string role;  // WM_WINDOW_ROLE: the window's label
  bool viewable;
};

class X {
 public:
  X() : d_(XOpenDisplay(nullptr)) {
    // Other programs' windows come and go while the tree is walked.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~X() {
    if (d_) XCloseDisplay(d_);
  }
  Display* d() { return d_; }

  bool window_manager_running() { return test::window_manager_running(d_); }

  // Every window of the process, anywhere in the tree.
  std::vector<XWin> windows_of(pid_t pid) {
    std::vector<XWin> out;
    for (Window w : test::windows_of(d_, pid)) out.push_back(describe(w));
    return out;
  }

  void request_close(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, w, False, NoEventMask, &ev);
    XFlush(d_);
  }

 private:
  XWin describe(Window w) {
    XWin x{w, "", "", false};
    XTextProperty text{};
    if (XGetWMName(d_, w, &text) && text.value) x.name = reinterpret_cast<char*>(text.value);
    if (text.value) XFree(text.value);
    unsigned char* role = nullptr;
    Atom role_type;
    int role_format;
    unsigned long role_n, role_after;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, "WM_WINDOW_ROLE", False), 0, 64, False, XA_STRING, &role_type,
                           &role_format, &role_n, &role_after, &role) == Success &&
        role)
      x.role = std::string(reinterpret_cast<char*>(role), role_n);
    if (role) XFree(role);
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(d_, w, &attrs)) x.viewable = attrs.map_state == IsViewable;
    return x;
  }
  Display* d_;
};

// HOME and every XDG folder inside `home`; the embedded web UI.
std::vector<std::string> private_env(const TempDir& home) {
  return {
      "HOME=" + home.path().string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_STATE_HOME=" + (home / "state").string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_RUNTIME_DIR=" + (home / "run").string(),
      "MURMEX_BACKTRACE=0",
      "MURMEX_UI_DIR=",
  };
}

std::optional<XWin> find(X& x, pid_t pid, const std::string& role) {
  for (const auto& w : x.windows_of(pid))
    if (w.role == role) return w;
  return std::nullopt;
}

TEST(DesktopProgram, StartsShowsItsPageKeepsRunningAndHandsOverASecondLaunch) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  X x;
  ASSERT_NE(x.d(), nullptr);
  TempDir home;
  pid_t wm = -1;
  if (!x.window_manager_running()) {
    wm = spawn({"openbox", "--sm-disable"}, {"HOME=" + home.path().string()}, home / "openbox.txt");
    ASSERT_TRUE(wait_for([&] { return x.window_manager_running(); }, 10s))
        << "openbox did not start: " << read_file(home / "openbox.txt");
  }

  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  std::vector<std::string> env = private_env(home);
  env.push_back("MURMEX_DEVTOOLS=1");  // the pages' console reaches the program's output
  const std::string program = std::string(MURMEX_BIN_DIR) + "/murmex";
  const fs::path logs = home / "state/murmex/logs";

  pid_t first = spawn({program}, env, home / "first.txt");
  ASSERT_GT(first, 0);
  auto cleanup = [&] {
    kill(first, SIGTERM);
    waitpid(first, nullptr, 0);
    if (wm > 0) {
      kill(wm, SIGTERM);
      waitpid(wm, nullptr, 0);
    }
  };
  auto log_has = [&](const std::string& text) { return read_logs(logs).find(text) != std::string::npos; };

  // Start-up records.
  bool started = wait_for(
      [&] {
        return log_has("setup_completed") && (log_has("tray_created") || log_has("tray_creation_failed") ||
                                              log_has("tray_creation_skipped"));
      },
      60s);
  if (!started) {
    cleanup();
    FAIL() << "no start-up records; output:\n" << read_file(home / "first.txt") << "\nlog:\n" << read_logs(logs);
  }
  for (const char* record : {"app_paths_initialized", "app_state_initialized", "setup_completed"})
    EXPECT_TRUE(log_has(record)) << record;
  // The build made the web UI; the stand-in page would mean ui/ was not built.
  EXPECT_TRUE(log_has("web_ui_embedded kind=dist")) << read_logs(logs);

  // The main window is on screen and the pill exists, hidden.
  std::optional<XWin> main, pill;
  EXPECT_TRUE(wait_for(
      [&] {
        main = find(x, first, "main");
        pill = find(x, first, "pill");
        return main && main->viewable && pill;
      },
      30s));
  ASSERT_TRUE(main && pill) << read_logs(logs);
  EXPECT_TRUE(main->viewable);
  EXPECT_EQ(main->name, "murmex");
  EXPECT_FALSE(pill->viewable);
  EXPECT_EQ(pill->name, "Murmex Pill");

  // A first start shows the onboarding of the real web UI.
  EXPECT_TRUE(wait_for([&] { return read_file(home / "first.txt").find("onboarding_shown") != std::string::npos; }, 60s))
      << read_file(home / "first.txt");
  // A picture of the main window's page for a human to look at (a loaded
  // display paints the modal some seconds after it opened).
  std::this_thread::sleep_for(8s);
  const fs::path shot = fs::path(MURMEX_BIN_DIR).parent_path() / "shell-main-window.png";
  std::string import = "import -window root '" + shot.string() + "'";
  EXPECT_EQ(std::system(import.c_str()), 0);

  // Closing the main window hides it (or, with no tray to bring it back,
  // minimizes it); the program keeps running.
  x.request_close(main->id);
  EXPECT_TRUE(wait_for([&] { auto m = find(x, first, "main"); return m && !m->viewable; }, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(reap(first).has_value()) << "the program ended after its main window was closed";
  if (log_has("tray_creation_failed")) EXPECT_TRUE(log_has("main_window_minimized-no_tray"));

  // A second launch hands over to the first and ends; the first shows its window.
  pid_t second = spawn({program}, env, home / "second.txt");
  ASSERT_GT(second, 0);
  std::optional<int> second_status;
  EXPECT_TRUE(wait_for([&] { return (second_status = reap(second)).has_value(); }, 30s));
  if (!second_status) {
    kill(second, SIGKILL);
    waitpid(second, nullptr, 0);
  }
  EXPECT_EQ(second_status, 0) << read_file(home / "second.txt");
  EXPECT_TRUE(wait_for([&] { return log_has("main_window_shown reason=single_instance"); }, 10s));
  EXPECT_TRUE(wait_for([&] { auto m = find(x, first, "main"); return m && m->viewable; }, 10s));
  EXPECT_FALSE(reap(first).has_value());

  cleanup();
}

// A file where the cache folder belongs used to end the program with SIGTRAP
// (the web view's sandbox could not bind its folders): it now says so and
// opens its window with a private cache for the run.
TEST(DesktopProgram, ACacheRootThatIsAFileIsToldAndTheWindowStillOpens) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  X x;
  ASSERT_NE(x.d(), nullptr);
  TempDir home;
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  write_file(home / "cache", "a file where a folder belongs");
  const pid_t pid = spawn({std::string(MURMEX_BIN_DIR) + "/murmex"}, private_env(home), home / "out.txt");
  ASSERT_GT(pid, 0);
  std::optional<int> ended;
  const bool shown = wait_for(
      [&] {
        ended = reap(pid);
        auto main = find(x, pid, "main");
        return ended || (main && main->viewable);
      },
      60s);
  if (!ended) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  const std::string out = read_file(home / "out.txt");
  EXPECT_FALSE(ended) << "ended with status " << *ended << ":\n" << out;
  EXPECT_TRUE(shown) << out;
  EXPECT_NE(out.find("murmex: cannot use the folder \"" + (home / "cache" / "murmex").string() + "\""),
            std::string::npos)
      << out;
  EXPECT_EQ(read_file(home / "cache"), "a file where a folder belongs");
}

TEST(DesktopProgram, AWaylandOnlySessionIsToldOnceAndStopsCleanly) {
  TempDir home;
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  std::vector<std::string> env = {"HOME=" + home.path().string(),
                                  "XDG_DATA_HOME=" + (home / "data").string(),
                                  "XDG_STATE_HOME=" + (home / "state").string(),
                                  "XDG_CACHE_HOME=" + (home / "cache").string(),
                                  "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                  "WAYLAND_DISPLAY=wayland-0",
                                  "DISPLAY=",
                                  "MURMEX_BACKTRACE=0"};
  pid_t pid = spawn({std::string(MURMEX_BIN_DIR) + "/murmex"}, env, home / "out.txt");
  ASSERT_GT(pid, 0);
  std::optional<int> status;
  ASSERT_TRUE(wait_for([&] { return (status = reap(pid)).has_value(); }, 30s));
  EXPECT_EQ(status, 101);
  std::string out = read_file(home / "out.txt");
  size_t first = out.find("Wayland is not supported");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find("Wayland is not supported", first + 1), std::string::npos) << out;
  EXPECT_NE(out.find("PANIC at "), std::string::npos) << out;
}

}  // namespace
}  // namespace murmex::test
