// The real program under the test display: start-up records, the main page on
// screen, the hidden pill, closing the main window, and a second launch.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <cerrno>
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
#include <sys/prctl.h>
#include <sys/wait.h>

#include "correction_learning/platform/accessibility_switch.h"
#include "support/child_process.h"
#include "support/desktop_launch.h"
#include "support/session.h"
#include "support/temp_dir.h"

namespace murmex::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program's environment with every folder of its own inside `home`.
std::vector<std::string> program_env(const TempDir& home) {
  std::vector<std::string> env = scratch_program_env(home.path());
  env.push_back("MURMEX_UI_DIR=");
  return env;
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

std::optional<XWin> find(X& x, pid_t pid, const std::string& role) {
  for (const auto& w : x.windows_of(pid))
    if (w.role == role) return w;
  return std::nullopt;
}

TEST(DesktopProgram, StartsShowsItsPageKeepsRunningAndHandsOverASecondLaunch) {
  MURMEX_NEEDS(std::getenv("DISPLAY"), "needs an X display (run under xvfb-run)");
  X x;
  ASSERT_NE(x.d(), nullptr);
  TempDir home;
  pid_t wm = -1;
  if (!x.window_manager_running()) {
    wm = spawn({"openbox", "--sm-disable"}, {"HOME=" + home.path().string()}, home / "openbox.txt");
    ASSERT_TRUE(wait_for([&] { return x.window_manager_running(); }, 10s))
        << "openbox did not start: " << read_file(home / "openbox.txt");
  }

  std::vector<std::string> env = program_env(home);
  env.push_back("MURMEX_DEVTOOLS=1");  // the pages' console reaches the program's output
  const std::string program = std::string(MURMEX_BIN_DIR) + "/murmex";
  const fs::path logs = home / "state/murmex/logs";

  pid_t first = spawn({program}, env, home / "first.txt");
  ASSERT_GT(first, 0);
  auto cleanup = [&] {
    (void)stop_child(first);
    if (wm > 0) (void)stop_child(wm);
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
  EXPECT_EQ(exit_code_within(second, 30s), 0) << read_file(home / "second.txt");
  EXPECT_TRUE(wait_for([&] { return log_has("main_window_shown reason=single_instance"); }, 10s));
  EXPECT_TRUE(wait_for([&] { auto m = find(x, first, "main"); return m && m->viewable; }, 10s));
  EXPECT_FALSE(reap(first).has_value());

  cleanup();
}

// Stand-ins of this process left in dir.
std::vector<std::string> stand_ins_of(pid_t pid, const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("murmex-") && name.find("-" + std::to_string(pid) + "-") != std::string::npos)
      out.push_back(e.path().string());
  }
  return out;
}

// Makes this process the reaper of its children's orphans while it lives, so
// that what a program left running (WebKit's helpers) can be waited for.
class OrphanReaper {
 public:
  OrphanReaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~OrphanReaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  // Whether every child and adopted orphan has ended within bound.
  bool all_ended_within(std::chrono::milliseconds bound) {
    return wait_for(
        [] {
          pid_t r;
          while ((r = waitpid(-1, nullptr, WNOHANG)) > 0) {
          }
          return r < 0 && errno == ECHILD;
        },
        bound);
  }
};

// A file where the home, data, config, cache or run-time folder belongs used
// to end the program (SIGTRAP from the web view's sandbox, or a panic in the
// single-instance lock): it now names the folder, opens its window with a
// private stand-in for the run, and removes the stand-in when it quits, also
// once WebKit's helpers have ended after it.
TEST(DesktopProgram, AFileWhereAFolderBelongsIsToldAndTheWindowStillOpens) {
  MURMEX_NEEDS(std::getenv("DISPLAY"), "needs an X display (run under xvfb-run)");
  X x;
  ASSERT_NE(x.d(), nullptr);
  OrphanReaper reaper;
  struct Case {
    const char* var;
    const char* file;   // under the scratch home
    const char* named;  // the folder the message names
  };
  const Case cases[] = {
      {"XDG_CACHE_HOME", "cache", "cache/murmex"}, {"XDG_DATA_HOME", "data", "data/murmex"},
      {"XDG_CONFIG_HOME", "config", "config"},     {"HOME", "home-file", "home-file"},
      {"XDG_RUNTIME_DIR", "run", "run/murmex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var);
    TempDir home;
    std::vector<std::string> env = program_env(home);
    // The single-instance folder without a run-time folder: this test's own.
    fs::create_directories(home / "tmp");
    env.push_back("TMPDIR=" + (home / "tmp").string());
    fs::remove_all(home / c.file);
    write_file(home / c.file, "a file where a folder belongs");
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(std::string(c.var) + "="); });
    env.push_back(std::string(c.var) + "=" + (home / c.file).string());
    const pid_t pid = spawn({std::string(MURMEX_BIN_DIR) + "/murmex"}, env, home / "out.txt");
    ASSERT_GT(pid, 0);
    std::optional<int> ended;
    const bool shown = wait_for(
        [&] {
          ended = reap(pid);
          auto main = find(x, pid, "main");
          return ended || (main && main->viewable);
        },
        60s);
    // The web process's sandbox fails a moment after the window shows.
    if (!ended) (void)wait_for([&] { return (ended = reap(pid)).has_value(); }, 3s);
    if (!ended) {
      kill(pid, SIGTERM);
      EXPECT_EQ(exit_code_within(pid, 10s), 0);
    }
    const std::string out = read_file(home / "out.txt");
    EXPECT_FALSE(ended) << "ended with status " << *ended << ":\n" << out;
    EXPECT_TRUE(shown) << out;
    EXPECT_NE(out.find("murmex: cannot use the folder \"" + (home / c.named).string() + "\": Not a directory"),
              std::string::npos)
        << out;
    EXPECT_EQ(read_file(home / c.file), "a file where a folder belongs");
    // The run-time folder has no stand-in: the lock goes to the temp folder.
    EXPECT_EQ(out.find(" stands in for it until murmex quits") != std::string::npos,
              std::string_view(c.var) != "XDG_RUNTIME_DIR")
        << out;
    EXPECT_TRUE(reaper.all_ended_within(30s));
    EXPECT_EQ(stand_ins_of(pid, "/tmp"), std::vector<std::string>{});
    EXPECT_EQ(stand_ins_of(pid, home / "run"), std::vector<std::string>{});
  }
}

// With neither a usable data folder (or home) nor a run-time folder, the
// single-instance lock could only go to a stand-in of each copy's own: a
// second launch still hands over to the first and ends.
TEST(DesktopProgram, OneCopyRunsWhenTheDataAndRunTimeFoldersAreUnusable) {
  MURMEX_NEEDS(std::getenv("DISPLAY"), "needs an X display (run under xvfb-run)");
  X x;
  ASSERT_NE(x.d(), nullptr);
  TempDir home;
  std::vector<std::string> env = program_env(home);
  fs::create_directories(home / "tmp");
  env.push_back("TMPDIR=" + (home / "tmp").string());
  for (const char* var : {"XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
    const fs::path file = home / (std::string(var) + "-file");
    write_file(file, "a file where a folder belongs");
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(std::string(var) + "="); });
    env.push_back(std::string(var) + "=" + file.string());
  }
  const std::string program = std::string(MURMEX_BIN_DIR) + "/murmex";
  const fs::path logs = home / "state/murmex/logs";
  auto log_has = [&](const std::string& text) { return read_logs(logs).find(text) != std::string::npos; };
  const pid_t first = spawn({program}, env, home / "first.txt");
  ASSERT_GT(first, 0);
  const bool shown = wait_for(
      [&] {
        auto main = find(x, first, "main");
        return reap(first) || (main && main->viewable);
      },
      60s);
  ASSERT_TRUE(shown && log_has("setup_completed")) << read_file(home / "first.txt");

  const pid_t second = spawn({program}, env, home / "second.txt");
  ASSERT_GT(second, 0);
  const int code = exit_code_within(second, 30s);
  EXPECT_EQ(code, 0) << "the second copy ran on:\n" << read_file(home / "second.txt");
  EXPECT_TRUE(wait_for([&] { return log_has("main_window_shown reason=single_instance"); }, 10s))
      << read_logs(logs);
  EXPECT_FALSE(reap(first).has_value()) << read_file(home / "first.txt");
  (void)stop_child(first);
}

// Starts the program with `changes` over the usual environment (a change
// replaces a variable of the same name; backtraces asked for, so that a
// panic would show), expects it to end with 1 within 30 s and returns what
// it printed.
std::string failed_start(const TempDir& home, const std::vector<std::string>& changes) {
  std::vector<std::string> env = program_env(home);
  auto name_of = [](const std::string& e) { return e.substr(0, e.find('=') + 1); };
  std::vector<std::string> all = changes;
  all.push_back("MURMEX_BACKTRACE=1");
  std::erase_if(env, [&](const std::string& e) {
    return std::ranges::any_of(all, [&](const std::string& c) { return name_of(c) == name_of(e); });
  });
  env.insert(env.end(), all.begin(), all.end());
  const pid_t pid = spawn({std::string(MURMEX_BIN_DIR) + "/murmex"}, env, home / "out.txt");
  EXPECT_GT(pid, 0);
  if (pid <= 0) return "";
  std::optional<int> status;
  EXPECT_TRUE(wait_for([&] { return (status = reap(pid)).has_value(); }, 30s)) << "it did not end";
  if (!status) (void)stop_child(pid);
  EXPECT_EQ(status, 1);
  return read_file(home / "out.txt");
}

// Without an X11 display (over SSH, in a Wayland-only session) the program
// says in one line what is missing and how to give it, and ends with an
// error: no panic, no backtrace.
TEST(DesktopProgram, WithoutADisplayOneLineSaysWhatIsMissing) {
  struct Case {
    const char* what;
    std::vector<std::string> env;
    const char* says;
  };
  const Case cases[] = {
      {"no display", {"DISPLAY=", "WAYLAND_DISPLAY="}, "murmex: no X11 display (DISPLAY is not set). "},
      {"Wayland only", {"DISPLAY=", "WAYLAND_DISPLAY=wayland-0"}, "Wayland is not supported"},
      {"a display that is not there", {"DISPLAY=:4711", "WAYLAND_DISPLAY="}, "murmex: cannot open the X11 display :4711"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home;
    const std::string out = failed_start(home, c.env);
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_TRUE(out.ends_with("\n")) << out;
  }
}

// A start that the machine's state stops (here the single-instance lock's
// folder is a file) is told in one line with what is wrong; no panic, no
// backtrace.
TEST(DesktopProgram, AnUnusableInstanceFolderIsToldInOneLine) {
  MURMEX_NEEDS(std::getenv("DISPLAY"), "needs an X display (run under xvfb-run)");
  TempDir home;
  // No run-time folder: the lock goes to the temp folder, where a file has
  // taken the lock folder's name.
  const fs::path lock_dir = home / "tmp" / ("murmex-" + std::to_string(::getuid()));
  fs::create_directories(home / "tmp");
  write_file(lock_dir, "not a folder");
  const std::string out = failed_start(home, {"TMPDIR=" + (home / "tmp").string(), "XDG_RUNTIME_DIR="});
  EXPECT_TRUE(out.starts_with("murmex: cannot start: ")) << out;
  EXPECT_NE(out.find("the instance folder is not a folder: " + lock_dir.string()), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

// Logging out sends SIGTERM: the program ends through its normal quit and
// gives the desktop's accessibility switch back as it found it.
TEST(DesktopProgram, SigtermEndsThroughTheQuitAndGivesTheAccessibilitySwitchBack) {
  MURMEX_NEEDS(std::getenv("DISPLAY"), "needs an X display (run under xvfb-run)");
  auto sw = make_session_accessibility_switch();
  auto was = sw->is_enabled();
  MURMEX_NEEDS(was.has_value(), "no accessibility bus: " << (was ? "" : was.error()));
  ASSERT_TRUE(sw->set_enabled(false));
  TempDir home;
  const std::vector<std::string> env = program_env(home);
  const fs::path logs = home / "state/murmex/logs";
  const fs::path marker = home / "data/murmex/correction-learning/accessibility-enabled";
  auto log_has = [&](const std::string& text) { return read_logs(logs).find(text) != std::string::npos; };
  pid_t pid = spawn({std::string(MURMEX_BIN_DIR) + "/murmex"}, env, home / "out.txt");
  ASSERT_GT(pid, 0);
  const bool held = wait_for([&] { return log_has("accessibility_enabled_for_correction_learning"); }, 60s);
  EXPECT_TRUE(held) << read_file(home / "out.txt") << read_logs(logs);
  EXPECT_TRUE(fs::exists(marker));

  kill(pid, SIGTERM);
  EXPECT_EQ(exit_code_within(pid, 10s), 0) << "not ended through its quit: " << read_file(home / "out.txt");
  if (held) {
    EXPECT_EQ(sw->is_enabled().value_or(true), false);
    EXPECT_FALSE(fs::exists(marker));
  }
  (void)sw->set_enabled(*was);
}

}  // namespace
}  // namespace murmex::test
