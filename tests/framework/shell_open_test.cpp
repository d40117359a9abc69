#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/plugins.h"
#include "support/session.h"
#include "support/temp_dir.h"
#include "gui_app.h"

namespace murmex::fw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in xdg-open first on PATH; its body is the case under test.
class ShellOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    fs::create_directories(dir_.path() / "bin");
    setenv("PATH", ((dir_.path() / "bin").string() + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }
  void fake_opener(const std::string& name, const std::string& body) {
    fs::path p = dir_.path() / "bin" / name;
    test::write_file(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
  }
  test::TempDir dir_;
  std::string saved_path_;
};

TEST_F(ShellOpenTest, OutcomeFollowsTheOpenersExitWithinTheBound) {
  struct Case {
    const char* what;
    std::string body;
    std::string error;  // "" = opened
  };
  const std::vector<Case> cases = {
      {"no handler", "echo 'no method available' >&2; exit 3", "Could not open the link: no program to open it with"},
      {"other failure", "exit 4", "Could not open the link: the program that opens it failed (exit status 4)"},
      {"killed", "kill -9 $$", "Could not open the link: the program that opens it stopped unexpectedly"},
      {"opened", "exit 0", ""},
      // Far more than a pipe holds on stderr, then a failure: still seen.
      {"chatty", "head -c 1000000 /dev/zero >&2; exit 5",
       "Could not open the link: the program that opens it failed (exit status 5)"},
      // A browser run in the foreground: counted as opened after the bound.
      {"still running", "exec sleep 10", ""},
      // Exits at once but leaves a child holding stderr: no wait for that child.
      {"detached child", "sleep 10 & exit 0", ""},
  };
  for (const auto& c : cases) {
    fake_opener("xdg-open", c.body);
    auto start = std::chrono::steady_clock::now();
    auto r = ShellPlugin::open("https://example.invalid/page?secret=1", std::nullopt, 500ms);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 2s) << c.what;
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
}

TEST_F(ShellOpenTest, QuickFailureAnswersWithoutWaitingForTheBound) {
  fake_opener("xdg-open", "exit 3");
  auto start = std::chrono::steady_clock::now();
  auto r = ShellPlugin::open("/tmp", std::nullopt, 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Could not open the folder: no program to open it with");
}

TEST_F(ShellOpenTest, ChosenBrowserAndMissingOpener) {
  // A browser that refuses to start (as Chromium does as root without a sandbox).
  fake_opener("chromium", "echo 'Running as root without --no-sandbox is not supported' >&2; exit 1");
  auto r = ShellPlugin::open("https://example.invalid/", std::string("chromium"), 2s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Could not open the link: the program that opens it failed (exit status 1)");

  setenv("PATH", (dir_.path() / "empty").c_str(), 1);
  r = ShellPlugin::open("https://example.invalid/", std::nullopt, 2s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Could not open the link: no program to open it with");
}

TEST_F(ShellOpenTest, ALongRunningOpenerIsReapedWhenItEnds) {
  fs::path pid_file = dir_.path() / "pid";
  fake_opener("xdg-open", "echo $$ > '" + pid_file.string() + "'; exec sleep 1");
  ASSERT_TRUE(ShellPlugin::open("https://example.invalid/", std::nullopt, 200ms).has_value());
  const std::string pid = test::read_file(pid_file).substr(0, test::read_file(pid_file).find('\n'));
  // Gone entirely (not a zombie) once it has ended.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (fs::exists("/proc/" + pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists("/proc/" + pid));
}

// Through a real page: the answer comes back when the opener fails, and the
// main loop keeps serving the page while the opener runs.
TEST_F(ShellOpenTest, APageGetsTheReasonWithoutTheWindowFreezing) {
  MURMEX_NEEDS(std::getenv("DISPLAY"), "needs an X display (run under xvfb-run)");
  auto* app = test::gui_app();
  ASSERT_NE(app, nullptr);
  auto main = app->get_window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(app->iterate_until([&] { return main->page_loaded(); }, 60s));
  fake_opener("xdg-open", "sleep 1; exit 3");
  // The main loop only runs inside run_js here, so a blocked loop shows up
  // as one slow call.
  auto timed_js = [&](const std::string& body) {
    auto start = std::chrono::steady_clock::now();
    auto r = test::run_js(*main, body);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "the main loop waited for the opener";
    return r;
  };
  timed_js("window.__opened = null; window.__MURMEX__.invoke('plugin:shell|open', {path: 'https://example.invalid/'})"
           ".then(() => 'opened', (e) => String(e)).then((r) => { window.__opened = r; }); return 1;");
  auto deadline = std::chrono::steady_clock::now() + 10s;
  Json answer;
  while ((answer = timed_js("return window.__opened;")).is_null() && std::chrono::steady_clock::now() < deadline) {
  }
  EXPECT_EQ(answer, "Could not open the link: no program to open it with");
}

}  // namespace
}  // namespace murmex::fw
