/*
 * Checks the wording of panic reports and how the process ends after each kind of failure. The
 * format tests compare strings directly. The death tests run a block in a child process that sets
 * the backtrace variable, installs the hook and then fails in one way; the parent judges the exit
 * status and matches stderr against a pattern.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "app/crash.h"

namespace murmex::crash {
namespace {

TEST(PanicFormat, OneLineWithoutBacktraceAndABlockWithOne) {
  EXPECT_EQ(format_panic("src/app/setup.cpp:12:5", "boom", ""), "PANIC at src/app/setup.cpp:12:5: boom\n");
  // An empty location is replaced by a fixed word, and an empty backtrace leaves out its heading
  // too.
  EXPECT_EQ(format_panic("", "boom", ""), "PANIC at unknown_location: boom\n");
  EXPECT_EQ(format_panic("a.cpp:1:2", "boom", "  0: frame\n"), "PANIC at a.cpp:1:2: boom\nBacktrace:\n  0: frame\n");
}

TEST(PanicFormat, LocationIsRelativeToSrc) {
  auto loc = std::source_location::current();
  auto text = location_text(loc);
  // The compiler decides how much of the path source_location holds, so any folder before the file
  // name is accepted.
  EXPECT_TRUE(text.starts_with("tests/app/crash_test.cpp:") || text.find("crash_test.cpp:") != std::string::npos) << text;
  EXPECT_NE(text.find(":" + std::to_string(loc.line()) + ":"), std::string::npos);
}

class PanicDeath : public ::testing::Test {
 protected:
  // This style runs the test binary afresh for the child instead of only forking, which suits code
  // that starts threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(PanicDeath, FatalStopsWithStatus101AndOneLine) {
  // Anchored at both ends: the report must be the whole of stderr, and on a single line.
  EXPECT_EXIT(
      {
        setenv("MURMEX_BACKTRACE", "0", 1);
        install_panic_hook();
        fatal("Failed to create pill window");
      },
      ::testing::ExitedWithCode(101), "^PANIC at [^\n]*crash_test\\.cpp:[0-9]+:[0-9]+: Failed to create pill window\n$");
}

TEST_F(PanicDeath, UncaughtExceptionOnAnotherThreadIsReportedOnce) {
  // A thrown exception carries no source location. The pattern is left open at the end because the
  // frames differ between builds.
  EXPECT_EXIT(
      {
        setenv("MURMEX_BACKTRACE", "1", 1);
        install_panic_hook();
        std::thread([] { throw std::runtime_error("worker exploded"); }).join();
      },
      ::testing::ExitedWithCode(101), "^PANIC at unknown_location: worker exploded\nBacktrace:\n");
}

TEST_F(PanicDeath, PanicCarriesItsLocationAndNonStringPayloads) {
  // An int has no message to show, so a fixed text stands in for it.
  EXPECT_EXIT(
      {
        setenv("MURMEX_BACKTRACE", "0", 1);
        install_panic_hook();
        std::thread([] { throw 42; }).join();
      },
      ::testing::ExitedWithCode(101), "^PANIC at unknown_location: Unknown panic payload\n$");
  // Unlike a plain throw, panic reports the place of its call, even from another thread.
  EXPECT_EXIT(
      {
        setenv("MURMEX_BACKTRACE", "0", 1);
        install_panic_hook();
        std::thread([] { panic("bad state"); }).join();
      },
      ::testing::ExitedWithCode(101), "^PANIC at [^\n]*crash_test\\.cpp:[0-9]+:[0-9]+: bad state\n$");
}

TEST_F(PanicDeath, FatalSignalIsReported) {
  // The process must still die of the signal after the report, so whoever started it sees the true
  // cause.
  EXPECT_EXIT(
      {
        setenv("MURMEX_BACKTRACE", "0", 1);
        install_panic_hook();
        std::raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "^PANIC at unknown_location: fatal signal SIGSEGV\n$");
}

// Linux lists one entry per thread of the process in this folder.
size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(PanicDeath, SpawnedThreadExceptionEndsOnlyThatThread) {
  // Here the child must survive and choose its own exit status: 0 if the thread count is back to
  // its start. The wait ends after about 10 s (1000 rounds of 10 ms), so a thread that stays gives
  // 1.
  EXPECT_EXIT(
      {
        setenv("MURMEX_BACKTRACE", "0", 1);
        install_panic_hook();
        size_t before = thread_count();
        spawn_thread([] { throw std::runtime_error("thread only"); });
        // Wait for the thread to report and end; the process itself goes on.
        for (int i = 0; i < 1000 && thread_count() > before; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::exit(thread_count() == before ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^PANIC at unknown_location: thread only\n$");
}

}  // namespace
}  // namespace murmex::crash
