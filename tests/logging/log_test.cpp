/*
 * Pins the log module's behaviour from the text of a single line up to files on disk. The format
 * tests build a Record by hand and compare the exact output of format_line, while the filter tests
 * check which level and target pairs get through. The file tests drive RollingFileWriter and the
 * clean-up with explicit times, so hour changes and ages need no waiting. The sink test runs the
 * whole path in order: initialise, log, flush, then read the file. Environment variables,
 * configured secrets and the initialised logger are process-wide, so the tests that set a variable
 * or a secret undo it.
 */
#include "logging/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "support/temp_dir.h"
#include "utils/secrets.h"

namespace murmex::log {
namespace {
using namespace std::chrono;

TEST(LogFormat, LineHasPrefixTimeLevelTargetMessageFields) {
  // Values given through dbg are printed in quotes and plain strings bare, hence log_dir="/tmp/x"
  // beside env=PROD.
  Record r{sys_days{2026y / 12 / 16} + 22h + 9min + 34s + 123456us, Level::Info, "murmex_lib::utils::paths",
           "logging_initialized", {{"log_dir", dbg("/tmp/x")}, {"env", "PROD"}, {"n", 3}}};
  EXPECT_EQ(format_line(r),
            "[PROD] 2026-12-16T22:09:34.123456Z  INFO murmex_lib::utils::paths: logging_initialized "
            "log_dir=\"/tmp/x\" env=PROD n=3\n");
  // The level is right-aligned to five characters: WARN gets two spaces after the Z, ERROR only
  // one.
  r.level = Level::Warn;
  EXPECT_NE(format_line(r).find("Z  WARN murmex"), std::string::npos);
  r.level = Level::Error;
  EXPECT_NE(format_line(r).find("Z ERROR murmex"), std::string::npos);
}

TEST(LogFormat, EveryLineIsOneLineOfValidUtf8) {
  struct Case {
    std::string value;
    std::string shown;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"Invalid API key\n[PROD] forged INFO line", "Invalid API key\\n[PROD] forged INFO line"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"esc\x1b[31m bel\x07 nul" + std::string(1, '\0') + "x del\x7f", "esc\\u{1b}[31m bel\\u{7} nul\\u{0}x del\\u{7f}"},
      {"raw \xff byte", "raw \\x{ff} byte"},
      {"cut \xe4\xbd", "cut \\x{e4}\\x{bd}"},
      {"overlong \xc0\xaf surrogate \xed\xa0\x80", "overlong \\x{c0}\\x{af} surrogate \\x{ed}\\x{a0}\\x{80}"},
      {"c1 \xc2\x9b", "c1 \\u{9b}"},
      {"kept: é 你好 😀", "kept: é 你好 😀"},
  };
  for (const auto& c : cases) {
    Record r{sys_days{2026y / 1 / 1}, Level::Info, "t", "m" + c.value, {{"error", c.value}}};
    EXPECT_EQ(format_line(r), "[PROD] 2026-01-01T00:00:00.000000Z  INFO t: m" + c.shown + " error=" + c.shown + "\n")
        << c.shown;
  }
  // A quoted debug value is left as it is.
  Record r{sys_days{2026y / 1 / 1}, Level::Info, "t", "m", {{"path", dbg("/a\nb")}}};
  // The newline shows as a single \n escape; escaping the quoted text again would double the
  // backslash.
  EXPECT_NE(format_line(r).find("path=\"/a\\nb\""), std::string::npos);
}

TEST(LogFormat, KeysNeverReachTheLine) {
  secrets::set_configured({"configured-key-value"});
  // The key in the message was never configured, so it has to be recognised from the text itself;
  // the one in the field is matched against the configured list.
  Record r{sys_days{2026y / 1 / 1}, Level::Error, "t", "[ElevenLabs] Server error: Invalid API key: xi-0a1b2c3d4e5f",
           {{"error", "sent configured-key-value"}}};
  EXPECT_EQ(format_line(r), "[PROD] 2026-01-01T00:00:00.000000Z ERROR t: [ElevenLabs] Server error: Invalid API key: "
                            "[redacted] error=sent [redacted]\n");
  // The list is global, so it is emptied here to keep later tests from having this value redacted.
  secrets::set_configured({});
}

TEST(LogFormat, TargetFromSourceFile) {
  // The part after src/ loses its extension and its slashes become ::. A path without src/ gets
  // the bare root target.
  EXPECT_EQ(target_for_file("/work/main/src/utils/paths.cpp"), "murmex_lib::utils::paths");
  EXPECT_EQ(target_for_file("/work/main/src/app/run.cpp"), "murmex_lib::app::run");
  EXPECT_EQ(target_for_file("/work/main/tests/x.cpp"), "murmex_lib");
}

TEST(LogFilter, Directives) {
  // A directive for a target also covers its children, but only at a :: boundary: audio=trace
  // reaches audio::recorder, while audiox falls back to warn and so drops Info.
  struct Case {
    const char* spec;
    Level level;
    const char* target;
    bool allowed;
  } cases[] = {
      {"info", Level::Debug, "murmex_lib", false},
      {"info", Level::Info, "murmex_lib", true},
      {"debug", Level::Debug, "murmex_lib::audio", true},
      {"warn,murmex_lib::audio=trace", Level::Trace, "murmex_lib::audio::recorder", true},
      {"warn,murmex_lib::audio=trace", Level::Info, "murmex_lib::audiox", false},
      {"warn,murmex_lib::audio=trace", Level::Info, "murmex_lib::history", false},
      {"off", Level::Error, "murmex_lib", false},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.spec);
    // Must be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(f) << c.spec;
    EXPECT_EQ(f->allows(c.level, c.target), c.allowed) << c.spec << " " << c.target;
  }
  EXPECT_FALSE(Filter::parse("loud"));
  EXPECT_FALSE(Filter::parse(""));
}

TEST(LogFilter, UnparsableEnvFallsBackToInfo) {
  setenv("MURMEX_LOG", "nonsense=??", 1);
  // The filter keeps what it parsed, so the variable can be removed before the checks.
  Filter f = Filter::from_env();
  unsetenv("MURMEX_LOG");
  EXPECT_TRUE(f.allows(Level::Info, "murmex_lib"));
  EXPECT_FALSE(f.allows(Level::Debug, "murmex_lib"));
}

TEST(LogFiles, RollsByHourAndAppends) {
  test::TempDir dir;
  auto t0 = sys_days{2026y / 12 / 16} + 22h + 59min;
  {
    auto w = RollingFileWriter::open(dir.path(), t0);
    ASSERT_TRUE(w);
    w->write(t0, "a\n");
    // The time passed to write picks the file: 22:59 plus two minutes is 23:01, so this line goes
    // to the 23 file.
    w->write(t0 + 2min, "b\n");
  }
  {
    auto w = RollingFileWriter::open(dir.path(), t0);  // restart within the hour
    ASSERT_TRUE(w);
    // 22:59:30 is still in hour 22, so the line must follow "a" rather than replace it.
    w->write(t0 + 30s, "c\n");
  }
  EXPECT_EQ(test::read_file(dir / "murmex.log.2026-12-16-22"), "a\nc\n");
  EXPECT_EQ(test::read_file(dir / "murmex.log.2026-12-16-23"), "b\n");
}

// A hard link at the hour's name is another file of the user's, and a link
// in the log folder's place leads to another folder: neither is written,
// tightened or cleaned up.
TEST(LogFiles, WhatIsNotOursIsLeftAlone) {
  namespace fs = std::filesystem;
  auto t0 = sys_days{2026y / 12 / 16} + 22h;
  // Gives the permission bits without the file type, or 0 if stat fails, which matches none of the
  // expected modes.
  auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  test::TempDir dir;
  const fs::path other = dir / "other.txt";
  test::write_file(other, "the user's words\n");
  ::chmod(other.c_str(), 0644);
  fs::create_directory(dir / "logs");
  fs::create_hard_link(other, dir / "logs" / log_file_name(t0));
  {
    auto w = RollingFileWriter::open(dir / "logs", t0);
    ASSERT_TRUE(w);
    // Opening succeeds even though the hour's name is taken by a hard link; the refusal shows up
    // as false from write, and the same writer recovers at the next hour.
    EXPECT_FALSE(w->write(t0, "a\n"));
    EXPECT_TRUE(w->write(t0 + 1h, "b\n"));  // the next hour's file is ours
  }
  EXPECT_EQ(test::read_file(other), "the user's words\n");
  EXPECT_EQ(mode(other), 0644u);
  EXPECT_EQ(test::read_file(dir / "logs" / log_file_name(t0 + 1h)), "b\n");

  const fs::path folder = dir / "folder";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  test::write_file(folder / "murmex.log.2000-01-01-00", "old but not ours\n");
  // Thirty days is well past the clean-up age, so only the symlinked folder can explain why this
  // file survives.
  fs::last_write_time(folder / "murmex.log.2000-01-01-00", file_clock::now() - hours(24 * 30));
  fs::create_directory_symlink(folder, dir / "linked");
  remove_old_log_files(dir / "linked", system_clock::now());
  {
    auto w = RollingFileWriter::open(dir / "linked", t0);
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->write(t0, "a\n"));
  }
  EXPECT_EQ(mode(folder), 0755u);
  EXPECT_EQ(test::read_file(folder / "murmex.log.2000-01-01-00"), "old but not ours\n");
  EXPECT_FALSE(fs::exists(folder / log_file_name(t0)));
}

TEST(LogFiles, CleanupRemovesOnlyOldLogFiles) {
  test::TempDir dir;
  auto now = system_clock::now();
  // Age is set through the modification time, since the dates in the names are fixed while now is
  // the real clock. The limit is thus bracketed between six and eight days.
  auto age = [&](const std::string& name, hours h) {
    auto p = dir / name;
    test::write_file(p, "x");
    std::filesystem::last_write_time(p, std::chrono::file_clock::from_sys(now - h));
  };
  age("murmex.log.2026-12-08-10", hours(24 * 8));
  age("murmex.log.2026-12-10-10", hours(24 * 6));
  // The oldest file here, but without the log file prefix it must stay.
  age("other.log", hours(24 * 30));
  std::filesystem::create_directory(dir / "murmex.log.dir");
  remove_old_log_files(dir.path(), now);
  EXPECT_FALSE(std::filesystem::exists(dir / "murmex.log.2026-12-08-10"));
  EXPECT_TRUE(std::filesystem::exists(dir / "murmex.log.2026-12-10-10"));
  EXPECT_TRUE(std::filesystem::exists(dir / "other.log"));
  EXPECT_TRUE(std::filesystem::exists(dir / "murmex.log.dir"));
}

TEST(LogSink, WritesFilteredLinesThroughTheWriterThread) {
  test::TempDir dir;
  // With no override in the environment the default level applies, which is what drops the debug
  // line below.
  unsetenv("MURMEX_LOG");
  ASSERT_TRUE(init_logging_at(dir.path(), false));
  EXPECT_FALSE(init_logging_at(dir.path(), false));  // once per process
  debug("Analytics tracking failed for app startup event");
  info("model_loaded", {{"model", "sense-voice-small"}, {"ok", true}});
  // Lines are written on another thread, so reading the file without this wait could miss them.
  flush();
  std::string content = test::read_file(dir / log_file_name(system_clock::now()));
  EXPECT_EQ(content.find("Analytics tracking failed"), std::string::npos);
  std::regex line(R"(\[PROD\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO murmex_lib: model_loaded model=sense-voice-small ok=true\n)");
  EXPECT_TRUE(std::regex_search(content, line)) << content;
  // Initialisation logs an entry of its own, with the folder as a quoted debug value.
  EXPECT_NE(content.find("logging_initialized log_dir=\""), std::string::npos);
}

TEST(LogCapture, SeesEveryLevel) {
  ScopedCapture cap;
  // Trace is below the default level, yet the capture still receives it. The number is stored as
  // text, so the field compares equal to "1".
  trace("deep_detail", {{"n", 1}});
  const Record* r = cap.find("deep_detail");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->fields.at(0).value, "1");
}

}  // namespace
}  // namespace murmex::log
