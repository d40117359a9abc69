#include "polish_engine/manager.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "polish_engine/compatibility.h"
#include "polish_engine/models.h"
#include "support/bounded_wait.h"
#include "support/llama_stand_in.h"
#include "support/temp_dir.h"
#include "utils/paths.h"
#include "utils/runtime.h"

namespace murmex {
namespace {

namespace asio = boost::asio;
constexpr uint64_t kMiB = 1024 * 1024;

TEST(PolishCatalogue, ModelsAndFamilies) {
  std::vector<std::string> ids;
  for (const auto& m : get_all_polish_models()) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"qwen3.5-0.8b", "qwen3.5-2b", "qwen3-4b", "lfm2.5-1.2b", "lfm2-2.6b",
                                           "gemma-2b-it", "glm-4.7-flash-reap-23b-a3b"}));
  // gemma-4-e2b is an alias that leads to the same entry, file name and id as gemma-2b-it. The
  // lookup by file name does not take it, and ids must match in case.
  EXPECT_EQ(PolishModel::from_id("gemma-4-e2b"), PolishModel::from_id("gemma-2b-it"));
  EXPECT_EQ(PolishModel::from_id("gemma-4-e2b")->filename(), "gemma-2b-it.Q4_K_M.gguf");
  EXPECT_EQ(GemmaModelDef::from_id("gemma-4-e2b")->id, "gemma-2b-it");
  EXPECT_EQ(GemmaModelDef::from_filename("gemma-4-e2b"), nullptr);
  EXPECT_FALSE(PolishModel::from_id("Qwen3.5-0.8b"));
  // The floors are 450 MiB, 577.5 MiB and 10650 MiB in bytes. The first is the boundary the load
  // test below uses.
  EXPECT_EQ(PolishModel::at(0).minimum_file_bytes(), 471'859'200u);
  EXPECT_EQ(PolishModel::at(1).minimum_file_bytes(), 605'552'640u);
  EXPECT_EQ(PolishModel::at(6).minimum_file_bytes(), 11'167'334'400u);
  auto urls = PolishModel::at(0).urls();
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_TRUE(urls[0].ends_with("/resolve/main/Qwen3.5-0.8B-Q5_K_M.gguf"));

  UnifiedPolishManager m;
  struct Case {
    const char* id;
    std::optional<PolishEngineType> engine;
  };
  // An id need not be in the catalogue to select an engine, as qwen-anything and lfm9 show. There
  // is no default engine: glm4 and the empty id give nullopt.
  for (const auto& c : {Case{"qwen-anything", PolishEngineType::Qwen}, Case{"lfm9", PolishEngineType::Lfm},
                        Case{"gemma-x", PolishEngineType::Gemma}, Case{"glm-4.7-flash-reap-23b-a3b", PolishEngineType::Glm},
                        Case{"glm4", std::nullopt}, Case{"", std::nullopt}})
    EXPECT_EQ(m.get_engine_by_model_id(c.id), c.engine) << c.id;
  // The model has to belong to the engine asked for, so an lfm2 id gives no file name under Qwen.
  // Cloud hands the name back unchanged.
  EXPECT_FALSE(m.get_model_filename(PolishEngineType::Qwen, "lfm2-2.6b"));
  EXPECT_EQ(m.get_model_filename(PolishEngineType::Cloud, "gpt"), "gpt");
  EXPECT_EQ(polish_model_id_from_filename("LFM2-2.6B-Q4_K_M.gguf"), "lfm2-2.6b");
}

TEST(PolishCompatibility, Ratings) {
  struct Case {
    const char* id;
    std::optional<uint64_t> memory;
    uint64_t cpus;
    const char *level, *code;
  };
  // The minimum is inclusive: for qwen3.5-0.8b, 4095 MB is unsupported and 4096 MB is limited.
  // Unknown memory gives limited rather than unsupported, even for the 23b model.
  const Case cases[] = {
      {"qwen3.5-2b", 16384, 8, "smooth", "smooth"},
      {"qwen3.5-2b", 16384, 2, "limited", "cpu_threads_low"},
      {"qwen3.5-2b", 8192, 8, "limited", "memory_below_recommended"},
      {"qwen3.5-0.8b", 4095, 8, "unsupported", "memory_below_minimum"},
      {"qwen3.5-0.8b", 4096, 8, "limited", "memory_below_recommended"},
      {"glm-4.7-flash-reap-23b-a3b", std::nullopt, 64, "limited", "memory_unknown"},
  };
  for (const auto& c : cases) {
    auto r = assess_polish_model_compatibility(c.id, DeviceProfile{c.memory, c.cpus}).to_json();
    EXPECT_EQ(r["level"], c.level) << c.id;
    EXPECT_EQ(r["code"], c.code) << c.id;
  }
  // An unlisted id is rated against 8192 and 16384 MB. Even with a single CPU the code is
  // memory_unknown, so missing memory is reported ahead of few threads. Comparing the dumped text
  // also pins the key order.
  auto unknown = assess_polish_model_compatibility("mystery", DeviceProfile{std::nullopt, 1}).to_json();
  EXPECT_EQ(unknown.dump(),
            R"({"level":"limited","code":"memory_unknown","minimum_memory_mb":8192,"recommended_memory_mb":16384,)"
            R"("device_memory_mb":null,"logical_cpu_count":1})");
  EXPECT_EQ(polish_model_latency_profile("mystery").to_json().dump(),
            R"({"class":"balanced","code":"balanced_rewrite","recommended_templates":["filler","chat","formal"],)"
            R"("caution_templates":["document","agent"]})");
  EXPECT_EQ(polish_model_latency_profile("gemma-4-e2b").to_json(), polish_model_latency_profile("gemma-2b-it").to_json());
  EXPECT_EQ(polish_model_latency_profile("glm-4.7-flash-reap-23b-a3b").to_json()["caution_templates"],
            nlohmann::json({"filler", "chat", "concise", "formal"}));
}

TEST(PolishCompatibility, Meminfo) {
  EXPECT_EQ(memory_mb_from_meminfo("MemFree: 1 kB\nMemTotal:       16777216 kB\n"), 16384u);
  // What the kernel leaves usable is below the installed size: 24103 MiB on a
  // 24 GiB machine, about 7.6 GiB on an 8 GiB one.
  EXPECT_EQ(memory_mb_from_meminfo("MemTotal:       24681872 kB\n"), 24576u);
  EXPECT_EQ(memory_mb_from_meminfo("MemTotal:        7990000 kB\n"), 8192u);
  EXPECT_EQ(assess_polish_model_compatibility("qwen3.5-2b", {memory_mb_from_meminfo("MemTotal: 7990000 kB\n"), 8}).code,
            "memory_below_recommended")
      << "an 8 GB machine meets the 2B models' minimum";
  // An unreadable total gives nullopt, not 0. The rating turns nullopt into memory_unknown, while
  // 0 would look like a machine with too little memory.
  EXPECT_EQ(memory_mb_from_meminfo("MemTotal: lots\n"), std::nullopt);
  EXPECT_EQ(memory_mb_from_meminfo(""), std::nullopt);
  auto here = DeviceProfile::current();
  EXPECT_TRUE(here.memory_mb);
  EXPECT_GE(here.logical_cpu_count, 1u);
}

class PolishManagerTest : public ::testing::Test {
 protected:
  PolishManagerTest() : home_(dir_.path()), script_(dir_.path()) {
    LocalPolishRuntimeSettings s;
    s.base_url = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/v1";
    s.server_command = test::stand_in_path();
    s.ready_timeout_secs = 5;
    // ASSERT cannot be used in a constructor because it returns from the function, so a failed
    // setup is recorded and the test body still runs.
    EXPECT_TRUE(manager_.configure_local_runtime(s));
  }
  // Runs the coroutine on the io context and blocks the calling thread on its future, with a bound
  // of 120 seconds. It must be called from outside that context, or it could hold up the work it
  // waits for.
  std::expected<PolishResult, std::string> polish(PolishEngineType type, PolishRequest r) {
    return test::get_within(asio::co_spawn(rt::io(), manager_.polish(type, std::move(r)), asio::use_future),
                            std::chrono::seconds(120), "polish");
  }
  // The order matters: home_ and script_ are built from the path of dir_, and manager_ is
  // destroyed first, while the directory and the script still exist.
  test::TempDir dir_;
  test::ScopedHome home_;
  test::StandInScript script_;
  UnifiedPolishManager manager_;
};

TEST_F(PolishManagerTest, LoadModelChecksTheFileThenStartsTheServer) {
  auto unknown = manager_.load_model(PolishEngineType::Qwen, "lfm2-2.6b");
  EXPECT_EQ(unknown.error(), "Model not found: lfm2-2.6b");
  EXPECT_EQ(manager_.load_model(PolishEngineType::Cloud, "gpt").error(), "Model file not fully downloaded: gpt");
  const auto file = AppPaths::models_dir() / "Qwen3.5-0.8B-Q5_K_M.gguf";
  // One byte under the floor counts as an unfinished download; exactly 471859200 bytes, below, is
  // accepted.
  test::install_model_file(file, 471'859'200 - 1);
  EXPECT_EQ(manager_.load_model(PolishEngineType::Qwen, "qwen3.5-0.8b").error(),
            "Model file not fully downloaded: Qwen3.5-0.8B-Q5_K_M.gguf");
  test::install_model_file(file, 471'859'200);
  EXPECT_TRUE(manager_.is_model_downloaded(PolishEngineType::Qwen, "qwen3.5-0.8b"));
  ASSERT_TRUE(manager_.load_model(PolishEngineType::Qwen, "qwen3.5-0.8b"));
  EXPECT_TRUE(manager_.is_local_runtime_ready());
  auto pid = manager_.runtime()->child_pid();
  ASSERT_TRUE(pid);
  manager_.clear_cache();
  EXPECT_FALSE(test::process_alive(*pid));
  EXPECT_FALSE(manager_.is_local_runtime_ready());
}

TEST_F(PolishManagerTest, PolishStartsTheServerAndKeepsAcceptedFiles) {
  EXPECT_EQ(polish(PolishEngineType::Cloud, PolishRequest("t", "")).error(), "Engine not found: Cloud");
  EXPECT_TRUE(script_.launches().empty());
  const auto file = AppPaths::models_dir() / "Qwen3.5-0.8B-Q5_K_M.gguf";
  test::install_model_file(file, 471'859'200);
  script_.set({{"answer", "Polished."}});
  auto r = polish(PolishEngineType::Qwen, PolishRequest("raw", "").with_model("Qwen3.5-0.8B-Q5_K_M.gguf"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "Polished.");
  ASSERT_EQ(script_.launches().size(), 1u);
  // The request names the model by file, yet the server gets the catalogue id. The arguments are
  // --model, path, --alias, id, so index 3 is the alias.
  EXPECT_EQ(script_.launches()[0]["argv"][3], "qwen3.5-0.8b");

  // Deleted: the cached acceptance still holds, so the request reaches the client's own file check.
  std::filesystem::remove(file);
  auto cached = polish(PolishEngineType::Qwen, PolishRequest("raw", "").with_model("Qwen3.5-0.8B-Q5_K_M.gguf"));
  EXPECT_EQ(cached.error(), "Model not found: Qwen3.5-0.8B-Q5_K_M.gguf");
  // Clearing also drops the remembered acceptance, so the next request fails in the manager's file
  // check, with a different message from the one above.
  manager_.clear_cache();
  auto cleared = polish(PolishEngineType::Qwen, PolishRequest("raw", "").with_model("Qwen3.5-0.8B-Q5_K_M.gguf"));
  EXPECT_EQ(cleared.error(), "Model file not found: Qwen3.5-0.8B-Q5_K_M.gguf");
}

}  // namespace
}  // namespace murmex
