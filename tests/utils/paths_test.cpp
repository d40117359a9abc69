#include "utils/paths.h"

#include <gtest/gtest.h>

#include "logging/log.h"
#include "support/temp_dir.h"

namespace murmex {
namespace {
namespace fs = std::filesystem;

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override { AppPaths::reset_for_tests(); }
  void TearDown() override { AppPaths::reset_for_tests(); }
  test::TempDir home;
  test::ScopedHome scoped{home.path()};
};

TEST_F(PathsTest, FallbacksBeforeInit) {
  EXPECT_EQ(AppPaths::data_dir(), home / ".local/share/murmex");
  EXPECT_EQ(AppPaths::cache_dir(), home / ".cache/murmex");
  EXPECT_EQ(AppPaths::log_dir(), home / ".local/state/murmex/logs");
  EXPECT_EQ(AppPaths::models_dir(), home / ".local/share/murmex/models");
}

TEST_F(PathsTest, AfterInitFirstCallWins) {
  fs::path d = home / "appdata/com.example.dict";
  AppPaths::init_from_app_dir(d);
  AppPaths::init_from_app_dir(home / "other");
  EXPECT_EQ(AppPaths::data_dir(), d);
  EXPECT_EQ(AppPaths::cache_dir(), d);
  EXPECT_EQ(AppPaths::temp_dir(), d / "temp");
  EXPECT_TRUE(fs::is_directory(d / "temp"));
  EXPECT_EQ(AppPaths::recordings_dir(), d / "recordings");
  EXPECT_EQ(AppPaths::log_dir(), home / ".local/state/com.example.dict/logs");
  EXPECT_EQ(AppPaths::correction_learning_file(),
            home / ".local/share/murmex/correction-learning/corrections.json");
}

TEST_F(PathsTest, EnsureDirsCreatesAllAndLogsFailures) {
  AppPaths::init_from_app_dir(home / "data");
  AppPaths::ensure_dirs();
  for (const auto& p : {AppPaths::data_dir(), AppPaths::models_dir(), AppPaths::recordings_dir(),
                        AppPaths::correction_learning_dir(), AppPaths::log_dir()})
    EXPECT_TRUE(fs::is_directory(p)) << p;

  if (geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  AppPaths::reset_for_tests();
  fs::create_directory(home / "ro");
  fs::permissions(home / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  AppPaths::init_from_app_dir(home / "ro/data");
  log::ScopedCapture cap;
  AppPaths::ensure_dirs();
  EXPECT_TRUE(cap.contains("data_directory_creation_failed"));
  EXPECT_TRUE(cap.contains("models_directory_creation_failed"));
}

}  // namespace
}  // namespace murmex
