// The whole path in the headless program: preload starts the stand-in server
// as the configured command, the status reports it ready, and a murmex killed
// with SIGKILL leaves no server behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/llama_stand_in.h"
#include "support/temp_dir.h"

namespace murmex {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

TEST(PolishServerLifetime, KilledProgramLeavesNoServerBehind) {
  test::TempDir dir;
  test::StandInScript script(dir.path());
  const std::string home = dir.path().string();
  // This is 450 MiB, above the 400 MiB needed for this model, at the place where the child will
  // look once its home is set.
  test::install_model_file(dir / "data/murmex/models/Qwen3.5-0.8B-Q5_K_M.gguf", 471'859'200);
  const uint16_t port = test::free_port();
  const Json runtime = {{"base_url", "http://127.0.0.1:" + std::to_string(port) + "/v1"},
                        {"server_command", test::stand_in_path()},
                        {"ready_timeout_secs", 10}};
  std::string input;
  // One command per line, in an order that matters: the runtime and the model must be set before
  // the preload. The closing sleep of 60s outlasts the 15s of polling below, so the program is
  // still running when it is killed.
  for (const Json& line : {Json{{"cmd", "update_settings"}, {"args", {{"key", "local_polish_runtime"}, {"value", runtime}}}},
                           Json{{"cmd", "update_settings"}, {"args", {{"key", "polish_model"}, {"value", "qwen3.5-0.8b"}}}},
                           Json{{"cmd", "preload_polish_model"}, {"args", Json::object()}},
                           Json{{"cmd", "get_polish_model_status"}, {"args", Json::object()}},
                           Json{{"sleep_ms", 60000}}})
    input += line.dump() + "\n";
  test::write_file(dir / "in.jsonl", input);
  const auto out = dir / "out.jsonl";
  pid_t pid = fork();
  if (pid == 0) {
    test::set_child_home(home);
    unsetenv("DISPLAY");
    int in_fd = open((dir / "in.jsonl").c_str(), O_RDONLY);
    int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err_fd = open((dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // The arguments end with a null pointer, cast because a variadic call does not convert it. If
    // the program cannot be started, _exit leaves without running the test process's own exit
    // handlers.
    execl(MURMEX_BIN_DIR "/murmex-ipc", "murmex-ipc", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  Json status;
  // Up to 300 rounds of 50ms, each reading the output again from the start. A line caught half
  // written does not parse, is skipped and gets read whole in a later round.
  for (int i = 0; i < 300 && status.is_null(); ++i) {
    std::this_thread::sleep_for(50ms);
    std::ifstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      auto j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("ok") && j["ok"].is_object() && j["ok"].contains("runtime_ready")) status = j["ok"];
    }
  }
  ASSERT_FALSE(status.is_null()) << test::read_file(out);
  EXPECT_EQ(status["runtime_ready"], true) << status.dump();
  EXPECT_EQ(status["is_loaded"], true);
  // The server is a child of the killed program, not of this test, so its pid has to come from the
  // script's record.
  auto launches = script.launches();
  ASSERT_EQ(launches.size(), 1u);
  const pid_t server = launches[0]["pid"];
  ASSERT_TRUE(test::process_alive(server));

  // SIGKILL cannot be caught, so no shutdown code in the program gets to run.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  // Allows about 2s for the server to go.
  for (int i = 0; i < 100 && test::process_alive(server); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(test::process_alive(server));
  // Keeps a failed test from leaving a stray server.
  if (test::process_alive(server)) kill(server, SIGKILL);
}

}  // namespace
}  // namespace murmex
