#include "utils/folder_stand_ins.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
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

// A child that calls itself murmex until it is killed.
struct LiveMurmex {
  LiveMurmex() {
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_NAME, "murmex");
      for (;;) pause();
    }
    while (!stand_ins::owner_alive(pid)) usleep(1000);
  }
  ~LiveMurmex() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  pid_t pid;
};

TEST(FolderStandIns, OnlyOurFoldersWhoseProcessIsGoneAreSwept) {
  test::TempDir base, outside;
  test::write_file(outside / "keep.txt", "x");
  LiveMurmex live;
  const std::string dead = std::to_string(gone_pid());
  const std::string stale = "murmex-cache-" + dead + "-a1B2c3";
  fs::create_directories(base / stale / "webview");
  test::write_file(base / stale / "webview/blob", "cached");
  fs::create_directory(base / ("murmex-home-" + dead + "-zz99zz"));
  const std::vector<std::string> kept_dirs = {
      "murmex-data-" + std::to_string(live.pid) + "-a1B2c3",  // its process still runs
      "murmex-cache-notes",                                  // not our naming
      "murmex-cache-" + dead + "-a1B2c3d",
      "murmex-tray-" + dead + "-a1B2c3",
      "other-cache-" + dead + "-a1B2c3",
  };
  for (const auto& name : kept_dirs) fs::create_directory(base / name);
  test::write_file(base / ("murmex-data-" + dead + "-qqqqqq"), "a file, not a folder");
  fs::create_directory_symlink(outside.path(), base / ("murmex-config-" + dead + "-llllll"));

  EXPECT_EQ(stand_ins::remove_stale(base.path()), 2u);
  EXPECT_FALSE(fs::exists(base / stale));
  EXPECT_FALSE(fs::exists(base / ("murmex-home-" + dead + "-zz99zz")));
  for (const auto& name : kept_dirs) EXPECT_TRUE(fs::is_directory(base / name)) << name;
  EXPECT_TRUE(fs::is_regular_file(base / ("murmex-data-" + dead + "-qqqqqq")));
  EXPECT_TRUE(fs::is_symlink(base / ("murmex-config-" + dead + "-llllll")));
  EXPECT_EQ(test::read_file(outside / "keep.txt"), "x");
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
  const std::vector<startup_notices::Notice> told = {
      {"folder_unusable", (dir / "home").string(), "Not a directory"},
      {"folder_unusable", (dir / "run/murmex").string(), "Not a directory"},
      {"folder_unusable", (dir / "data/murmex").string(), "Not a directory"},
      {"folder_unusable", (dir / "config").string(), "Not a directory"},
      {"folder_unusable", (dir / "cache/murmex").string(), "Not a directory"},
  };
  EXPECT_EQ(startup_notices::all(), told);

  stand_ins::remove_ours();
  for (const auto& p : stand_ins) EXPECT_FALSE(fs::exists(p)) << p;
  startup_notices::clear_for_tests();
  stand_ins::reset_for_tests();
}

}  // namespace
}  // namespace murmex
