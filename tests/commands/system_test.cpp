#include "commands/system.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "state/app_state.h"
#include "support/temp_dir.h"
#include "utils/paths.h"

namespace murmex::commands::system {
namespace {

namespace fs = std::filesystem;

class SystemCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { AppPaths::reset_for_tests(); }
  void TearDown() override { AppPaths::reset_for_tests(); }
  fs::path logs() { return AppPaths::log_dir(); }
  void log_file(const std::string& name, const std::string& content) {
    fs::create_directories(logs());
    test::write_file(logs() / name, content);
  }
  test::TempDir dir_;
  test::ScopedHome home_{dir_.path()};
};

TEST_F(SystemCommandsTest, MissingLogDirectoryGivesNothing) { EXPECT_EQ(get_log_content(10), ""); }

TEST_F(SystemCommandsTest, LastLinesAcrossRolledFiles) {
  struct Case {
    const char* what;
    std::string older;
    std::string newer;
    uint64_t lines;
    std::string expected;
  };
  const uint64_t half_max = uint64_t{1} << 63;  // twice this overflows
  const Case cases[] = {
      {"older file read when the newer is short", "A\nB\nC\n", "D\nE\n", 4, "B\nC\nD\nE"},
      {"newer file alone is enough", "A\nB\nC\n", "1\n2\n3\n4\n5\n", 2, "4\n5"},
      {"zero lines", "A\n", "B\n", 0, ""},
      {"fewer lines than asked", "A\n", "B", 10, "A\nB"},
      {"windows line ends", "A\r\nB\r\n", "C\r\n", 3, "A\nB\nC"},
      {"invalid utf-8 file skipped", "A\nB\n", "bad \xff\xfe\n", 5, "A\nB"},
      {"huge count does not overflow", "A\n", "B\n", half_max, "A\nB"},
      {"largest count", "A\n", "B\n", std::numeric_limits<uint64_t>::max(), "A\nB"},
  };
  for (const auto& c : cases) {
    fs::remove_all(logs());
    log_file("murmex.log.2026-01-01-09", c.older);
    log_file("murmex.log.2026-01-01-10", c.newer);
    EXPECT_EQ(get_log_content(c.lines), c.expected) << c.what;
  }
}

// A long log is read from its end: the lines must be those of the whole file
// split, across block boundaries and multi-byte characters.
TEST_F(SystemCommandsTest, TailOfALongLogMatchesTheWholeFileSplit) {
  std::string older, newer;
  std::vector<std::string> all;
  uint64_t x = 12345;
  for (int i = 0; i < 40'000; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    std::string line = "line " + std::to_string(i) + " " + std::string((x >> 33) % 90, 'a') + " é 你好";
    if (i % 7 == 0) line += '\r';
    (i < 30'000 ? older : newer) += line + "\n";
    if (line.back() == '\r') line.pop_back();
    all.push_back(line);
  }
  log_file("murmex.log.2026-01-01-09", older);
  log_file("murmex.log.2026-01-01-10", newer);
  for (uint64_t n : {1ull, 999ull, 10'000ull, 10'001ull, 25'000ull, 40'000ull, 50'000ull}) {
    std::string expected;
    for (size_t i = all.size() - std::min<size_t>(n, all.size()); i < all.size(); ++i)
      expected += (expected.empty() ? "" : "\n") + all[i];
    EXPECT_EQ(get_log_content(n), expected) << n;
  }
}

TEST_F(SystemCommandsTest, OnlyLogFilesAreRead) {
  log_file("murmex.log.2026-01-01-10", "kept\n");
  log_file("other.log", "other\n");
  log_file("xmurmex.log", "prefixed\n");
  fs::create_directories(logs() / "murmex.log.dir");
  test::write_file(logs() / "murmex.log.dir" / "inner", "inner\n");
  EXPECT_EQ(get_log_content(10), "kept");
}

// A log whose lines never end costs a bounded read: the unended part is
// left out and the whole lines after it are still shown.
TEST_F(SystemCommandsTest, ALogWithoutLineBreaksIsReadOnlyUpToABound) {
  struct Case {
    const char* what;
    std::string older_after_nuls;  // appended to 64 MiB of NULs
    std::string newer;
    std::string expected;
  };
  const Case cases[] = {
      {"older file without line breaks", "", "D\nE\n", "D\nE"},
      {"lines after the unended part", "\nB\nC\n", "D\n", "B\nC\nD"},
  };
  for (const auto& c : cases) {
    fs::remove_all(logs());
    log_file("murmex.log.2026-01-01-09", "A\n");
    const fs::path older = logs() / "murmex.log.2026-01-01-10";
    log_file("murmex.log.2026-01-01-10", "");
    fs::resize_file(older, 64u << 20);  // a sparse run of NULs
    std::ofstream(older, std::ios::app | std::ios::binary) << c.older_after_nuls;
    log_file("murmex.log.2026-01-01-11", c.newer);
    EXPECT_EQ(get_log_content(1000), c.expected) << c.what;
  }
}

// However many lines are asked for, an answer holds at most 100 000 of them:
// a log of empty lines gives no answer of millions of line breaks.
TEST_F(SystemCommandsTest, AnAnswerHoldsABoundedNumberOfLines) {
  log_file("murmex.log.2026-01-01-10", std::string(8u << 20, '\n'));
  EXPECT_EQ(get_log_content(1'000'000'000), std::string(99'999, '\n'));
  log_file("murmex.log.2026-01-01-10", "A\nB\n");
  EXPECT_EQ(get_log_content(1'000'000'000), "A\nB");
}

// Only logs of ours are shown: not a hard link at a log's name (another
// file of the user's), nor anything in a folder a link at the log folder's
// name leads to.
TEST_F(SystemCommandsTest, LogsThatAreNotOursAreNotShown) {
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  test::write_file(elsewhere / "murmex.log.2026-01-01-11", "someone else's words\n");
  log_file("murmex.log.2026-01-01-10", "ours\n");
  fs::create_hard_link(elsewhere / "murmex.log.2026-01-01-11", logs() / "murmex.log.2026-01-01-11");
  EXPECT_EQ(get_log_content(10), "ours");

  fs::remove_all(logs());
  fs::create_directory_symlink(elsewhere, logs());
  EXPECT_EQ(get_log_content(10), "");
}

TEST_F(SystemCommandsTest, AudioDevicesStartWithDefault) {
  auto state = AppState::create();
  EXPECT_EQ(get_audio_devices(*state), std::vector<std::string>{"default"});
}

TEST_F(SystemCommandsTest, OpenLogFolderPassesThePathAsOneArgument) {
  // A stand-in xdg-open that records its arguments, one per line.
  fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  fs::path out = dir_ / "args.txt";
  test::write_file(bin / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                         out.string() + ".tmp\"\n/bin/mv \"" + out.string() + ".tmp\" \"" +
                                         out.string() + "\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // Characters a shell would act on stay part of the one path.
  fs::path state_home = dir_ / "state; touch pwned $(id)";
  std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", bin.c_str(), 1);
  setenv("XDG_STATE_HOME", state_home.c_str(), 1);

  auto r = open_log_folder();
  setenv("PATH", saved_path.c_str(), 1);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(fs::is_directory(logs()));
  for (int i = 0; i < 300 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(test::read_file(out), logs().string() + "\n");
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(SystemCommandsTest, OpenLogFolderReportsAMissingOpener) {
  std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (dir_ / "empty").c_str(), 1);
  auto r = open_log_folder();
  setenv("PATH", saved_path.c_str(), 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Could not open the folder: no program to open it with");
}

}  // namespace
}  // namespace murmex::commands::system
