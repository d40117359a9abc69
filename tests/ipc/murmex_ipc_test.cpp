// Drives the murmex-ipc harness as a separate process, as the web UI would.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace murmex {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

struct IpcRun {
  std::vector<Json> lines;
  int exit_code = -1;
};

class IpcHarnessTest : public ::testing::Test {
 protected:
  fs::path settings_file() const { return dir_ / "data" / "murmex" / "settings.json"; }

  std::string log_text() const {
    std::string all;
    fs::path logs = dir_ / "state" / "murmex" / "logs";
    if (!fs::is_directory(logs)) return all;
    for (const auto& e : fs::directory_iterator(logs)) all += test::read_file(e.path());
    return all;
  }

  IpcRun run(const std::vector<Json>& input) {
    std::string text;
    for (const auto& j : input) text += j.dump() + "\n";
    const fs::path in = dir_ / "in.jsonl", out = dir_ / "out.jsonl", err = dir_ / "err.txt";
    test::write_file(in, text);
    pid_t pid = fork();
    if (pid == 0) {
      const std::string home = dir_.path().string();
      setenv("HOME", home.c_str(), 1);
      setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
      setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
      setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
      unsetenv("DISPLAY");
      int fd_in = open(in.c_str(), O_RDONLY);
      int fd_out = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int fd_err = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd_in, 0);
      dup2(fd_out, 1);
      dup2(fd_err, 2);
      execl(MURMEX_BIN_DIR "/murmex-ipc", "murmex-ipc", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    IpcRun r;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream lines(test::read_file(out));
    std::string line;
    while (std::getline(lines, line)) {
      auto j = Json::parse(line, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << "not one JSON line: " << line;
      r.lines.push_back(std::move(j));
    }
    EXPECT_EQ(r.exit_code, 0) << test::read_file(err);
    return r;
  }

  static Json call(std::string_view cmd, Json args) { return Json{{"cmd", cmd}, {"args", std::move(args)}}; }
  static Json update(std::string_view key, Json value) {
    return call("update_settings", Json{{"key", key}, {"value", std::move(value)}});
  }
  static std::vector<Json> answers(const IpcRun& r) {
    std::vector<Json> out;
    for (const auto& l : r.lines)
      if (!l.contains("event")) out.push_back(l);
    return out;
  }
  static std::vector<Json> events(const IpcRun& r, std::string_view name) {
    std::vector<Json> out;
    for (const auto& l : r.lines)
      if (l.contains("event") && l["event"] == name) out.push_back(l["payload"]);
    return out;
  }

  test::TempDir dir_;
};

TEST_F(IpcHarnessTest, UpdateSettingsOfEachKindSavesAnnouncesAndRunsItsEffect) {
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
  for (size_t i = 0; i + 1 < replies.size(); ++i) EXPECT_EQ(replies[i], (Json{{"ok", nullptr}})) << i;
  const Json record = replies.back()["ok"];

  // One announcement per change, each carrying the whole record; the last is the saved one.
  auto changed = events(r, "settings-changed");
  ASSERT_EQ(changed.size(), input.size() - 1);
  EXPECT_EQ(changed.back().dump(), record.dump());
  EXPECT_EQ(changed.front()["theme_mode"], "dark");
  EXPECT_EQ(changed.front()["vad_enabled"], false);
  EXPECT_EQ(Json::parse(test::read_file(settings_file())).dump(), record.dump());
  EXPECT_EQ(record["idle_unload_minutes"], 30);
  EXPECT_EQ(record["cloud_polish_configs"]["openai"]["model"], "gpt-4.1");
  EXPECT_EQ(record["local_polish_runtime"]["base_url"], "not a url");
  EXPECT_EQ(record["shortcut_profiles"]["dictate"]["hotkey"], "Ctrl+Alt+D");

  // The side effects reached the real components (or reported their absence headless).
  const std::string log = log_text();
  // Both values of gpu_acceleration select the CPU here: the provider stays, and nothing Apple-only appears.
  EXPECT_EQ(log.find("provider_updated"), std::string::npos);
  EXPECT_EQ(log.find("coreml"), std::string::npos);
  EXPECT_NE(log.find("beep_player_disabled"), std::string::npos);
  EXPECT_NE(log.find("local_polish_runtime_configure_failed-settings_update"), std::string::npos);
  EXPECT_NE(log.find("shortcut_manager_not_available"), std::string::npos);
  EXPECT_NE(log.find("tray_show_failed"), std::string::npos);
}

TEST_F(IpcHarnessTest, UnknownKeysAndWrongTypesAreRefusedAndTheFileIsUntouched) {
  run({update("theme_mode", "light")});
  const std::string before = test::read_file(settings_file());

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
  for (size_t i = 1; i < replies.size(); ++i) {
    ASSERT_TRUE(replies[i].contains("err")) << replies[i].dump();
    EXPECT_TRUE(replies[i]["err"].get<std::string>().starts_with(std::string("Invalid value for setting `") +
                                                                 keys[i - 1] + "`: expected "))
        << replies[i].dump();
  }
  EXPECT_TRUE(events(r, "settings-changed").empty());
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
  ASSERT_EQ(replies.size(), 5u);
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

}  // namespace
}  // namespace murmex
