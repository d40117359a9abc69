// Runs the built sampleforge program against scratch data directories and
// compares its files with what murmex-ipc answers for the same data.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "history/store.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace murmex {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The exit code starts at -1, which no normal exit gives, so a result that was never filled in
// cannot pass for success.
struct ProgramRun {
  int exit_code = -1;
  std::string out, err;
};

// Gives each test a scratch directory that serves as the home of the programs it starts. The test
// fills the history store in its own process, then runs sampleforge and murmex-ipc as child
// processes over the same data directory and compares what they leave in files and on standard
// output.
class Sampleforge : public ::testing::Test {
 protected:
  fs::path data_dir() const { return dir_ / "data" / "murmex"; }
  fs::path out_dir() const { return dir_ / "out"; }

  std::shared_ptr<HistoryStore> open_store() {
    // Each reading of the clock is one minute after the last, so no two readings are equal and
    // "newest" has one clear meaning. The callback refers to the fixture, so the store must not be
    // used after the test object is gone.
    auto store = HistoryStore::open_at(data_dir() / HistoryStore::kFileName, data_dir() / "recordings",
                                       [this] { return clock_ms_ += 60000; });
    EXPECT_TRUE(store.has_value());
    return store ? *store : nullptr;
  }

  // Varies the entries by index: odd ones are cloud entries, and those divisible by three are
  // polished. With n = 2, entry 0 is local and polished, entry 1 is cloud and unpolished. A failed
  // ASSERT leaves only this function, not the calling test.
  static void add(HistoryStore& store, int n) {
    for (int i = 0; i < n; ++i) {
      NewTranscriptionEntry e;
      e.raw_text = "secret words " + std::to_string(i);
      e.final_text = "Secret words " + std::to_string(i) + ".";
      e.stt_engine = i % 2 ? "cloud-elevenlabs" : "sensevoice";
      e.stt_model = i % 2 ? "scribe_v1" : "sense-voice-small";
      e.is_cloud = i % 2 == 1;
      e.language = "en-US";
      e.audio_duration_ms = 1000 + i;
      e.stt_duration_ms = 200 + i;
      e.polish_applied = i % 3 == 0;
      if (e.polish_applied) e.polish_duration_ms = 300;
      ASSERT_TRUE(store.insert(e).has_value());
    }
  }

  // Starts program with HOME and the XDG folders inside the scratch directory.
  ProgramRun run(const std::string& program, const std::vector<std::string>& args, const std::string& input = "",
          const fs::path& cwd = {}) {
    const fs::path in = dir_ / "in.txt", out = dir_ / "stdout.txt", err = dir_ / "stderr.txt";
    // Input and both outputs go through files rather than pipes, so the child can write any amount
    // while the parent merely waits, without either blocking on a full pipe.
    test::write_file(in, input);
    pid_t pid = fork();
    if (pid == 0) {
      test::set_child_home(dir_.path().string());
      unsetenv("DISPLAY");
      // The child leaves with _exit, which skips the exit handlers and stream buffers it inherited
      // from the test process. Code 126 means the directory could not be entered, 127 that the
      // program could not be started.
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
      int fd_in = open(in.c_str(), O_RDONLY);
      int fd_out = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int fd_err = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd_in, 0);
      dup2(fd_out, 1);
      dup2(fd_err, 2);
      // execv needs a null-terminated array of non-const pointers. The pointers refer to strings
      // owned by program and args, which stay in place in the child until its image is replaced.
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv((std::string(MURMEX_BIN_DIR) + "/" + program).c_str(), argv.data());
      _exit(127);
    }
    const int code = test::exit_code_within(pid, std::chrono::seconds(120));
    // Both files are read before returning because the next run truncates and reuses them.
    return {code, test::read_file(out), test::read_file(err)};
  }

  // The second argument must have no effect: the tests look for the files in the first one.
  ProgramRun forge() { return run("sampleforge", {out_dir().string(), "ignored"}); }

  // Every file of the data directory but SQLite's shared-memory index, by content.
  std::map<std::string, std::string> data_files() const {
    // The shared-memory index is left out because a mere reader of a write-ahead-log database may
    // change its lock and read marks. The log itself is kept in the comparison, so a write or a
    // checkpoint by the program would show.
    std::map<std::string, std::string> files;
    // The iterator throws on a missing directory, so that case is answered with an empty map.
    if (!fs::exists(data_dir())) return files;
    for (const auto& e : fs::recursive_directory_iterator(data_dir()))
      if (e.is_regular_file() && !e.path().string().ends_with("-shm"))
        files[e.path().lexically_relative(data_dir()).string()] = test::read_file(e.path());
    return files;
  }

  // The count is that of the exported entries, not of the stored ones: 250 stored entries are
  // reported as 20.
  static std::string expected_stdout(size_t entries, const fs::path& dir) {
    return "Exported: models.json\nExported: history.json (" + std::to_string(entries) +
           " entries, sanitized)\nExported: dashboard-stats.json\n\nMock data exported to: " + dir.string() + "\n";
  }

  // The three files must be byte for byte what the IPC commands answer, pretty-printed.
  void expect_matches_ipc(const fs::path& dir) {
    std::string input;
    for (const auto& line : {R"({"id":1,"cmd":"get_models"})",
                             R"({"id":2,"cmd":"get_transcription_history","args":{"filter":{"limit":20}}})",
                             R"({"id":3,"cmd":"get_dashboard_stats"})"})
      input += std::string(line) + "\n";
    ProgramRun ipc = run("murmex-ipc", {}, input);
    ASSERT_EQ(ipc.exit_code, 0) << ipc.err;
    // Answers are filed by request id, so their order does not matter and lines without an id are
    // passed over. An answer without "ok" is kept whole, which makes the comparison below fail
    // with its content.
    std::map<int, Json> answers;
    std::istringstream lines(ipc.out);
    for (std::string line; std::getline(lines, line);) {
      Json j = Json::parse(line);
      if (j.contains("id")) answers[j["id"].get<int>()] = j.contains("ok") ? j["ok"] : j;
    }
    ASSERT_EQ(answers.size(), 3u) << ipc.out;
    // The same sanitizing is applied to the IPC answer. The JSON type keeps keys in insertion
    // order, and overwriting an existing key leaves it in place, which the byte comparison depends
    // on.
    Json history = answers[2];
    for (auto& entry : history) {
      entry["raw_text"] = "hello";
      entry["final_text"] = "hello";
      entry["audio_path"] = nullptr;
      entry["error"] = nullptr;
    }
    EXPECT_EQ(test::read_file(dir / "models.json"), answers[1].dump(2));
    EXPECT_EQ(test::read_file(dir / "history.json"), history.dump(2));
    EXPECT_EQ(test::read_file(dir / "dashboard-stats.json"), answers[3].dump(2));
  }

  test::TempDir dir_;
  // Starts one day in the past. Even 250 readings cover only 250 of the day's 1440 minutes, so
  // timestamps do not run ahead of the real clock that the child programs see.
  int64_t clock_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count() -
                      86400000;
};

TEST_F(Sampleforge, ThreeEntriesWithAFailureAreSanitizedAndLeaveTheDataAsItWas) {
  {
    auto store = open_store();
    add(*store, 2);
    // This entry fills audio_path and error, which add leaves unset; without it the null checks
    // below would prove nothing.
    NewTranscriptionEntry failed;
    failed.raw_text = "private";
    failed.stt_engine = "whisper";
    failed.stt_model = "whisper-base";
    failed.status = "error";
    failed.error = "recognizer failed";
    failed.audio_path = (data_dir() / "recordings" / "kept.wav").string();
    ASSERT_TRUE(store->insert(failed).has_value());
  }
  // An old settings file that the desktop program would migrate and rewrite.
  test::write_file(data_dir() / "settings.json", R"({"hotkey":"Ctrl+Shift+Space","theme":"dark"})");
  // Taken after the settings file is written and the store's block has ended, so a rewritten
  // setting or a changed database would both show as a difference.
  auto before = data_files();

  ProgramRun r = forge();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, expected_stdout(3, out_dir()));
  EXPECT_EQ(data_files(), before);

  Json history = Json::parse(test::read_file(out_dir() / "history.json"));
  ASSERT_EQ(history.size(), 3u);
  // The failed entry was inserted last, so the newest-first order puts it at the front.
  EXPECT_EQ(history[0]["status"], "error");
  EXPECT_EQ(history[0]["stt_engine"], "whisper");
  for (const auto& e : history) {
    EXPECT_EQ(e["raw_text"], "hello");
    EXPECT_EQ(e["final_text"], "hello");
    EXPECT_TRUE(e["audio_path"].is_null());
    EXPECT_TRUE(e["error"].is_null());
  }
  expect_matches_ipc(out_dir());
}

TEST_F(Sampleforge, TwoHundredFiftyEntriesGiveTheNewestTwentyWhileTheStoreIsOpen) {
  auto store = open_store();
  add(*store, 250);
  // The store stays open, as in a running desktop program: its write-ahead log exists.
  ASSERT_TRUE(fs::exists(data_dir() / (std::string(HistoryStore::kFileName) + "-wal")));
  auto before = data_files();

  ProgramRun r = forge();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, expected_stdout(20, out_dir()));
  EXPECT_EQ(data_files(), before);
  Json history = Json::parse(test::read_file(out_dir() / "history.json"));
  auto newest = store->get_history(HistoryFilter{});
  ASSERT_TRUE(newest.has_value());
  ASSERT_EQ(history.size(), 20u);
  // Comparing ids position by position checks both which twenty were chosen and their order.
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(history[i]["id"], (*newest)[i].id) << i;
  expect_matches_ipc(out_dir());
}

TEST_F(Sampleforge, EmptyHistoryAndNoDataDirectory) {
  // Nothing there yet: nothing is created, and the history is empty.
  ProgramRun r = forge();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, expected_stdout(0, out_dir()));
  EXPECT_FALSE(fs::exists(data_dir()));
  EXPECT_EQ(test::read_file(out_dir() / "history.json"), "[]");

  // The returned pointer is dropped at the end of this statement, so the snapshot is taken after
  // the test has let go of the store.
  open_store();  // an existing, empty database
  auto before = data_files();
  r = forge();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(data_files(), before);
  EXPECT_EQ(test::read_file(out_dir() / "history.json"), "[]");
  expect_matches_ipc(out_dir());
}

TEST_F(Sampleforge, WithoutArgumentsWritesIntoTestsE2eMocksUnderTheCurrentDirectory) {
  fs::create_directories(dir_ / "cwd");
  ProgramRun r = run("sampleforge", {}, "", dir_ / "cwd");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The path is printed in its relative form, as the program uses it, not resolved against the
  // current directory.
  EXPECT_EQ(r.out, expected_stdout(0, "tests/e2e/mocks"));
  for (const char* name : {"models.json", "history.json", "dashboard-stats.json"}) {
    std::string text = test::read_file(dir_ / "cwd" / "tests" / "e2e" / "mocks" / name);
    EXPECT_FALSE(text.empty()) << name;
    EXPECT_NE(text.back(), '\n') << name;
  }
}

TEST_F(Sampleforge, FailuresStopWithTheirTextAndKeepWhatWasWritten) {
  // The output directory is a file.
  test::write_file(out_dir(), "not a directory");
  ProgramRun r = forge();
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(r.err.starts_with("Failed to create mock directory: ")) << r.err;
  EXPECT_EQ(r.out, "");

  // history.json cannot be written: models.json stays, nothing after it is tried.
  fs::remove(out_dir());
  // A directory under the file's name makes the write fail even for a user whom file permissions
  // would not stop.
  fs::create_directories(out_dir() / "history.json");
  r = forge();
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(r.err.starts_with("Failed to write history: ")) << r.err;
  EXPECT_EQ(r.out, "Exported: models.json\n");
  EXPECT_TRUE(fs::exists(out_dir() / "models.json"));
  EXPECT_FALSE(fs::exists(out_dir() / "dashboard-stats.json"));
}

}  // namespace
}  // namespace murmex
