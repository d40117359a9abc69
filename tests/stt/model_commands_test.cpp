// The speech-model commands through the dispatcher, on a real models directory.
#include <gtest/gtest.h>

#include <future>

#include "commands/dispatcher.h"
#include "commands/model.h"
#include "state/app_state.h"
#include "stt_engine/unified_manager.h"
#include "support/bounded_wait.h"
#include "support/sensevoice_model.h"
#include "support/temp_dir.h"
#include "utils/paths.h"

namespace murmex {
namespace {

using commands::Json;
using commands::Result;

// Fixture that gives each test its own scratch home, models directory and AppState, so presence
// checks depend only on what the test installs. The members are built before SetUp runs, so the
// scoped home exists by the time models_dir() is read for the engine manager.
class ModelCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppPaths::reset_for_tests();
    commands::register_model_commands();
    state->engine_manager = std::make_shared<UnifiedEngineManager>(AppPaths::models_dir());
  }
  void TearDown() override { AppPaths::reset_for_tests(); }

  // Turns the callback-style dispatcher into a blocking call. The callback co-owns the promise, so
  // a reply may come after dispatch has returned and from another thread. A reply that stays out
  // for 120 s ends the whole test program through get_within.
  Result call(std::string_view name, Json args = Json::object()) {
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    EXPECT_TRUE(commands::dispatch(state, name, std::move(args), [promise](Result r) { promise->set_value(std::move(r)); }));
    return test::get_within(future, std::chrono::seconds(120), std::string(name).c_str());
  }
  // Writes the settings directly instead of through a command, so a test can store an engine name
  // that does not exist, such as "tiny". The lock ends with this function, before the next command
  // reads the settings.
  void select(const std::string& engine, const std::string& model) {
    auto s = state->settings.lock();
    s->stt_engine = engine;
    s->model = model;
  }

  // Declaration order matters: scoped takes home's path, and it is destroyed before the directory
  // it points to.
  test::TempDir home;
  test::ScopedHome scoped{home.path()};
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
};

TEST_F(ModelCommandsTest, ListsLeaveOutTheOnDeviceModelHere) {
  auto all = call("get_models");
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 4u);
  for (const auto& row : *all) EXPECT_NE(row["engine"], "ane");
  // Pins the key order of a row. An object with sorted keys would start with "engine", since that
  // comes before "name".
  EXPECT_EQ((*all)[0].begin().key(), "name");

  // A known engine without models here answers with an empty list, while an unknown engine name,
  // as in the last check, is an error.
  EXPECT_EQ(call("get_models_for_engine", {{"engine", "ane"}}).value(), Json::array());
  auto whisper = call("get_models_for_engine", {{"engine", "Whisper"}});
  ASSERT_TRUE(whisper);
  ASSERT_EQ(whisper->size(), 2u);
  EXPECT_EQ((*whisper)[1]["name"], "whisper-small");
  EXPECT_EQ(call("get_models_for_engine", {{"engine", "tiny"}}).error(), "Unknown engine type: tiny");
}

TEST_F(ModelCommandsTest, PresenceByNameOrEngine) {
  test::install_sensevoice(state->engine_manager->models_dir(), true);
  EXPECT_EQ(call("is_model_downloaded", {{"modelName", "sense-voice-small"}}).value(), true);
  // A model name that is not a local model answers false rather than failing.
  EXPECT_EQ(call("is_model_downloaded", {{"modelName", "cloud"}}).value(), false);
  EXPECT_EQ(call("is_model_downloaded", {{"modelName", "mystery"}}).value(), false);
  EXPECT_EQ(
      call("is_model_downloaded_for_engine", {{"engine", "sensevoice"}, {"modelName", "sense-voice-small"}}).value(),
      true);
  // The files are on disk, but the model does not belong to this engine, so the answer is false.
  EXPECT_EQ(call("is_model_downloaded_for_engine", {{"engine", "whisper"}, {"modelName", "sense-voice-small"}}).value(),
            false);
  EXPECT_EQ(call("is_model_downloaded_for_engine", {{"engine", "x"}, {"modelName", "sense-voice-small"}}).error(),
            "Unknown engine type: x");

  auto recs = call("recommend_models_by_language", {{"language", "zh-CN"}});
  ASSERT_TRUE(recs);
  // Comparing the dumped text fixes the key order too. "downloaded" is true because of the install
  // at the top of this test.
  EXPECT_EQ(recs->dump(),
            R"j([{"accuracy_score":9,"display_name":"SenseVoice Small (229M)","downloaded":true,)j"
            R"j("engine_type":"sensevoice","model_name":"sense-voice-small","size_mb":229,"speed_score":8}])j");
  EXPECT_EQ(call("recommend_models_by_language", {{"language", "auto"}})->size(), 5u);
}

TEST_F(ModelCommandsTest, StatusReportsTheSelectionAsStored) {
  select("Whisper", "whisper-base");
  EXPECT_EQ(call("get_model_status")->dump(),
            R"({"current_model":"whisper-base","engine_type":"Whisper","is_loaded":false})");
  // The stored engine name is only parsed when a command needs it, so both commands report the
  // same error.
  select("tiny", "whisper-base");
  EXPECT_EQ(call("get_model_status").error(), "Invalid engine type: Unknown engine type: tiny");
  EXPECT_EQ(call("preload_model").error(), "Invalid engine type: Unknown engine type: tiny");
}

TEST_F(ModelCommandsTest, PreloadAndUnload) {
  select("sensevoice", "sense-voice-small");
  // A failed preload must leave nothing in the cache, and unloading with nothing loaded still
  // succeeds with null.
  EXPECT_EQ(call("preload_model").error(), "Model 'sense-voice-small' not downloaded. Please download it first.");
  EXPECT_FALSE(state->engine_manager->cached_key());
  EXPECT_EQ(call("unload_model").value(), nullptr);

  // The selection is unchanged; only the files on disk turn the same preload from an error into a
  // success.
  test::install_sensevoice(state->engine_manager->models_dir(), true);
  EXPECT_EQ(call("preload_model").value(), nullptr);
  EXPECT_TRUE(state->engine_manager->cached_key());
  EXPECT_EQ(call("unload_model").value(), nullptr);
  EXPECT_FALSE(state->engine_manager->cached_key());
  EXPECT_EQ(call("get_model_status")->at("is_loaded"), true) << "presence on disk, not in memory";
}

}  // namespace
}  // namespace murmex
