/*
 * Exercises where AppPaths puts its directories, how it creates and tightens them, and which
 * leftover files it sweeps. The chosen app directory is process-wide state that the first
 * init_from_app_dir call fixes, so the fixture resets it around each test and points the home
 * directory at a temporary one. Tests that touch the disk call init_from_app_dir first where they
 * need it, then ensure_dirs, then inspect the result.
 */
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
  // Must be declared before scoped, which takes its path during construction; members are
  // destroyed in reverse, so the directory outlives the override.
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
  // Once initialised, the cache shares the data directory instead of using the .cache fallback.
  EXPECT_EQ(AppPaths::cache_dir(), d);
  EXPECT_EQ(AppPaths::temp_dir(), d / "temp");
  EXPECT_TRUE(fs::is_directory(d / "temp"));
  EXPECT_EQ(AppPaths::recordings_dir(), d / "recordings");
  // The log path takes only the last component of d, while the corrections file below stays under
  // murmex whatever d is.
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

  // The skip returns from the test here, so root still runs the creation checks above.
  if (geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  AppPaths::reset_for_tests();
  fs::create_directory(home / "ro");
  // Without owner write, nothing can be created inside ro; ensure_dirs has to log the data failure
  // and still go on to models.
  fs::permissions(home / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  AppPaths::init_from_app_dir(home / "ro/data");
  log::ScopedCapture cap;
  AppPaths::ensure_dirs();
  EXPECT_TRUE(cap.contains("data_directory_creation_failed"));
  EXPECT_TRUE(cap.contains("models_directory_creation_failed"));
}

TEST_F(PathsTest, TheWebViewCacheFolderIsTightenedAtStart) {
  // As an older version and the web view left it.
  const fs::path cache = home / ".cache/murmex";
  fs::create_directories(cache / "webview/CacheStorage");
  test::write_file(cache / "webview/CacheStorage/salt", "x");
  fs::permissions(cache, fs::perms(0755));
  fs::permissions(cache / "webview", fs::perms(0755));
  fs::permissions(cache / "webview/CacheStorage/salt", fs::perms(0644));
  AppPaths::init_from_app_dir(home / ".local/share/murmex");
  AppPaths::ensure_dirs();
  EXPECT_EQ(AppPaths::user_cache_dir(), cache);
  // Masking with perms::all compares the special bits too, so a stray setgid bit would fail the
  // match.
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(cache), fs::perms(0700));
  EXPECT_EQ(mode(cache / "webview"), fs::perms(0700));
  EXPECT_EQ(mode(cache / "webview/CacheStorage/salt"), fs::perms(0600));

  // Second case: with no cache folder present and no init call, ensure_dirs must create it as 0700
  // itself.
  AppPaths::reset_for_tests();
  test::TempDir fresh_home;
  test::ScopedHome fresh{fresh_home.path()};
  AppPaths::ensure_dirs();
  EXPECT_EQ(mode(fresh_home / ".cache/murmex"), fs::perms(0700));
}

TEST_F(PathsTest, StaleTemporariesOfOurOwnWritersAreRemoved) {
  AppPaths::init_from_app_dir(home / "data");
  AppPaths::ensure_dirs();
  test::TempDir outside;
  test::write_file(outside / "victim.tmp", "keep");
  const fs::path models = AppPaths::models_dir();
  // Covers both a bare .tmp ending and one with a random suffix, directly in a directory and one
  // level below models. The corrections directory lies outside home / "data", so the sweep must
  // reach it separately.
  const fs::path stale[] = {
      AppPaths::data_dir() / "settings.json.tmp-Ab12Cd",
      models / "qwen.gguf.tmp",
      models / "sense-voice-small/model.int8.onnx.tmp",
      AppPaths::correction_learning_dir() / "corrections.json.tmp",
  };
  const fs::path kept[] = {
      AppPaths::data_dir() / "settings.json",
      AppPaths::data_dir() / "settings.json.bad-20260101T000000Z",
      models / "sense-voice-small/model.int8.onnx",
      models / "a/b/deeper.tmp",  // no writer of ours puts one this deep
      AppPaths::recordings_dir() / "20260101_120000_1.wav",
  };
  for (const auto& p : stale) test::write_file(p, "k");
  for (const auto& p : kept) test::write_file(p, "k");
  fs::create_symlink(outside / "victim.tmp", models / "link.tmp");
  // The four stale files plus the symlink make 5.
  EXPECT_EQ(AppPaths::remove_stale_temporaries(), std::size(stale) + 1);
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  // symlink_status examines the link itself; a plain exists follows it, and would also report
  // false for a link left dangling after its target was deleted.
  EXPECT_FALSE(fs::exists(fs::symlink_status(models / "link.tmp")));
  EXPECT_EQ(test::read_file(outside / "victim.tmp"), "keep");
}

}  // namespace
}  // namespace murmex
