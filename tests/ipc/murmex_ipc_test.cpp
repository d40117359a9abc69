// Drives the murmex-ipc harness as a separate process, as the web UI would.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include "history/store.h"
#include "logging/log.h"
#include "audio/pulse_server.h"
#include "support/child_process.h"
#include "support/session.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace murmex {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// What one run of the harness left behind. The parsed lines come from stdout alone, while output
// also holds stderr, so a search for leaked text covers both. The exit code stays -1 until the
// process has been waited for.
struct IpcRun {
  std::vector<Json> lines;
  std::string output;  // stdout and stderr as written
  int exit_code = -1;
};

// Each run starts a new process whose home is this test's temporary folder. Files stay between
// runs of one test, so a second run acts as a restart of the program on what the first one left.
class IpcHarnessTest : public ::testing::Test {
 protected:
  fs::path settings_file() const { return dir_ / "data" / "murmex" / "settings.json"; }

  // Gives an empty text when no log folder exists. The files are joined in no fixed order, so
  // callers can search the text but not rely on what follows what.
  std::string log_text() const {
    std::string all;
    fs::path logs = dir_ / "state" / "murmex" / "logs";
    if (!fs::is_directory(logs)) return all;
    for (const auto& e : fs::directory_iterator(logs)) all += test::read_file(e.path());
    return all;
  }

  // Writes each value on a line of its own, which is the harness's input format. Input that should
  // not pass through a Json value goes to run_text directly.
  IpcRun run(const std::vector<Json>& input) {
    std::string text;
    for (const auto& j : input) text += j.dump() + "\n";
    return run_text(text);
  }

  IpcRun run_text(const std::string& text) {
    // Files instead of pipes, so neither side can block on a full pipe however much is written.
    // Each run overwrites the three files of the run before.
    const fs::path in = dir_ / "in.jsonl", out = dir_ / "out.jsonl", err = dir_ / "err.txt";
    test::write_file(in, text);
    pid_t pid = fork();
    if (pid == 0) {
      test::set_child_home(dir_.path().string());
      // Set after the home, so a test can override a single folder that the home setup has just
      // chosen.
      for (const auto& [name, value] : child_env_) setenv(name.c_str(), value.c_str(), 1);
      // Without a display the harness runs headless on every machine, including a developer's
      // desktop.
      unsetenv("DISPLAY");
      // A pending alarm survives exec, so it still counts in the harness that replaces this
      // process.
      alarm(60);  // a start-up that hangs fails the test instead of stalling it
      int fd_in = open(in.c_str(), O_RDONLY);
      int fd_out = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int fd_err = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd_in, 0);
      dup2(fd_out, 1);
      dup2(fd_err, 2);
      execl(MURMEX_BIN_DIR "/murmex-ipc", "murmex-ipc", static_cast<char*>(nullptr));
      // Reached only if exec failed. _exit skips the exit handlers copied from the test process,
      // and 127 is the shell's code for a command that was not found.
      _exit(127);
    }
    IpcRun r;
    r.exit_code = test::exit_code_within(pid, std::chrono::seconds(60));
    r.output = test::read_file(out) + test::read_file(err);
    // Every line on stdout has to be JSON. A stray print there would break a reader of the
    // protocol, while stderr is free for messages.
    std::istringstream lines(test::read_file(out));
    std::string line;
    while (std::getline(lines, line)) {
      // Parsing with exceptions turned off gives a discarded value on bad input, so one bad line
      // is reported and the following ones are still read.
      auto j = Json::parse(line, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << "not one JSON line: " << line;
      r.lines.push_back(std::move(j));
    }
    // Holds for every run in this file, whatever damage the test has prepared: start-up must never
    // end in a failure code.
    EXPECT_EQ(r.exit_code, 0) << test::read_file(err);
    return r;
  }

  static Json call(std::string_view cmd, Json args) { return Json{{"cmd", cmd}, {"args", std::move(args)}}; }
  static Json update(std::string_view key, Json value) {
    return call("update_settings", Json{{"key", key}, {"value", std::move(value)}});
  }
  // Commands are answered on lines without an event field. Announcements can stand between them,
  // so replies can be counted only after this filter.
  static std::vector<Json> answers(const IpcRun& r) {
    std::vector<Json> out;
    for (const auto& l : r.lines)
      if (!l.contains("event")) out.push_back(l);
    return out;
  }
  // Returns the payloads alone, in the order they were announced.
  static std::vector<Json> events(const IpcRun& r, std::string_view name) {
    std::vector<Json> out;
    for (const auto& l : r.lines)
      if (l.contains("event") && l["event"] == name) out.push_back(l["payload"]);
    return out;
  }

  // What start-up told the window, asked for as the page does.
  std::vector<Json> notices_after_start(std::vector<Json> then = {}) {
    // The question goes in front of the caller's commands. The first command a test passes is
    // therefore answered at index 1 of answers(last_), not at 0.
    then.insert(then.begin(), call("get_startup_notices", Json::object()));
    last_ = run(then);
    auto replies = answers(last_);
    // A function that returns a value cannot use ASSERT, so the count is only noted here, and the
    // next line avoids indexing into an empty list.
    EXPECT_EQ(replies.size(), then.size());
    if (replies.empty() || !replies[0]["ok"].is_array()) return {};
    return std::vector<Json>(replies[0]["ok"].begin(), replies[0]["ok"].end());
  }

  test::TempDir dir_;
  // Extra variables for the child alone; the test process keeps its own environment.
  std::vector<std::pair<std::string, std::string>> child_env_;
  // The whole run behind the last notices_after_start call, for tests that also need the other
  // replies or the raw output.
  IpcRun last_;
};

TEST_F(IpcHarnessTest, UpdateSettingsOfEachKindSavesAnnouncesAndRunsItsEffect) {
  // Nine updates and one read. The values differ in kind on purpose: text, booleans, a number,
  // objects, and a base_url that is valid as text but of no use as an address.
  const std::vector<Json> input = {
      update("theme_mode", "dark"),
      update("vad_enabled", true),
      update("idle_unload_minutes", 30),
      update("cloud_polish_configs", Json::parse(R"({"openai":{"provider_type":"openai","model":"gpt-4.1"}})")),
      update("gpu_acceleration", false),
      update("beep_on_record", false),
      update("local_polish_runtime", Json::parse(R"({"base_url":"not a url"})")),
      update("hotkey", "Ctrl+Alt+D"),
      update("stay_in_tray", true),
      call("get_settings", Json::object()),
  };
  IpcRun r = run(input);
  auto replies = answers(r);
  ASSERT_EQ(replies.size(), input.size());
  // Stops before the last reply, which is the settings record and not a null.
  for (size_t i = 0; i + 1 < replies.size(); ++i) EXPECT_EQ(replies[i], (Json{{"ok", nullptr}})) << i;
  const Json record = replies.back()["ok"];

  // One announcement per change, each carrying the whole record; the last is the saved one.
  auto changed = events(r, "settings-changed");
  ASSERT_EQ(changed.size(), input.size() - 1);
  // Compared as text, so the order of the keys counts too. The last announcement, the answer to
  // get_settings and the file on disk must be the same record.
  EXPECT_EQ(changed.back().dump(), record.dump());
  EXPECT_EQ(changed.front()["theme_mode"], "dark");
  // The first announcement follows the theme change, when the second command has not yet been
  // applied. A false here shows that each event is a snapshot of its own moment.
  EXPECT_EQ(changed.front()["vad_enabled"], false);
  EXPECT_EQ(Json::parse(test::read_file(settings_file())).dump(), record.dump());
  EXPECT_EQ(record["idle_unload_minutes"], 30);
  EXPECT_EQ(record["cloud_polish_configs"]["openai"]["model"], "gpt-4.1");
  // The value is saved as given even though putting it to use fails. That failure is looked for in
  // the log further down and is not an error for the caller.
  EXPECT_EQ(record["local_polish_runtime"]["base_url"], "not a url");
  // The plain hotkey key has no field of its own in the record; it lands in the dictate profile.
  EXPECT_EQ(record["shortcut_profiles"]["dictate"]["hotkey"], "Ctrl+Alt+D");

  // The side effects reached the real components (or reported their absence headless).
  const std::string log = log_text();
  // Both values of gpu_acceleration select the CPU here: the provider stays, and nothing Apple-only appears.
  EXPECT_EQ(log.find("provider_updated"), std::string::npos);
  EXPECT_EQ(log.find("coreml"), std::string::npos);
  // With no display or tray, some effects can only report that they could not happen. These log
  // lines still show that each update reached its component.
  EXPECT_NE(log.find("beep_player_disabled"), std::string::npos);
  EXPECT_NE(log.find("local_polish_runtime_configure_failed-settings_update"), std::string::npos);
  EXPECT_NE(log.find("shortcut_manager_not_available"), std::string::npos);
  EXPECT_NE(log.find("tray_show_failed"), std::string::npos);
}

TEST_F(IpcHarnessTest, UnknownKeysAndWrongTypesAreRefusedAndTheFileIsUntouched) {
  // A valid change comes first so that a settings file exists to compare with.
  run({update("theme_mode", "light")});
  const std::string before = test::read_file(settings_file());

  // Each value has the wrong shape for its key: an array for an object, text for an object, a
  // number for text. The minutes are 4294967296, which is 2 to the power of 32 and so one more
  // than a 32-bit unsigned number can hold.
  IpcRun r = run({
      update("foo", 1),
      update("cloud_stt_configs", Json::array()),
      update("local_polish_runtime", "http://127.0.0.1:8000/v1"),
      update("idle_unload_minutes", 4294967296ull),
      update("theme_mode", 1),
  });
  auto replies = answers(r);
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_EQ(replies[0], (Json{{"err", "Unknown setting key: foo"}}));
  const char* keys[] = {"cloud_stt_configs", "local_polish_runtime", "idle_unload_minutes", "theme_mode"};
  // The first reply is the unknown key, so reply i belongs to keys[i - 1]. The text after
  // "expected" differs by type and is not compared.
  for (size_t i = 1; i < replies.size(); ++i) {
    ASSERT_TRUE(replies[i].contains("err")) << replies[i].dump();
    EXPECT_TRUE(replies[i]["err"].get<std::string>().starts_with(std::string("Invalid value for setting `") +
                                                                 keys[i - 1] + "`: expected "))
        << replies[i].dump();
  }
  EXPECT_TRUE(events(r, "settings-changed").empty());
  // Equal bytes show that the refused updates did not even rewrite the file with the same content.
  EXPECT_EQ(test::read_file(settings_file()), before);
}

TEST_F(IpcHarnessTest, ProtocolAnswersEveryLine) {
  IpcRun r = run({
      Json{{"id", 1}, {"cmd", "get_platform"}},
      Json{{"sleep_ms", 1}},
      Json{{"id", "b"}, {"cmd", "download_model"}, {"args", {{"model_name", "x"}}}},
      Json{{"id", 3}, {"cmd", "no_such_command"}},
      Json{{"id", 4}, {"cmd", "get_log_content"}, {"args", {{"lines", 2.5}}}},
      Json{{"id", 5}, {"cmd", "get_available_subdomains"}, {"args", {{"domain", "legal"}}}},
  });
  auto replies = answers(r);
  // Six lines go in and five answers come out, since the pause gets no reply.
  ASSERT_EQ(replies.size(), 5u);
  // The id comes back with the type it was sent with, a number here and a string in the next
  // reply.
  EXPECT_EQ(replies[0], (Json{{"id", 1}, {"ok", "linux"}}));
  EXPECT_EQ(replies[1]["id"], "b");
  // Either the model commands are registered (then their argument error) or not.
  const std::string download_error = replies[1]["err"];
  EXPECT_TRUE(download_error ==
                  "invalid args `modelName` for command `download_model`: command download_model missing required key modelName" ||
              download_error.find("download_model") != std::string::npos)
      << download_error;
  EXPECT_NE(replies[2]["err"].get<std::string>().find("no_such_command"), std::string::npos);
  EXPECT_EQ(replies[3]["err"],
            "invalid args `lines` for command `get_log_content`: invalid type: floating point `2.5`, expected u64");
  EXPECT_EQ(replies[4]["ok"], Json::parse(R"(["general","civil","criminal","corporate","international"])"));
}

// A stop or cancel sent right after a start, without waiting for its answer,
// stops that start: every later start finds the recording ended.
TEST_F(IpcHarnessTest, AStopOrCancelSentRightAfterAStartStopsIt) {
  test::PulseServer pulse;
  // Without a sound server the test cannot say anything about recording, so it depends on one
  // being able to run.
  MURMEX_NEEDS(pulse.ready(), "no PulseAudio daemon can run here");
  ASSERT_TRUE(pulse.start_microphone());
  // These two updates carry no id, which is how their answers are told apart from the recording
  // commands later.
  std::vector<Json> input = {update("beep_on_record", false), update("window_context_enabled", false)};
  const int rounds = 40;
  for (int i = 0; i < rounds; ++i) {
    input.push_back(Json{{"id", 2 * i}, {"cmd", "start_recording"}});
    // Even rounds stop and odd rounds cancel. The ids run on without a gap: round 3 sends 6 for
    // its start and 7 for its cancel.
    input.push_back(Json{{"id", 2 * i + 1}, {"cmd", i % 2 ? "cancel_recording" : "stop_recording"}});
    // Pauses of 0, 10, 20, 30 and 40 ms in turn, so the next start meets the previous recording at
    // different stages of winding down.
    input.push_back(Json{{"sleep_ms", i % 5 * 10}});
  }
  input.push_back(Json{{"id", "last"}, {"cmd", "start_recording"}});
  input.push_back(Json{{"id", "end"}, {"cmd", "cancel_recording"}});
  IpcRun r = run(input);
  std::vector<Json> replies;
  for (const auto& a : answers(r))
    if (a.contains("id")) replies.push_back(a);
  // Two commands in each of 40 rounds and the closing pair make 82.
  ASSERT_EQ(replies.size(), 2u * rounds + 2) << r.output;
  for (int i = 0; i < rounds * 2; ++i) {
    SCOPED_TRACE("command " + std::to_string(i));
    EXPECT_EQ(replies[i]["id"], i) << "answered in the order sent";
    // A start that had slipped past its stop would still be recording, and the start of the next
    // round would then be answered with an error.
    EXPECT_TRUE(replies[i].contains("ok")) << replies[i].dump();
  }
  EXPECT_EQ(replies[rounds * 2]["id"], "last");
  EXPECT_TRUE(replies[rounds * 2].contains("ok")) << "the start after the last cancel: " << replies[rounds * 2].dump();
}

// Every file murmex keeps, except the settings files that hold the keys by design.
std::string kept_files_text(const fs::path& home, std::vector<fs::path>* modes_wrong = nullptr) {
  std::string all;
  // The error code keeps a root that does not exist from throwing; its loop simply does not run.
  for (const char* root : {"data", "state", "cache"}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home / root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const auto& p = it->path();
      // The prefix also leaves out copies set aside as settings.json.bad-, which hold the same
      // keys as the file they came from.
      if (it->is_regular_file() && !p.filename().string().starts_with("settings.json")) all += test::read_file(p);
      // Folders above murmex's own belong to the test's setup, so only paths with murmex in them
      // are judged. Links are looked at themselves and not followed.
      if (modes_wrong && p.lexically_relative(home).string().find("murmex") != std::string::npos) {
        auto perms = fs::symlink_status(p).permissions() & fs::perms::all;
        // A folder needs the execute bit to be entered, so 0700 is wanted there and 0600 for
        // everything else.
        auto want = it->is_directory() ? fs::perms::owner_all : (fs::perms::owner_read | fs::perms::owner_write);
        if (perms != want) modes_wrong->push_back(p);
      }
    }
  }
  return all;
}

TEST_F(IpcHarnessTest, KeysNeverReachTheLogsTheStoreOrTheOutput) {
  const std::vector<std::string> canaries = {"sk-canary-polish-7f3a9d", "sk-canary-stt-51c2e8", "sk-canary-local-0b6e44"};
  // A provider that echoes every key it was sent, as some do in their errors.
  test::HttpServer echo;
  const std::string body = R"({"error":"invalid key )" + canaries[0] + " " + canaries[1] + " " + canaries[2] + R"("})";
  // Answers any request with 401 and a body that quotes all three keys, so the text of an error is
  // the likeliest way for a key to get out.
  echo.otherwise([body](const test::HttpRequest&, test::Conn& c) { c.respond(401, "Unauthorized", body); });
  Json settings = {
      {"cloud_polish_enabled", true},
      {"active_cloud_polish_provider", "openai"},
      {"cloud_polish_configs",
       {{"openai", {{"provider_type", "openai"}, {"api_key", canaries[0]}, {"base_url", echo.url("/v1")}, {"model", "m"}}}}},
      {"cloud_stt_enabled", true},
      {"active_cloud_stt_provider", "elevenlabs"},
      {"cloud_stt_configs", {{"elevenlabs", {{"provider_type", "elevenlabs"}, {"api_key", canaries[1]}}}}},
      {"local_polish_runtime", {{"base_url", echo.url("/v1")}, {"api_key", canaries[2]}}},
  };
  test::write_file(settings_file(), settings.dump());
  IpcRun checks = run({call("check_active_cloud_polish_config", Json::object()),
                       call("check_active_cloud_stt_config", Json::object()),
                       call("check_local_polish_runtime_config", Json::object())});
  auto replies = answers(checks);
  ASSERT_EQ(replies.size(), 3u);
  // Async answers come in the order they finish; the provider refused the keys it was sent.
  EXPECT_GE(std::count_if(replies.begin(), replies.end(), [](const Json& r) { return r["ok"]["kind"] == "auth_failed"; }), 1)
      << replies[0].dump() << replies[1].dump() << replies[2].dump();
  // Without proof that a key was really sent, finding no key in the logs would mean little.
  bool key_sent = false;
  for (const auto& req : echo.requests()) key_sent |= req.raw.find(canaries[0]) != std::string::npos;
  EXPECT_TRUE(key_sent) << "the check never reached the provider with its key";

  // A damaged file whose parser error would quote the key.
  test::write_file(settings_file(), R"({"cloud_polish_configs":{"openai":{"api_key":")" + canaries[0] + "\x01" +
                                        R"("}}, "x": [)" + canaries[1] + "]}");
  IpcRun damaged = run({call("get_platform", Json::object())});

  // Gathers the kept files after both runs together with everything the two runs printed.
  const std::string kept = kept_files_text(dir_.path()) + checks.output + damaged.output;
  // Shows that the parse failure was logged, so the search below looks through a log that had
  // reason to mention the file.
  EXPECT_NE(kept.find("settings_parse_failed"), std::string::npos);
  for (const auto& c : canaries) EXPECT_EQ(kept.find(c), std::string::npos) << c << " leaked";
}

TEST_F(IpcHarnessTest, DataFoldersAndFilesAreTheUsersAloneOldInstallsIncluded) {
  // What an older version left: world-readable folders and files.
  const fs::path data = dir_ / "data" / "murmex";
  fs::create_directories(data / "recordings");
  fs::create_directories(dir_ / "state" / "murmex" / "logs");
  test::write_file(data / "recordings" / "old.wav", "RIFF");
  test::write_file(data / "transcription_history.db", "");
  test::write_file(dir_ / "state" / "murmex" / "logs" / "murmex.log.2020-01-01-00", "old\n");
  // Set explicitly, because the modes of newly made files depend on the umask of whoever runs the
  // tests.
  for (const auto& p : {data, data / "recordings", dir_ / "state" / "murmex", dir_ / "state" / "murmex" / "logs"})
    fs::permissions(p, fs::perms(0755));
  for (const auto& p : {data / "recordings" / "old.wav", data / "transcription_history.db"})
    fs::permissions(p, fs::perms(0644));

  // One command that writes the settings and one that uses the history, so both kinds of file are
  // touched before the modes are read.
  run({update("theme_mode", "dark"), call("get_dashboard_stats", Json::object())});
  std::vector<fs::path> wrong;
  // The returned text is not needed here; the call is made for its list of paths with wrong modes.
  kept_files_text(dir_.path(), &wrong);
  for (const auto& p : wrong) ADD_FAILURE() << p << " is readable by others";
  EXPECT_TRUE(fs::exists(data / "transcription_history.db-wal") || fs::exists(data / "transcription_history.db"));
}

TEST_F(IpcHarnessTest, HostileInputGetsAnErrorAndTheHarnessGoesOn) {
  // Balanced brackets, so the text is valid JSON and only its depth is at fault. A parser that
  // recurses once per level could run out of stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Sent as raw text, since run() would need the nesting as a Json value first. The second line is
  // an ordinary command whose answer shows that the process is still alive.
  IpcRun r = run_text(R"({"cmd":"get_platform","args":{"x":)" + deep + "}}\n" + R"({"cmd":"get_platform"})" + "\n");
  auto replies = answers(r);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]["err"], "invalid input line: JSON nested deeper than 256 levels");
  EXPECT_EQ(replies[1]["ok"], "linux");
}

TEST_F(IpcHarnessTest, AnUnreadableSettingsFileIsMovedAsideAndStartUpGoesOn) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  // Each of these can stall or break a plain read: opening a FIFO waits for a writer, the device
  // never ends, and a folder cannot be read as a file.
  const std::vector<Case> cases = {
      {"deeply nested", [](const fs::path& p) { test::write_file(p, std::string(100000, '[') + std::string(100000, ']')); }},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to an endless device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }},
  };
  for (const auto& c : cases) {
    // Clears the previous case, including its moved file, so the search for a moved file below
    // cannot find an old one.
    fs::remove_all(dir_ / "data");
    fs::create_directories(settings_file().parent_path());
    c.make(settings_file());
    auto notices = notices_after_start({call("get_settings", Json::object())});
    auto replies = answers(last_);
    ASSERT_EQ(replies.size(), 2u) << c.name;
    // The default theme, which shows that start-up went on with fresh settings.
    EXPECT_EQ(replies[1]["ok"]["theme_mode"], "system") << c.name;
    bool moved = false;
    for (const auto& e : fs::directory_iterator(settings_file().parent_path()))
      moved |= e.path().filename().string().starts_with("settings.json.bad-");
    EXPECT_TRUE(moved) << c.name;
    // The window hears of it, with where the file went.
    ASSERT_EQ(notices.size(), 1u) << c.name;
    EXPECT_EQ(notices[0]["kind"], "settings_set_aside") << c.name;
    const fs::path kept = notices[0]["path"].get<std::string>();
    EXPECT_TRUE(kept.filename().string().starts_with("settings.json.bad-")) << c.name;
    // The link case keeps a link to a device, so the entry itself is checked without following it.
    EXPECT_NE(fs::symlink_status(kept).type(), fs::file_type::not_found) << c.name;
  }
}

// One value of the wrong kind used to reset every setting: now it alone
// takes its default (or its template alone is dropped), the rest is kept,
// the whole file is kept aside and the window says so.
TEST_F(IpcHarnessTest, ASettingThatDoesNotReadIsResetAloneAndTheUserIsTold) {
  // Every field that must survive has a value other than its default. Otherwise a full reset could
  // pass for a field that was kept.
  const Json good = Json::parse(R"({
    "theme_mode": "dark",
    "custom_dictionary": "Kubernetes\nmurmex",
    "cloud_polish_configs": {"openai": {"provider_type": "openai", "api_key": "sk-kept-0123456789", "model": "m"}},
    "polish_custom_templates": [{"id": "custom_1", "name": "Mine", "system_prompt": "Be brief."}],
    "shortcut_profiles": {"dictate": {"hotkey": "Ctrl+Alt+D", "trigger_mode": "toggle",
                                      "action": {"Record": {"polish_template_id": null}}},
                          "riff": {"hotkey": "", "trigger_mode": "toggle",
                                   "action": {"Record": {"polish_template_id": "filler"}}}}
  })");
  // The spoil function damages one value in a copy of the good settings, reset is the path the
  // notice must give for it, and check looks at what took its place.
  struct Case {
    const char* name;
    std::function<void(Json&)> spoil;
    const char* reset;  // what the notice names
    std::function<void(const Json& record)> check;
  };
  // The path names the smallest part affected. A bad trigger mode falls back to hold while the
  // hotkey beside it stays, and the broken template is number 1 because it was added after the
  // good one at 0.
  const std::vector<Case> cases = {
      {"negative minutes", [](Json& j) { j["idle_unload_minutes"] = -1; }, "idle_unload_minutes",
       [](const Json& r) { EXPECT_EQ(r["idle_unload_minutes"], 5); }},
      {"theme as a number", [](Json& j) { j["theme_mode"] = 7; }, "theme_mode",
       [](const Json& r) { EXPECT_EQ(r["theme_mode"], "system"); }},
      {"unknown trigger", [](Json& j) { j["shortcut_profiles"]["dictate"]["trigger_mode"] = "press"; },
       "shortcut_profiles.dictate.trigger_mode",
       [](const Json& r) {
         EXPECT_EQ(r["shortcut_profiles"]["dictate"]["hotkey"], "Ctrl+Alt+D");
         EXPECT_EQ(r["shortcut_profiles"]["dictate"]["trigger_mode"], "hold");
       }},
      {"beep as text", [](Json& j) { j["beep_on_record"] = "yes"; }, "beep_on_record",
       [](const Json& r) { EXPECT_EQ(r["beep_on_record"], true); }},
      {"template without prompt",
       [](Json& j) { j["polish_custom_templates"].push_back(Json{{"id", "custom_2"}, {"name", "Broken"}}); },
       "polish_custom_templates[1]",
       [](const Json& r) { EXPECT_EQ(r["polish_custom_templates"].size(), 1u); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "data");
    fs::create_directories(settings_file().parent_path());
    Json spoiled = good;
    c.spoil(spoiled);
    // Kept as text, so the copy set aside can be compared byte for byte, formatting included.
    const std::string original = spoiled.dump(2);
    test::write_file(settings_file(), original);

    auto notices = notices_after_start({call("get_settings", Json::object())});
    auto replies = answers(last_);
    ASSERT_EQ(replies.size(), 2u) << c.name;
    const Json record = replies[1]["ok"];
    c.check(record);
    // Wrapping the literal in a string makes this a comparison of text and not of two pointers.
    // Only the theme case may show the default; the others keep dark.
    EXPECT_EQ(record["theme_mode"], c.reset == std::string("theme_mode") ? "system" : "dark") << c.name;
    EXPECT_EQ(record["custom_dictionary"], "Kubernetes\nmurmex") << c.name;
    EXPECT_EQ(record["cloud_polish_configs"]["openai"]["api_key"], "sk-kept-0123456789") << c.name;
    EXPECT_EQ(record["polish_custom_templates"][0]["system_prompt"], "Be brief.") << c.name;

    ASSERT_EQ(notices.size(), 1u) << c.name;
    EXPECT_EQ(notices[0]["kind"], "settings_partly_reset") << c.name;
    EXPECT_EQ(notices[0]["detail"], c.reset) << c.name;
    const fs::path kept = notices[0]["path"].get<std::string>();
    EXPECT_EQ(test::read_file(kept), original) << c.name;
    // What was kept is on disk, so the next start reads it without a word.
    auto again = notices_after_start({call("get_settings", Json::object())});
    EXPECT_TRUE(again.empty()) << c.name;
    auto second = answers(last_);
    ASSERT_EQ(second.size(), 2u) << c.name;
    // The second start must arrive at the same record with no notice, so the repair happens once
    // and not at each start.
    EXPECT_EQ(second[1]["ok"], record) << c.name;
  }
}

// A history file that is no history used to stop start-up (exit 1); now it
// is set aside whole, an empty history starts and the window says where the
// old one went.
TEST_F(IpcHarnessTest, ADamagedHistoryIsSetAsideAndAnEmptyOneStarts) {
  const fs::path db = dir_ / "data" / "murmex" / "transcription_history.db";
  // A real history of some size, to cut short.
  std::string full;
  {
    test::TempDir scratch;
    auto store = HistoryStore::open_at(scratch / "h.db", scratch / "rec");
    ASSERT_TRUE(store) << store.error();
    // Each entry stores a bit over 200 characters twice, so 300 of them come to more than 120,000
    // bytes, well above the 20,000 asserted below.
    for (int i = 0; i < 300; ++i) {
      NewTranscriptionEntry e;
      e.raw_text = e.final_text = "entry number " + std::to_string(i) + std::string(200, 'x');
      e.stt_engine = "whisper";
      ASSERT_TRUE((*store)->insert(std::move(e)));
    }
    // Resets the pointer inside the result, which closes the database. SQLite then folds its log
    // into the main file, so the read that follows gets all the entries.
    store->reset();
    full = test::read_file(scratch / "h.db");
  }
  ASSERT_GT(full.size(), 20000u);
  std::string random(8192, '\0');
  // A fixed formula gives bytes without an evident pattern that are still the same in each run, so
  // a failure can be repeated.
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 2654435761u) >> 13);

  // The make function puts the damage at the database's path, and kept_whole checks what was
  // moved, since a folder or a FIFO cannot be compared by its bytes.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::function<void(const fs::path& kept)> kept_whole;
  };
  // Takes the bytes by value into the returned function, which outlives this call.
  auto same_bytes = [](std::string bytes) {
    return [bytes](const fs::path& kept) { EXPECT_EQ(test::read_file(kept), bytes); };
  };
  // The cut-off copy begins with a genuine SQLite header but ends after 5000 bytes, so looking at
  // the header alone would accept it. The last case is a sound database whose table lacks a needed
  // column.
  const std::vector<Case> cases = {
      {"text", [&] { test::write_file(db, "not a database\n"); }, same_bytes("not a database\n")},
      {"random bytes", [&] { test::write_file(db, random); }, same_bytes(random)},
      {"a cut-off copy", [&] { test::write_file(db, full.substr(0, 5000)); }, same_bytes(full.substr(0, 5000))},
      {"a folder", [&] { fs::create_directories(db / "inside"); },
       [](const fs::path& kept) { EXPECT_TRUE(fs::is_directory(kept / "inside")); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0); },
       [](const fs::path& kept) { EXPECT_TRUE(fs::is_fifo(fs::symlink_status(kept))); }},
      {"a table without created_at",
       [&] {
         sqlite3* h = nullptr;
         ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
         ASSERT_EQ(sqlite3_exec(h,
                                "CREATE TABLE transcription_history (id TEXT PRIMARY KEY, raw_text TEXT);"
                                "INSERT INTO transcription_history VALUES ('a', 'kept words');",
                                nullptr, nullptr, nullptr),
                   SQLITE_OK);
         sqlite3_close(h);
       },
       [](const fs::path& kept) {
         sqlite3* h = nullptr;
         // Opened read-only, so the check cannot alter the file that is supposed to have been left
         // whole.
         ASSERT_EQ(sqlite3_open_v2(kept.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
         sqlite3_stmt* st = nullptr;
         ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT raw_text FROM transcription_history", -1, &st, nullptr), SQLITE_OK);
         ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
         EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "kept words");
         sqlite3_finalize(st);
         sqlite3_close(h);
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "data");
    fs::create_directories(db.parent_path());
    c.make();
    const auto entry = Json{{"filter", Json::object()}};
    auto notices = notices_after_start({call("get_transcription_history", entry)});
    auto replies = answers(last_);
    ASSERT_EQ(replies.size(), 2u) << c.name << last_.output;
    EXPECT_EQ(replies[1]["ok"], Json::array()) << c.name;
    ASSERT_EQ(notices.size(), 1u) << c.name;
    EXPECT_EQ(notices[0]["kind"], "history_set_aside") << c.name;
    const fs::path kept = notices[0]["path"].get<std::string>();
    // Moved within the same folder, where the user will find it beside the new database.
    EXPECT_EQ(kept.parent_path(), db.parent_path()) << c.name;
    EXPECT_TRUE(kept.filename().string().starts_with("transcription_history.db.bad-")) << c.name;
    c.kept_whole(kept);
    // Something new must lie at the old name, and it must be a regular file even when a folder or
    // a FIFO was there before.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(db))) << c.name;
  }
}

// The log is written only to a regular file of ours: a FIFO at its name
// used to hang start-up, a link or hard link made us append to (and chmod)
// its target, a link in the log folder's place had its target tightened and
// written into, and a link among the logs made get_log_content read its
// target.
TEST_F(IpcHarnessTest, LogFilesAreOursAloneWhateverLiesAtTheirNames) {
  const fs::path logs = dir_ / "state" / "murmex" / "logs";
  const auto now = std::chrono::system_clock::now();
  // This hour's and the next, in case the hour turns during the run.
  const std::string names[] = {log::log_file_name(now), log::log_file_name(now + std::chrono::hours(1))};
  const fs::path target = dir_ / "elsewhere.txt";
  const fs::path folder = dir_ / "elsewhere";

  // The make function is called once for each of the two log names and gets the full path of the
  // file to replace.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link", [&](const fs::path& p) { fs::create_symlink(target, p); }},
      {"a hard link", [&](const fs::path& p) { fs::create_hard_link(target, p); }},
      {"a linked folder",
       [&](const fs::path& p) {
         // The second call finds the folder already linked and has nothing left to do. The first
         // call can remove the folder because it is still empty then.
         if (fs::is_symlink(logs)) return;
         fs::remove(logs);
         fs::create_directory_symlink(folder, logs);
         fs::create_hard_link(target, folder / p.filename());
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "state");
    fs::remove_all(folder);
    fs::create_directories(logs);
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    // The target's words and its mode are set anew for each case, so a change made in one case
    // cannot hide in the next.
    test::write_file(target, "someone else's words\n");
    ::chmod(target.c_str(), 0644);
    for (const auto& n : names) c.make(logs / n);
    // An older "log" that is a link to a file of someone else's.
    fs::create_symlink(target, logs / "murmex.log.2000-01-01-00");

    auto started = std::chrono::steady_clock::now();
    notices_after_start({call("get_log_content", Json{{"lines", 1000}})});
    // A hang would last until the child's 60-second alarm, so a limit of 30 seconds tells a
    // blocked start from a slow one.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << c.name;
    auto replies = answers(last_);
    ASSERT_EQ(replies.size(), 2u) << c.name;
    // Asking for up to 1000 lines reaches back to the older log too, whose link must not be
    // followed.
    EXPECT_EQ(replies[1]["ok"].get<std::string>().find("someone else"), std::string::npos) << c.name;
    EXPECT_EQ(test::read_file(target), "someone else's words\n") << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // A log file of murmex's own would be tightened to 0600, so a changed mode here means the link
    // was followed. The folder is checked the same way for 0755.
    EXPECT_EQ(st.st_mode & 0777, 0644u) << c.name;
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << c.name;
  }
}

// An unusable folder gets a message of ours, on the console and in the
// window, and start-up goes on.
TEST_F(IpcHarnessTest, AnUnusableFolderIsToldAndStartUpGoesOn) {
  const std::pair<const char*, const char*> roots[] = {{"XDG_CACHE_HOME", "cache-file"},
                                                       {"XDG_STATE_HOME", "state-file"}};
  for (auto [var, name] : roots) {
    // A regular file at the place of the base folder, so creating anything below it has to fail.
    const fs::path file = dir_ / name;
    test::write_file(file, "a file where a folder belongs");
    // Replaces the variables of the round before, so one folder at a time is unusable and exactly
    // one notice can be expected.
    child_env_ = {{var, file.string()}};
    auto notices = notices_after_start({call("get_platform", Json::object())});
    EXPECT_EQ(answers(last_)[1]["ok"], "linux") << var;
    ASSERT_EQ(notices.size(), 1u) << var;
    EXPECT_EQ(notices[0]["kind"], "folder_unusable") << var;
    // Compared by its beginning, since the folder murmex wanted lies somewhere below the path that
    // was given.
    EXPECT_TRUE(notices[0]["path"].get<std::string>().starts_with(file.string())) << var;
    // The console message is looked for in the combined output, because it may be written to
    // stderr.
    EXPECT_NE(last_.output.find("murmex: cannot use the folder \"" + file.string()), std::string::npos) << var;
  }
}

}  // namespace
}  // namespace murmex
