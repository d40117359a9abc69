// Speech-model provisioning and the download commands against a loopback
// model host and mirror (the host overrides point at the test server).
#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "commands/model.h"
#include "events/sink.h"
#include "state/app_state.h"
#include "stt_engine/unified_manager.h"
#include "support/http_server.h"
#include "support/sensevoice_model.h"
#include "support/temp_dir.h"
#include "utils/download_marker.h"
#include "utils/paths.h"
#include "utils/runtime.h"

namespace murmex {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using commands::Json;
using commands::Result;

constexpr const char* kSenseVoiceRepo = "/csukuangfj/sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17/resolve/main/";
constexpr const char* kVadPath = "/onnx-community/silero-vad/resolve/main/onnx/model.onnx";

class RecordingSink : public events::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view event, const events::Json& payload) override {
    std::lock_guard lock(mutex);
    records.emplace_back(std::string(event), payload);
    return {};
  }
  std::vector<std::pair<std::string, events::Json>> of(const std::string& name) {
    std::lock_guard lock(mutex);
    std::vector<std::pair<std::string, events::Json>> out;
    for (auto& r : records)
      if (r.first == name) out.push_back(r);
    return out;
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, events::Json>> records;
};

template <typename T>
T run(asio::awaitable<T> task) {
  auto f = asio::co_spawn(rt::io(), std::move(task), asio::use_future);
  EXPECT_EQ(f.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  return f.get();
}

class ProvisioningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppPaths::reset_for_tests();
    ::setenv("MURMEX_MODEL_HOST", server.url("/host").c_str(), 1);
    ::setenv("MURMEX_MODEL_MIRROR", server.url("/mirror").c_str(), 1);
    ::setenv("MURMEX_RELEASE_HOST", server.url("/releases").c_str(), 1);
    commands::register_model_commands();
    manager = std::make_shared<UnifiedEngineManager>(AppPaths::models_dir());
    state->engine_manager = manager;
    events::set_sink(sink);
  }
  void TearDown() override {
    events::set_sink(nullptr);
    for (const char* v : {"MURMEX_MODEL_HOST", "MURMEX_MODEL_MIRROR", "MURMEX_RELEASE_HOST"}) ::unsetenv(v);
    AppPaths::reset_for_tests();
  }
  std::future<Result> call_async(std::string_view name, Json args = Json::object()) {
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    EXPECT_TRUE(commands::dispatch(state, name, std::move(args), [promise](Result r) { promise->set_value(std::move(r)); }));
    return future;
  }
  Result call(std::string_view name, Json args = Json::object()) {
    auto f = call_async(name, std::move(args));
    EXPECT_EQ(f.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    return f.get();
  }
  void serve_sensevoice(const std::string& prefix) {
    const auto& dir = test::full_size_sensevoice_dir();
    server.serve_file(prefix + kSenseVoiceRepo + "model.int8.onnx", (dir / "model.int8.onnx").string());
    server.serve_file(prefix + kSenseVoiceRepo + "tokens.txt", (dir / "tokens.txt").string());
  }

  test::HttpServer server;
  test::TempDir home;
  test::ScopedHome scoped{home.path()};
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<UnifiedEngineManager> manager;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

TEST_F(ProvisioningTest, DownloadCommandFetchesTheModelFromHostAndMirrorThenTheVadModel) {
  // The host has only the big file; the mirror has the rest.
  const auto& dir = test::full_size_sensevoice_dir();
  server.serve_file(std::string("/host") + kSenseVoiceRepo + "model.int8.onnx", (dir / "model.int8.onnx").string());
  server.serve_file(std::string("/mirror") + kSenseVoiceRepo + "tokens.txt", (dir / "tokens.txt").string());
  server.serve(std::string("/mirror") + kVadPath, "vad model bytes");

  auto r = call("download_model", {{"modelName", "sense-voice-small"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json(nullptr));
  EXPECT_TRUE(manager->is_model_downloaded(EngineType::SenseVoice, "sense-voice-small"));
  EXPECT_EQ(server.hits(std::string("/host") + kSenseVoiceRepo + "tokens.txt"), 1);

  auto progress = sink->of("model-download-progress");
  ASSERT_FALSE(progress.empty());
  uint64_t last = 0;
  for (auto& [_, p] : progress) {
    EXPECT_EQ(p["total"], 240'123'904u);
    EXPECT_GE(p["downloaded"].get<uint64_t>(), last);
    last = p["downloaded"];
    EXPECT_EQ(p.begin().key(), "downloaded");
  }
  EXPECT_EQ(sink->of("model-download-complete").size(), 1u);
  EXPECT_TRUE(state->downloading_models.lock()->empty());
  EXPECT_TRUE(state->download_cancel_flags.lock()->empty());
  // The voice-activity model follows in the background.
  for (int i = 0; i < 200 && !manager->is_vad_model_downloaded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(manager->is_vad_model_downloaded());

  // Deleting removes the directory; a second delete names the path.
  ASSERT_TRUE(call("delete_model", {{"modelName", "sense-voice-small"}}));
  EXPECT_FALSE(fs::exists(manager->models_dir() / "sense-voice-small"));
  EXPECT_EQ(sink->of("model-deleted").size(), 1u);
  EXPECT_EQ(call("delete_model", {{"modelName", "sense-voice-small"}}).error(),
            "Model 'sense-voice-small' not found at path: " + (manager->models_dir() / "sense-voice-small").string());
  EXPECT_EQ(sink->of("model-deleted").size(), 1u);
}

TEST_F(ProvisioningTest, DuplicateRefusedAndCancelDuringAStallLeavesNothing) {
  server.on(std::string("/host") + kSenseVoiceRepo + "model.int8.onnx", [](const test::HttpRequest&, test::Conn& c) {
    c.send_head(200, "OK", {{"Content-Length", "300000000"}});
    c.send(std::string(4096, 'x'));
    c.stall();
  });
  auto first = call_async("download_model", {{"modelName", "sense-voice-small"}});
  const fs::path file = manager->models_dir() / "sense-voice-small" / "model.int8.onnx";
  while (sink->of("model-download-progress").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  EXPECT_EQ(call("download_model", {{"modelName", "sense-voice-small"}}).error(),
            "Model sense-voice-small is already downloading");
  ASSERT_TRUE(call("cancel_download", {{"modelName", "sense-voice-small"}}));
  ASSERT_TRUE(call("cancel_download", {{"modelName", "sense-voice-small"}}));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(first.get().value(), Json(nullptr));
  EXPECT_EQ(sink->of("model-download-cancelled").size(), 1u);
  EXPECT_EQ(sink->of("model-download-complete").size(), 0u);
  for (auto p : {file, fs::path(file.string() + ".tmp"), fs::path(file.string() + ".download-complete.json")})
    EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_EQ(server.hits(std::string("/mirror") + kSenseVoiceRepo + "model.int8.onnx"), 0);
  EXPECT_EQ(call("cancel_download", {{"modelName", "sense-voice-small"}}).error(),
            "No active download for model sense-voice-small");
}

TEST_F(ProvisioningTest, AFailedDownloadLeavesNoFolderAndNamesEverySourceItTried) {
  // Nothing is served: both sources answer 404.
  auto r = call("download_model", {{"modelName", "whisper-base"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("All download sources failed. Last error: Download failed with status: 404"))
      << r.error();
  EXPECT_TRUE(r.error().ends_with(" (tried " + server.url("/host") + ", " + server.url("/mirror") + ")")) << r.error();
  EXPECT_FALSE(fs::exists(manager->models_dir() / "whisper-base"));
  auto failed = sink->of("model-download-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].second.dump(), Json({{"error", r.error()}, {"model", "whisper-base"}}).dump());
  EXPECT_TRUE(sink->of("model-download-complete").empty());
  EXPECT_TRUE(state->downloading_models.lock()->empty());

  // A folder holding a file already fetched stays for the next attempt.
  server.serve_file(std::string("/host") + kSenseVoiceRepo + "model.int8.onnx",
                    (test::full_size_sensevoice_dir() / "model.int8.onnx").string());
  ASSERT_FALSE(call("download_model", {{"modelName", "sense-voice-small"}}));
  EXPECT_TRUE(fs::exists(manager->models_dir() / "sense-voice-small" / "model.int8.onnx"));
}

TEST_F(ProvisioningTest, RefusedNamesLeaveTheRegistriesEmpty) {
  const std::pair<const char*, const char*> cases[] = {
      {"nope", "Unknown model: nope"},
      {"cloud", "Unknown model: cloud"},
  };
  for (auto [name, error] : cases) {
    EXPECT_EQ(call("download_model", {{"modelName", name}}).error(), error);
    EXPECT_TRUE(state->downloading_models.lock()->empty());
    EXPECT_TRUE(state->download_cancel_flags.lock()->empty());
  }
  EXPECT_EQ(call("delete_model", {{"modelName", "nope"}}).error(), "Unknown model: nope");
  auto mismatch = run(manager->download_model(EngineType::Whisper, "sense-voice-small", nullptr, nullptr));
  EXPECT_EQ(mismatch.error(), "Model 'sense-voice-small' is for SenseVoice, not Whisper");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(commands::download_percent(1, 3), 33u);
  EXPECT_EQ(commands::download_percent(5, 0), 0u);
  EXPECT_EQ(commands::download_percent(7, 7), 100u);
}

// Builds the Qwen3-ASR archive as a real .tar.bz2 with sparse files at the
// catalogue's minimum sizes, padded (sparse) to the expected archive size.
fs::path make_qwen_archive(const fs::path& work, const std::string& top) {
  fs::path root = work / "src" / top;
  fs::create_directories(root / "tokenizer");
  fs::create_directories(root / "test_wavs");
  test::write_file(root / "test_wavs" / "0.wav", "RIFF");
  const std::pair<const char*, uint32_t> files[] = {{"conv_frontend.onnx", 43},    {"encoder.int8.onnx", 174},
                                                    {"decoder.int8.onnx", 520},    {"tokenizer/vocab.json", 3},
                                                    {"tokenizer/tokenizer_config.json", 1}, {"tokenizer/merges.txt", 2}};
  for (auto [name, mb] : files) {
    test::write_file(root / name, "x");
    fs::resize_file(root / name, models::min_file_bytes(mb));
  }
  fs::path archive = work / "archive.tar.bz2";
  std::string cmd = "tar -cjSf '" + archive.string() + "' -C '" + (work / "src").string() + "' " + top;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  fs::resize_file(archive, kQwen3AsrArchiveBytes);
  return archive;
}

TEST_F(ProvisioningTest, Qwen3AsrArchiveIsUnpackedIntoPlace) {
  test::TempDir work;
  const std::string url = std::string("/releases") + std::string(kQwen3AsrArchivePath);
  server.serve_file(url, make_qwen_archive(work.path() / "good", std::string(kQwen3AsrTopDir)).string());
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  auto cb = std::make_shared<std::function<void(uint64_t, uint64_t)>>([&](uint64_t d, uint64_t t) { calls.emplace_back(d, t); });
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto r = run(manager->download_model(EngineType::Qwen3Asr, "qwen3-asr-0.6b-int8", cb, cancel));
  ASSERT_TRUE(r) << r.error();
  const fs::path dir = manager->models_dir() / "qwen3-asr-0.6b-int8";
  EXPECT_EQ(*r, dir);
  EXPECT_TRUE(manager->is_model_downloaded(EngineType::Qwen3Asr, "qwen3-asr-0.6b-int8"));
  EXPECT_FALSE(fs::exists(dir / "test_wavs"));
  EXPECT_FALSE(fs::exists(manager->models_dir() / "qwen3-asr-0.6b-int8.extracting"));
  EXPECT_FALSE(fs::exists(manager->models_dir() / std::string(kQwen3AsrArchiveName)));
  EXPECT_EQ(calls.back(), (std::pair<uint64_t, uint64_t>(kQwen3AsrArchiveBytes, kQwen3AsrArchiveBytes)));

  // Installed: one report, no transfer.
  calls.clear();
  ASSERT_TRUE(run(manager->download_model(EngineType::Qwen3Asr, "qwen3-asr-0.6b-int8", cb, cancel)));
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(server.hits(url), 1);
}

TEST_F(ProvisioningTest, Qwen3AsrArchiveWithAnotherTopDirectoryIsKeptForTheNextAttempt) {
  test::TempDir work;
  const std::string url = std::string("/releases") + std::string(kQwen3AsrArchivePath);
  server.serve_file(url, make_qwen_archive(work.path(), "other-name").string());
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = run(manager->download_model(EngineType::Qwen3Asr, "qwen3-asr-0.6b-int8", nullptr, cancel));
    EXPECT_EQ(r.error(), "Qwen3-ASR archive did not contain expected directory: " + std::string(kQwen3AsrTopDir));
    EXPECT_FALSE(fs::exists(manager->models_dir() / "qwen3-asr-0.6b-int8.extracting"));
    EXPECT_TRUE(fs::exists(manager->models_dir() / std::string(kQwen3AsrArchiveName)));
  }
  EXPECT_EQ(server.hits(url), 1);
  EXPECT_EQ(dir_size_bytes(work.path() / "missing"), 0u);
}

TEST_F(ProvisioningTest, StartupCheckDownloadsTheLanguageDefaultOnlyWhenNothingIsPresent) {
  serve_sensevoice("/host");
  server.serve(std::string("/host") + kVadPath, "vad");
  ASSERT_TRUE(run(manager->ensure_default_model("cloud", "zh-CN")));
  EXPECT_TRUE(manager->is_model_downloaded(EngineType::SenseVoice, "sense-voice-small"));
  EXPECT_TRUE(manager->is_vad_model_downloaded());

  // A zero-byte voice-activity file is fetched again; the present model is not.
  fs::resize_file(manager->vad_model_path(), 0);
  ASSERT_TRUE(run(manager->ensure_default_model("whisper-base", "de-DE")));
  EXPECT_EQ(server.hits(std::string("/host") + kSenseVoiceRepo + "model.int8.onnx"), 1);
  EXPECT_EQ(server.hits(std::string("/host") + kVadPath), 2);
  EXPECT_FALSE(fs::exists(manager->models_dir() / "whisper-base"));
}

TEST_F(ProvisioningTest, FailedDefaultDownloadSkipsTheVadModel) {
  auto r = run(manager->ensure_default_model("whisper-small", "de"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("All download sources failed. Last error: Download failed with status: 404"));
  EXPECT_EQ(server.hits(std::string("/host") + kVadPath), 0);
  // whisper-base is the default for German and comes from its own repository.
  EXPECT_EQ(server.hits("/host/csukuangfj/sherpa-onnx-whisper-base/resolve/main/base-encoder.onnx"), 1);
}

TEST_F(ProvisioningTest, DeletionStaysInsideTheModelsFolder) {
  // The on-device package cannot run here: its folder under the home is not ours.
  const fs::path package = home.path() / "Library/Application Support/OnDeviceSpeech/Models/parakeet";
  fs::create_directories(package);
  test::write_file(package / "weights.bin", "keep");
  auto ane = call("delete_model", {{"modelName", "ane-parakeet"}});
  ASSERT_FALSE(ane);
  EXPECT_EQ(ane.error(), "Model 'ane-parakeet' is not available on this system");
  EXPECT_EQ(test::read_file(package / "weights.bin"), "keep");

  // A model folder that is a link elsewhere loses the link, never the target.
  test::TempDir outside;
  test::write_file(outside / "keep.bin", "keep");
  fs::create_directories(manager->models_dir());
  fs::create_directory_symlink(outside.path(), manager->models_dir() / "sense-voice-small");
  ASSERT_TRUE(call("delete_model", {{"modelName", "sense-voice-small"}}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(manager->models_dir() / "sense-voice-small")));
  EXPECT_EQ(test::read_file(outside / "keep.bin"), "keep");

  // The engine type decides the branch.
  fs::create_directories(manager->models_dir() / "sense-voice-small");
  ASSERT_TRUE(manager->delete_model(EngineType::Whisper, "sense-voice-small"));
  EXPECT_FALSE(fs::exists(manager->models_dir() / "sense-voice-small"));
}

}  // namespace
}  // namespace murmex
