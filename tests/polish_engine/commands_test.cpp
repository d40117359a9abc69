// The polish-model, template and status commands through the dispatcher.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "commands/dispatcher.h"
#include "commands/polish.h"
#include "events/sink.h"
#include "logging/log.h"
#include "polish_engine/manager.h"
#include "polish_engine/models.h"
#include "state/app_state.h"
#include "state/settings_file.h"
#include "support/bounded_wait.h"
#include "support/http_server.h"
#include "support/llama_stand_in.h"
#include "support/temp_dir.h"
#include "utils/paths.h"

namespace murmex {
namespace {

using namespace std::chrono_literals;
using commands::Json;
using commands::Result;

// Records events in the order they were emitted. The mutex is needed because a download emits
// while the test thread is polling for its progress.
class Events : public events::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view event, const events::Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
    return {};
  }
  // Returns copies, so the caller can examine them after the lock is released and while more
  // events arrive.
  std::vector<Json> named(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (auto& [n, p] : events_)
      if (n == name) out.push_back(p);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

// Gives each test its own home, event recorder, state and manager, and runs commands by name as
// the frontend would, through the dispatcher. The sink, the paths and the environment belong to
// the whole process, which is why TearDown has to put them back.
class PolishCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The members are already built when SetUp runs, so the temporary home is in force before
    // paths are looked up again.
    AppPaths::reset_for_tests();
    commands::register_polish_commands();
    events::set_sink(events_);
    state->polish_manager = std::make_shared<UnifiedPolishManager>();
  }
  void TearDown() override {
    // Detaches this test's recorder so that later events do not land in it.
    events::set_sink(nullptr);
    AppPaths::reset_for_tests();
  }

  // Starts a command without waiting, for tests that must act while it runs. The reply callback
  // outlives this function and may have to be copyable, which a promise is not, so the promise
  // sits behind a shared pointer.
  std::future<Result> start(std::string_view name, Json args = Json::object()) {
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    EXPECT_TRUE(commands::dispatch(state, name, std::move(args), [promise](Result r) { promise->set_value(std::move(r)); }));
    return future;
  }
  // Same as start, but waits up to 120s for the reply, so a command that never answers fails the
  // test instead of hanging it.
  Result call(std::string_view name, Json args = Json::object()) {
    return test::get_within(start(name, std::move(args)), std::chrono::seconds(120), std::string(name).c_str());
  }

  // Must stay ahead of scoped, whose initializer takes its path.
  test::TempDir home;
  test::ScopedHome scoped{home.path()};
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
};

// Follows three templates through create, update, list and delete, then checks that failed
// commands leave the settings file alone and how ids select a template. An empty name and prompt
// are accepted.
TEST_F(PolishCommandsTest, CustomTemplates) {
  auto created = call("create_polish_custom_template", {{"name", ""}, {"systemPrompt", ""}});
  ASSERT_TRUE(created) << created.error();
  const std::string id = (*created)["id"];
  // The prefix "user_" takes 5 characters and the unique part 36.
  EXPECT_EQ(id.size(), 41u);
  EXPECT_TRUE(id.starts_with("user_"));
  // Arguments use systemPrompt, but the reply and the stored form use system_prompt.
  EXPECT_EQ(created->dump(), R"({"id":")" + id + R"(","name":"","system_prompt":""})");
  auto second = call("create_polish_custom_template", {{"name", "B"}, {"systemPrompt", "be brief"}});
  auto third = call("create_polish_custom_template", {{"name", "C"}, {"systemPrompt", "c"}});
  const std::string id2 = (*second)["id"], id3 = (*third)["id"];

  ASSERT_TRUE(call("update_polish_custom_template", {{"id", id2}, {"name", "B2"}, {"systemPrompt", "briefer"}}));
  EXPECT_EQ(call("get_polish_template_prompt", {{"templateId", id2}}).value(), "briefer");
  auto list = call("get_polish_custom_templates").value();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1]["name"], "B2");  // kept its place

  log::ScopedCapture cap;
  ASSERT_TRUE(call("delete_polish_custom_template", {{"id", id}}));
  // The second logged field is the number of templates left: three were made and one is gone. Log
  // values are compared as text.
  EXPECT_EQ(cap.find("polish_custom_template_deleted")->fields.at(1).value, "2");
  // The file holds what the commands made; no settings event was sent.
  const std::string file_text = test::read_file(get_settings_path());
  EXPECT_NE(file_text.find(id3), std::string::npos);
  EXPECT_EQ(file_text.find(id), std::string::npos);
  EXPECT_TRUE(events_->named("settings-changed").empty());

  // Updating or deleting an id that does not exist must fail and leave the file the same to the
  // byte.
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, Json>>{
           {"update_polish_custom_template", {{"id", "user_x"}, {"name", "n"}, {"systemPrompt", "p"}}},
           {"delete_polish_custom_template", {{"id", "user_x"}}}}) {
    EXPECT_EQ(call(cmd, args).error(), "template not found: user_x");
    EXPECT_EQ(test::read_file(get_settings_path()), file_text);
  }

  // Built-in ids are never looked up among the custom templates.
  state->settings.lock()->polish_custom_templates.push_back({"filler", "mine", "not the built-in"});
  EXPECT_TRUE(call("get_polish_template_prompt", {{"templateId", "filler"}})->get<std::string>().starts_with(
      "Clean raw dictation"));
  // The form of the id picks the message: one starting with "user_" is treated as a missing custom
  // template, any other unmatched id as an unknown one.
  EXPECT_EQ(call("get_polish_template_prompt", {{"templateId", "user_nope"}}).error(), "template not found: user_nope");
  EXPECT_EQ(call("get_polish_template_prompt", {{"templateId", "nope"}}).error(), "unknown template: nope");
  auto builtins = call("get_polish_templates").value();
  ASSERT_EQ(builtins.size(), 6u);
  // Keys come out in alphabetical order, and the prompt text is not part of the list; it has to be
  // fetched by id.
  EXPECT_EQ(builtins[5].dump(),
            R"({"description":"Format as clear plain-text instructions for AI agents","id":"agent","name":"Agent Prompt"})");
}

TEST_F(PolishCommandsTest, ModelListAndUnknownIds) {
  auto rows = call("get_polish_models").value();
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[1]["id"], "qwen3.5-2b");
  std::vector<std::string> keys;
  // Collecting the keys pins the exact set of fields, so an added or renamed one fails here.
  for (auto it = rows[0].begin(); it != rows[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"compatibility", "downloaded", "id", "latency_profile", "name", "size"}));
  EXPECT_EQ(rows[0]["downloaded"], false);
  // "qwen" names an engine, not a model, so it must not match any of the longer ids.
  EXPECT_EQ(call("download_polish_model_by_id", {{"modelId", "qwen"}}).error(), "Unknown model: qwen");
  EXPECT_EQ(call("delete_polish_model_by_id", {{"modelId", "qwen"}}).error(), "Unknown model: qwen");
  // Asking about an unknown id is answered with false, while downloading or deleting it is an
  // error.
  EXPECT_EQ(call("is_polish_model_downloaded_for_model", {{"modelId", "qwen"}}).value(), false);
  EXPECT_EQ(call("cancel_polish_download", {{"modelId", "qwen3.5-0.8b"}}).error(),
            "No active download for model qwen3.5-0.8b");
  // Refused commands must not leave an entry behind, because an entry stands for a running
  // download.
  EXPECT_TRUE(state->polish_download_cancel_flags.lock()->empty());
}

// Points both the model host and its mirror at a local server, so downloads stay on this machine.
// The server is a member and therefore exists before SetUp asks for its address.
class PolishDownloadTest : public PolishCommandsTest {
 protected:
  void SetUp() override {
    PolishCommandsTest::SetUp();
    ::setenv("MURMEX_MODEL_HOST", server.base().c_str(), 1);
    ::setenv("MURMEX_MODEL_MIRROR", server.base().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("MURMEX_MODEL_HOST");
    ::unsetenv("MURMEX_MODEL_MIRROR");
    PolishCommandsTest::TearDown();
  }
  static std::string path_of(PolishModel m) {
    auto url = m.urls().front();
    return url.substr(url.find("/", url.find("//") + 2));
  }
  // Polls for at most 500 times 10ms, about 5s, and returns quietly even if nothing came, so the
  // caller has to check that there is an event.
  void wait_for_progress() {
    for (int i = 0; i < 500 && events_->named("polish-model-download-progress").empty(); ++i)
      std::this_thread::sleep_for(10ms);
  }
  test::HttpServer server;
};

// One model answers to two ids here. The download is started with gemma-4-e2b but is tracked and
// announced as gemma-2b-it, which decides what counts as a duplicate and which id can cancel it.
TEST_F(PolishDownloadTest, CancelDuplicateAndSecondIdOfAModel) {
  auto gemma = *PolishModel::from_id("gemma-2b-it");
  server.on(path_of(gemma), [&](const test::HttpRequest&, test::Conn& c) {
    // Promises the full size, sends three bytes and then stalls, which keeps the download open
    // while the test tries a duplicate and the cancellations.
    c.send_head(200, "OK", {{"Content-Length", std::to_string(gemma.minimum_file_bytes())}});
    c.send("abc");
    c.stall(20'000);
  });
  auto running = start("download_polish_model_by_id", {{"modelId", "gemma-4-e2b"}});
  wait_for_progress();
  auto progress = events_->named("polish-model-download-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress[0]["model_id"], "gemma-2b-it");
  EXPECT_EQ(progress[0].begin().key(), "downloaded");
  EXPECT_EQ(call("download_polish_model_by_id", {{"modelId", "gemma-2b-it"}}).error(),
            "Model gemma-2b-it is already downloading");
  // Cancelling compares the given id with the tracked one as it stands, so the second id finds
  // nothing.
  EXPECT_EQ(call("cancel_polish_download", {{"modelId", "gemma-4-e2b"}}).error(),
            "No active download for model gemma-4-e2b");
  ASSERT_TRUE(call("cancel_polish_download", {{"modelId", "gemma-2b-it"}}));
  // The wait of 10s is shorter than the 20s stall, so the download can only have ended through the
  // cancellation.
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  // A cancelled download replies with success and null; the event is what tells the frontend.
  EXPECT_EQ(running.get().value(), nullptr);
  EXPECT_EQ(events_->named("polish-model-download-cancelled"), std::vector<Json>{Json({{"model_id", "gemma-2b-it"}})});
  EXPECT_TRUE(state->polish_download_cancel_flags.lock()->empty());

  // A failure other than cancellation: its text, no event.
  server.serve(path_of(gemma), "gone", 404, "Not Found");
  auto failed = call("download_polish_model_by_id", {{"modelId", "gemma-2b-it"}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(events_->named("polish-model-download-complete").empty());
}

TEST_F(PolishDownloadTest, DownloadThenDeleteTheDefaultModel) {
  auto qwen = PolishModel::at(0);
  server.on(path_of(qwen), [&](const test::HttpRequest&, test::Conn& c) {
    // Serves exactly the smallest size that passes as a complete file.
    c.send_head(200, "OK", {{"Content-Length", std::to_string(qwen.minimum_file_bytes())}});
    c.send_generated(qwen.minimum_file_bytes());
  });
  // The pointer from lock() lives just for this statement, so the settings are free again when the
  // command runs.
  state->settings.lock()->polish_model = "lfm2-2.6b";  // the commands without id ignore the selection
  auto r = call("download_polish_model");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(events_->named("polish-model-download-complete"), std::vector<Json>{Json({{"model_id", "qwen3.5-0.8b"}})});
  auto progress = events_->named("polish-model-download-progress");
  ASSERT_FALSE(progress.empty());
  // The last progress event must report the end, with the total taken from the length the server
  // announced.
  EXPECT_EQ(progress.back()["progress"], 100);
  EXPECT_EQ(progress.back()["total"], qwen.minimum_file_bytes());
  EXPECT_EQ(call("is_polish_model_downloaded").value(), true);
  EXPECT_EQ(call("is_polish_model_downloaded_for_model", {{"modelId", "qwen3.5-0.8b"}}).value(), true);

  ASSERT_TRUE(call("delete_polish_model_by_id", {{"modelId", "qwen3.5-0.8b"}}));
  EXPECT_FALSE(std::filesystem::exists(get_polish_model_path_for(qwen)));
  EXPECT_EQ(call("is_polish_model_downloaded").value(), false);
  ASSERT_TRUE(call("delete_polish_model"));  // already gone: still announced
  EXPECT_EQ(events_->named("polish-model-deleted").size(), 2u);
}

TEST_F(PolishCommandsTest, StatusPreloadAndUnload) {
  test::StandInScript script(home.path());
  LocalPolishRuntimeSettings runtime;
  runtime.base_url = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/v1";
  runtime.server_command = test::stand_in_path();
  ASSERT_TRUE(state->polish_manager->configure_local_runtime(runtime));

  EXPECT_EQ(call("get_polish_model_status").value().dump(),
            R"({"current_model":"","engine_type":"","is_downloaded":false,"is_loaded":false,"runtime_ready":false})");
  EXPECT_EQ(call("preload_polish_model").error(), "No polish model selected");
  state->settings.lock()->polish_model = "mystery";
  EXPECT_EQ(call("preload_polish_model").error(), "Unknown polish model: mystery");
  // Preloading an unknown model is an error, but the status still answers, with an empty engine
  // type.
  EXPECT_EQ(call("get_polish_model_status").value()["engine_type"], "");

  state->settings.lock()->polish_model = "qwen3.5-0.8b";
  test::install_model_file(get_polish_model_path_for(PolishModel::at(0)), PolishModel::at(0).minimum_file_bytes());
  // Installing the file changes is_downloaded alone; loading takes a preload.
  EXPECT_EQ(call("get_polish_model_status").value().dump(),
            R"({"current_model":"qwen3.5-0.8b","engine_type":"qwen","is_downloaded":true,"is_loaded":false,)"
            R"("runtime_ready":false})");
  ASSERT_TRUE(call("preload_polish_model"));
  EXPECT_EQ(call("get_polish_model_status").value()["is_loaded"], true);
  // Taken before the unload, as the process can no longer be asked for afterwards.
  auto pid = state->polish_manager->runtime()->child_pid();
  ASSERT_TRUE(pid);
  ASSERT_TRUE(call("unload_polish_model"));
  // Checked without polling: the server must be gone by the time the unload replies.
  EXPECT_FALSE(test::process_alive(*pid));
  EXPECT_EQ(call("get_polish_model_status").value()["runtime_ready"], false);
  ASSERT_TRUE(call("unload_polish_model"));  // nothing loaded: still fine
}

// No server ships on Linux: the Polish tab asks whether one can be had and
// checks the path the user points at.
TEST_F(PolishCommandsTest, LocalServerLookupAndTheServerCommandCheck) {
  // Copied into a string because the variable is about to be overwritten, and guarded because
  // getenv may return null. PATH then holds one empty directory, which keeps a llama-server
  // installed on the machine from being found.
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const auto bin = home.path() / "bin";
  std::filesystem::create_directories(bin);
  ::setenv("PATH", bin.c_str(), 1);
  LocalPolishRuntimeSettings runtime;
  runtime.base_url = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/v1";
  ASSERT_TRUE(state->polish_manager->configure_local_runtime(runtime));
  // The manager and the settings are given the same runtime, so the two agree when the status is
  // put together.
  state->settings.lock()->local_polish_runtime = runtime;
  EXPECT_EQ(call("get_local_polish_server_status").value().dump(),
            R"({"answering":false,"command":"","configured_command":"","found":false})");

  test::write_file(bin / "llama-server", "#!/bin/sh\n");
  EXPECT_EQ(call("get_local_polish_server_status").value()["command"], (bin / "llama-server").string());
  ::setenv("PATH", saved_path.c_str(), 1);

  // Answers the models request in place of a real server. Nothing is launched here, so "answering"
  // reflects the address and "command" the configured path.
  test::HttpServer server;
  server.serve("/v1/models", R"({"data":[]})");
  runtime.base_url = server.url("/v1");
  runtime.server_command = test::stand_in_path();
  ASSERT_TRUE(state->polish_manager->configure_local_runtime(runtime));
  state->settings.lock()->local_polish_runtime = runtime;
  auto found = call("get_local_polish_server_status").value();
  EXPECT_EQ(found["command"], test::stand_in_path());
  EXPECT_EQ(found["configured_command"], test::stand_in_path());
  EXPECT_EQ(found["answering"], true);
  EXPECT_EQ(found["found"], true);

  test::write_file(home.path() / "notes.txt", "x");
  // Each path gets past the checks before its own: absolute, then present, then a regular file,
  // then executable. An empty path counts as not absolute.
  const std::pair<std::string, const char*> cases[] = {
      {"", "not_absolute"},
      {"llama-server", "not_absolute"},
      {(home.path() / "nope").string(), "missing"},
      {bin.string(), "not_a_file"},
      {(home.path() / "notes.txt").string(), "not_executable"},
  };
  for (const auto& [path, problem] : cases)
    EXPECT_EQ(call("check_local_polish_server_command", {{"command", path}}).error(), problem) << path;
  EXPECT_TRUE(call("check_local_polish_server_command", {{"command", test::stand_in_path()}}));
}

}  // namespace
}  // namespace murmex
