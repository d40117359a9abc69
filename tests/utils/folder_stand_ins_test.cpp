#include "utils/folder_stand_ins.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.h"
#include "utils/startup_notices.h"

namespace murmex {
namespace {
namespace fs = std::filesystem;

// A process that has ended and been reaped: its pid names no process.
pid_t gone_pid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// A child that runs until it is killed, under a name that is not murmex.
struct Child {
  explicit Child(const std::function<void(int)>& first = [](int) {}) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid = fork();
    if (pid == 0) {
      close(fds[0]);
      prctl(PR_SET_NAME, "sleep");
      first(fds[1]);
      close(fds[1]);
      for (;;) pause();
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) said.append(buf, static_cast<size_t>(n));
    close(fds[0]);
  }
  ~Child() { stop(); }
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  pid_t pid;
  std::string said;  // what `first` wrote before the child went to sleep
};

// A folder laid out as a stand-in: private, with a marker no one locks.
void make_marked(const fs::path& dir) {
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all);
  test::write_file(dir / ".murmex-stand-in", "murmex 1\n");
}

// Only what murmex made and no process uses is swept; a pid in the name
// proves nothing (a live process of another name, a reused pid).
TEST(FolderStandIns, OnlyStandInsWeMadeThatNoOneUsesAreSwept) {
  test::TempDir base, outside, scratch;
  test::write_file(outside / "keep.txt", "x");
  test::write_file(scratch / "data", "a file where the data folder belongs");
  // A murmex under another name (started through a link) using its stand-in.
  Child live([&](int out) {
    // The child's own environment: nothing to put back.
    setenv("HOME", scratch.path().c_str(), 1);
    for (const char* var : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) unsetenv(var);
    setenv("XDG_RUNTIME_DIR", base.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
    stand_ins::reset_for_tests();
    stand_ins::replace_unusable_folders();
    const std::string made = std::getenv("XDG_DATA_HOME");
    (void)!write(out, made.data(), made.size());
  });
  const fs::path live_stand_in = live.said;
  ASSERT_EQ(live_stand_in.parent_path(), base.path()) << live.said;
  test::write_file(live_stand_in / "in-use", "x");

  Child sleeper;
  const std::string dead = std::to_string(gone_pid());
  const std::string stale = "murmex-cache-" + dead + "-a1B2c3";
  make_marked(base / stale);
  fs::create_directories(base / stale / "webview");
  test::write_file(base / stale / "webview/blob", "cached");
  make_marked(base / ("murmex-home-" + std::to_string(sleeper.pid) + "-zz99zz"));

  const std::vector<std::string> kept_dirs = {
      "murmex-data-" + std::to_string(sleeper.pid) + "-a1B2c3",  // a live sleep's pid, no marker
      "murmex-data-" + dead + "-b1B2c3",                         // no marker
      "murmex-cache-" + dead + "-c1B2c3",                        // marker is a link
      "murmex-cache-" + dead + "-d1B2c3",                        // marker of another user's
      "murmex-cache-" + dead + "-e1B2c3",                        // folder of another user's
      "murmex-cache-" + dead + "-f1B2c3",                        // folder not private
      "murmex-cache-notes",                                      // not our naming
      "murmex-cache-" + dead + "-a1B2c3d",
      "murmex-tray-" + dead + "-a1B2c3",
      "other-cache-" + dead + "-a1B2c3",
  };
  for (const auto& name : kept_dirs) make_marked(base / name);
  fs::remove(base / kept_dirs[0] / ".murmex-stand-in");
  fs::remove(base / kept_dirs[1] / ".murmex-stand-in");
  fs::remove(base / kept_dirs[2] / ".murmex-stand-in");
  fs::create_symlink(outside / "keep.txt", base / kept_dirs[2] / ".murmex-stand-in");
  ASSERT_EQ(chown((base / kept_dirs[3] / ".murmex-stand-in").c_str(), 12345, 12345) == 0, getuid() == 0);
  ASSERT_EQ(chown((base / kept_dirs[4]).c_str(), 12345, 12345) == 0, getuid() == 0);
  fs::permissions(base / kept_dirs[5], fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  test::write_file(base / ("murmex-data-" + dead + "-qqqqqq"), "a file, not a folder");
  fs::create_directory_symlink(outside.path(), base / ("murmex-config-" + dead + "-llllll"));
  test::write_file(outside / ".murmex-stand-in", "murmex 1\n");

  EXPECT_EQ(stand_ins::remove_stale(base.path()), 2u);
  EXPECT_FALSE(fs::exists(base / stale));
  EXPECT_FALSE(fs::exists(base / ("murmex-home-" + std::to_string(sleeper.pid) + "-zz99zz")));
  EXPECT_EQ(test::read_file(live_stand_in / "in-use"), "x");
  for (const auto& name : kept_dirs) EXPECT_TRUE(fs::is_directory(base / name)) << name;
  EXPECT_TRUE(fs::is_regular_file(base / ("murmex-data-" + dead + "-qqqqqq")));
  EXPECT_TRUE(fs::is_symlink(base / ("murmex-config-" + dead + "-llllll")));
  EXPECT_EQ(test::read_file(outside / "keep.txt"), "x");

  // Once its murmex has ended (without quitting), its stand-in goes.
  live.stop();
  EXPECT_EQ(stand_ins::remove_stale(base.path()), 1u);
  EXPECT_FALSE(fs::exists(live_stand_in));
}

class EnvSnapshot {
 public:
  explicit EnvSnapshot(std::initializer_list<const char*> vars) {
    for (const char* v : vars) {
      const char* value = std::getenv(v);
      saved_[v] = value ? std::optional<std::string>(value) : std::nullopt;
    }
  }
  ~EnvSnapshot() {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Every folder a file: each gets a private stand-in (the run-time folder is
// dropped), the user hears of each one, and the stand-ins go at quit.
TEST(FolderStandIns, EveryUnusableFolderIsReplacedToldAndRemovedAtQuit) {
  EnvSnapshot env({"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"});
  test::TempDir dir;
  const std::map<std::string, fs::path> files = {{"HOME", dir / "home"},
                                                 {"XDG_DATA_HOME", dir / "data"},
                                                 {"XDG_CONFIG_HOME", dir / "config"},
                                                 {"XDG_CACHE_HOME", dir / "cache"},
                                                 {"XDG_RUNTIME_DIR", dir / "run"}};
  for (const auto& [var, path] : files) {
    test::write_file(path, var);
    setenv(var.c_str(), path.c_str(), 1);
  }
  startup_notices::clear_for_tests();
  stand_ins::reset_for_tests();

  stand_ins::replace_unusable_folders();

  EXPECT_EQ(std::getenv("XDG_RUNTIME_DIR"), nullptr);
  std::vector<fs::path> stand_ins;
  for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    const char* now = std::getenv(var);
    ASSERT_NE(now, nullptr) << var;
    const fs::path p = now;
    EXPECT_EQ(p.parent_path(), "/tmp") << var;
    EXPECT_TRUE(p.filename().string().starts_with("murmex-")) << p;
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
    stand_ins.push_back(p);
  }
  for (const auto& [var, path] : files) {
    EXPECT_EQ(stand_ins::user_value(var), std::optional<std::string_view>(path.string())) << var;
    EXPECT_EQ(test::read_file(path), var);
  }
  // The window names the stand-in beside the folder it stands in for.
  const std::vector<startup_notices::Notice> told = {
      {"folder_unusable", (dir / "home").string(), "Not a directory", stand_ins[0].string()},
      {"folder_unusable", (dir / "run/murmex").string(), "Not a directory", ""},
      {"folder_unusable", (dir / "data/murmex").string(), "Not a directory", stand_ins[1].string()},
      {"folder_unusable", (dir / "config").string(), "Not a directory", stand_ins[2].string()},
      {"folder_unusable", (dir / "cache/murmex").string(), "Not a directory", stand_ins[3].string()},
  };
  EXPECT_EQ(startup_notices::all(), told);
  // Another start's sweep leaves them alone while this run uses them.
  (void)stand_ins::remove_stale("/tmp");
  for (const auto& p : stand_ins) EXPECT_TRUE(fs::is_directory(p)) << p;

  stand_ins::remove_ours();
  for (const auto& p : stand_ins) EXPECT_FALSE(fs::exists(p)) << p;
  startup_notices::clear_for_tests();
  stand_ins::reset_for_tests();
}

}  // namespace
}  // namespace murmex
