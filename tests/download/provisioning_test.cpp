// Speech-model provisioning and the download commands against a loopback
// model host and mirror (the host overrides point at the test server).
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/startup_threads.h"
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
#include "support/bounded_wait.h"

namespace murmex {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using commands::Json;
using commands::Result;

// Drives model download, unpacking, cancellation and deletion end to end against a local HTTP
// server, then checks results on disk, in emitted events and in the server's request counts. The
// fixture points the host overrides at its own server and installs an event recorder, and each
// test chooses which paths answer, stall or fail. Commands go through the dispatcher and come back
// as futures, while manager coroutines are spawned on the shared runtime and waited for with a
// time limit. The archive tests build tar files first and feed them to the downloader or straight
// to the extractor.
constexpr const char* kSenseVoiceRepo = "/csukuangfj/sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17/resolve/main/";
constexpr const char* kVadPath = "/onnx-community/silero-vad/resolve/main/onnx/model.onnx";

// Keeps emitted events in arrival order so tests can assert on counts, order and payloads.
// Downloads emit while the test thread polls, so both methods take the mutex before touching
// records.
class RecordingSink : public events::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view event, const events::Json& payload) override {
    std::lock_guard lock(mutex);
    records.emplace_back(std::string(event), payload);
    return {};
  }
  // Returns copies made under the lock, so a caller can iterate the result while further events
  // are still being recorded.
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

// Uses lstat, so a link reports its own mode and not its target's. The 07777 mask keeps setuid,
// setgid and sticky bits, which lets a comparison with 0600 catch a leftover 04000. A path that
// cannot be read yields 0, which matches none of the expected modes.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Spawns the coroutine on the shared runtime and blocks the calling thread until it finishes or
// 120 seconds pass. Call it from the test thread only: blocking a runtime thread could hold up the
// very work being waited for.
template <typename T>
T run(asio::awaitable<T> task) {
  return test::get_within(asio::co_spawn(rt::io(), std::move(task), asio::use_future), std::chrono::seconds(120),
                          "provisioning");
}

class ProvisioningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cached paths are dropped before anything asks for them, because the manager created below
    // takes its models folder from AppPaths.
    AppPaths::reset_for_tests();
    ::setenv("MURMEX_MODEL_HOST", server.url("/host").c_str(), 1);
    ::setenv("MURMEX_MODEL_MIRROR", server.url("/mirror").c_str(), 1);
    ::setenv("MURMEX_RELEASE_HOST", server.url("/releases").c_str(), 1);
    commands::register_model_commands();
    manager = std::make_shared<UnifiedEngineManager>(AppPaths::models_dir());
    // The commands reach the manager through the state, so the fixture and the dispatcher work on
    // the same object and a test can check one through the other.
    state->engine_manager = manager;
    events::set_sink(sink);
  }
  void TearDown() override {
    // The recorder is detached before the fixture's members are destroyed.
    events::set_sink(nullptr);
    // Environment variables outlive the fixture, so they are removed here; a later test would
    // otherwise be sent to a server that is gone.
    for (const char* v : {"MURMEX_MODEL_HOST", "MURMEX_MODEL_MIRROR", "MURMEX_RELEASE_HOST"}) ::unsetenv(v);
    AppPaths::reset_for_tests();
  }
  // Starts a command without waiting, for tests that must act while it runs. The promise is shared
  // with the callback because the reply may arrive after this function has returned. The callback
  // may fire only once, since setting a promise twice throws.
  std::future<Result> call_async(std::string_view name, Json args = Json::object()) {
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    EXPECT_TRUE(commands::dispatch(state, name, std::move(args), [promise](Result r) { promise->set_value(std::move(r)); }));
    return future;
  }
  Result call(std::string_view name, Json args = Json::object()) {
    return test::get_within(call_async(name, std::move(args)), std::chrono::seconds(120), std::string(name).c_str());
  }
  // Publishes both SenseVoice files under one source. The prefix is "/host" or "/mirror" with no
  // trailing slash, because the repository path already begins and ends with one.
  void serve_sensevoice(const std::string& prefix) {
    const auto& dir = test::full_size_sensevoice_dir();
    server.serve_file(prefix + kSenseVoiceRepo + "model.int8.onnx", (dir / "model.int8.onnx").string());
    server.serve_file(prefix + kSenseVoiceRepo + "tokens.txt", (dir / "tokens.txt").string());
  }

  test::HttpServer server;
  // Declaration order matters: scoped is initialised from home.path(), so home must be constructed
  // before it, and it is destroyed after it.
  test::TempDir home;
  test::ScopedHome scoped{home.path()};
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<UnifiedEngineManager> manager;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

TEST_F(ProvisioningTest, DownloadCommandFetchesTheModelFromHostAndMirrorThenTheVadModel) {
  // With a known mask of 022, plain creation would give folders 0755 and files 0644. The 0700 and
  // 0600 checked further down can therefore only come from modes the downloader asks for itself.
  const mode_t old_mask = ::umask(022);
  // The host has only the big file; the mirror has the rest.
  const auto& dir = test::full_size_sensevoice_dir();
  server.serve_file(std::string("/host") + kSenseVoiceRepo + "model.int8.onnx", (dir / "model.int8.onnx").string());
  server.serve_file(std::string("/mirror") + kSenseVoiceRepo + "tokens.txt", (dir / "tokens.txt").string());
  server.serve(std::string("/mirror") + kVadPath, "vad model bytes");

  auto r = call("download_model", {{"modelName", "sense-voice-small"}});
  ASSERT_TRUE(r) << r.error();
  // The command's success value is JSON null; details travel in the events.
  EXPECT_EQ(*r, Json(nullptr));
  EXPECT_TRUE(manager->is_model_downloaded(EngineType::SenseVoice, "sense-voice-small"));
  // One hit on a path the host does not serve shows that the host was asked first for tokens.txt
  // and that the mirror supplied it after that single miss.
  EXPECT_EQ(server.hits(std::string("/host") + kSenseVoiceRepo + "tokens.txt"), 1);

  auto progress = sink->of("model-download-progress");
  ASSERT_FALSE(progress.empty());
  // Progress covers the model as a whole and not each file. The total is 229 MiB (229 x 1,048,576
  // = 240,123,904), more than the 228 MiB of the big file alone, and the downloaded count must not
  // fall back when the second file begins.
  uint64_t last = 0;
  for (auto& [_, p] : progress) {
    EXPECT_EQ(p["total"], 240'123'904u);
    EXPECT_GE(p["downloaded"].get<uint64_t>(), last);
    last = p["downloaded"];
    // Pins the key order of the payload as well as its contents.
    EXPECT_EQ(p.begin().key(), "downloaded");
  }
  EXPECT_EQ(sink->of("model-download-complete").size(), 1u);
  // Both registries must be empty once the command has replied; a leftover entry would make the
  // next download of this model look like a duplicate.
  EXPECT_TRUE(state->downloading_models.lock()->empty());
  EXPECT_TRUE(state->download_cancel_flags.lock()->empty());
  // The voice-activity model follows in the background.
  EXPECT_TRUE(test::wait_until([&] { return manager->is_vad_model_downloaded(); }));
  // Private from the moment they exist, not only after the next start.
  const fs::path model_dir = manager->models_dir() / "sense-voice-small";
  for (const auto& dir : {manager->models_dir().parent_path(), manager->models_dir(), model_dir})
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  // The completion markers beside the files are held to the same private mode as the files
  // themselves.
  for (const char* name : {"model.int8.onnx", "model.int8.onnx.download-complete.json", "tokens.txt",
                           "tokens.txt.download-complete.json"})
    EXPECT_EQ(mode_of(model_dir / name), 0600u) << name;
  ::umask(old_mask);

  // Deleting removes the directory; a second delete names the path.
  ASSERT_TRUE(call("delete_model", {{"modelName", "sense-voice-small"}}));
  EXPECT_FALSE(fs::exists(manager->models_dir() / "sense-voice-small"));
  EXPECT_EQ(sink->of("model-deleted").size(), 1u);
  EXPECT_EQ(call("delete_model", {{"modelName", "sense-voice-small"}}).error(),
            "Model 'sense-voice-small' not found at path: " + (manager->models_dir() / "sense-voice-small").string());
  // The count is still one, so a deletion that fails emits no event.
  EXPECT_EQ(sink->of("model-deleted").size(), 1u);
}

TEST_F(ProvisioningTest, DuplicateRefusedAndCancelDuringAStallLeavesNothing) {
  // Announces 300,000,000 bytes, sends 4,096 and then goes quiet. The transfer can neither
  // complete nor fail by itself soon, so the cancel is what ends it.
  server.on(std::string("/host") + kSenseVoiceRepo + "model.int8.onnx", [](const test::HttpRequest&, test::Conn& c) {
    c.send_head(200, "OK", {{"Content-Length", "300000000"}});
    c.send(std::string(4096, 'x'));
    c.stall();
  });
  auto first = call_async("download_model", {{"modelName", "sense-voice-small"}});
  const fs::path file = manager->models_dir() / "sense-voice-small" / "model.int8.onnx";
  // Waiting for the first progress event proves the download is registered and receiving. Without
  // it, the duplicate request or the cancel could run before there was anything to refuse or stop.
  ASSERT_TRUE(test::wait_until([&] { return !sink->of("model-download-progress").empty(); }));

  EXPECT_EQ(call("download_model", {{"modelName", "sense-voice-small"}}).error(),
            "Model sense-voice-small is already downloading");
  ASSERT_TRUE(call("cancel_download", {{"modelName", "sense-voice-small"}}));
  // Repeating the cancel is accepted and is not reported as an error.
  ASSERT_TRUE(call("cancel_download", {{"modelName", "sense-voice-small"}}));
  auto t0 = std::chrono::steady_clock::now();
  // The connection is stalled, so finishing within a second means the cancel interrupts a pending
  // read and does not wait for more data to arrive.
  EXPECT_EQ(first.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  // A cancelled download replies with success and null. Callers learn of the cancellation from the
  // model-download-cancelled event, not from an error.
  EXPECT_EQ(test::get_within(first, std::chrono::seconds(30), "cancelled download").value(), Json(nullptr));
  EXPECT_EQ(sink->of("model-download-cancelled").size(), 1u);
  EXPECT_EQ(sink->of("model-download-complete").size(), 0u);
  // The final file, its partial .tmp and its completion marker must all be absent, or a later
  // check could take the remains for a finished download.
  for (auto p : {file, fs::path(file.string() + ".tmp"), fs::path(file.string() + ".download-complete.json")})
    EXPECT_FALSE(fs::exists(p)) << p;
  // Cancelling ends the whole attempt; it does not count as a failed source that would send the
  // download on to the mirror.
  EXPECT_EQ(server.hits(std::string("/mirror") + kSenseVoiceRepo + "model.int8.onnx"), 0);
  EXPECT_EQ(call("cancel_download", {{"modelName", "sense-voice-small"}}).error(),
            "No active download for model sense-voice-small");
}

TEST_F(ProvisioningTest, AFailedDownloadLeavesNoFolderAndNamesEverySourceItTried) {
  // The user's host answers 404; the mirror cannot be reached. Each is named with its own cause.
  const std::string mirror = test::refused_url("");
  ::setenv("MURMEX_MODEL_MIRROR", mirror.c_str(), 1);
  // The mirror override was changed after SetUp had built the manager, and the error below names
  // the new address, so the sources are read when a download starts.
  auto r = call("download_model", {{"modelName", "whisper-base"}});
  ASSERT_FALSE(r);
  // Only the start is compared, because what follows is the connection error's own text. Sources
  // appear in the order tried, each with its cause, separated by a semicolon.
  EXPECT_TRUE(r.error().starts_with("All download sources failed. " + server.url("/host") +
                                    ": Download failed with status: 404 Not Found; " + mirror +
                                    ": Download request failed: "))
      << r.error();
  ::setenv("MURMEX_MODEL_MIRROR", server.url("/mirror").c_str(), 1);
  EXPECT_FALSE(fs::exists(manager->models_dir() / "whisper-base"));
  auto failed = sink->of("model-download-failed");
  ASSERT_EQ(failed.size(), 1u);
  // Comparing the dumped text checks key order too, and ties the event's error to exactly what the
  // command returned.
  EXPECT_EQ(failed[0].second.dump(), Json({{"error", r.error()}, {"model", "whisper-base"}}).dump());
  EXPECT_TRUE(sink->of("model-download-complete").empty());
  EXPECT_TRUE(state->downloading_models.lock()->empty());

  // A folder holding a file already fetched stays for the next attempt.
  server.serve_file(std::string("/host") + kSenseVoiceRepo + "model.int8.onnx",
                    (test::full_size_sensevoice_dir() / "model.int8.onnx").string());
  // The host now has the big file but tokens.txt is served nowhere, so the download fails halfway.
  // Clean-up removes a folder only when nothing was fetched into it, which spares a large transfer
  // on the next try.
  ASSERT_FALSE(call("download_model", {{"modelName", "sense-voice-small"}}));
  EXPECT_TRUE(fs::exists(manager->models_dir() / "sense-voice-small" / "model.int8.onnx"));
}

TEST_F(ProvisioningTest, RefusedNamesLeaveTheRegistriesEmpty) {
  // "cloud" can be a configured choice, as the start-up test passes it to ensure_default_model,
  // yet there is nothing to download under that name and the command treats it as unknown.
  const std::pair<const char*, const char*> cases[] = {
      {"nope", "Unknown model: nope"},
      {"cloud", "Unknown model: cloud"},
  };
  for (auto [name, error] : cases) {
    EXPECT_EQ(call("download_model", {{"modelName", name}}).error(), error);
    // Checked after each refusal, so a rejected name cannot stay marked as downloading.
    EXPECT_TRUE(state->downloading_models.lock()->empty());
    EXPECT_TRUE(state->download_cancel_flags.lock()->empty());
  }
  EXPECT_EQ(call("delete_model", {{"modelName", "nope"}}).error(), "Unknown model: nope");
  // Calls the manager directly with an engine and a model that do not belong together. The
  // mismatch is refused before any request is sent, which the empty request list confirms.
  auto mismatch = run(manager->download_model(EngineType::Whisper, "sense-voice-small", nullptr, nullptr));
  EXPECT_EQ(mismatch.error(), "Model 'sense-voice-small' is for SenseVoice, not Whisper");
  EXPECT_TRUE(server.requests().empty());
  // Percentages are cut to whole numbers: 1 of 3 is 33.3 and gives 33. A total of zero gives 0 and
  // does not divide.
  EXPECT_EQ(commands::download_percent(1, 3), 33u);
  EXPECT_EQ(commands::download_percent(5, 0), 0u);
  EXPECT_EQ(commands::download_percent(7, 7), 100u);
}

// Builds the Qwen3-ASR archive as a real .tar.bz2 with sparse files at the
// catalogue's minimum sizes, padded (sparse) to the expected archive size.
fs::path make_qwen_archive(const fs::path& work, const std::string& top) {
  // The tree is built under src so that tar, run with -C src, stores member names starting at the
  // top folder.
  fs::path root = work / "src" / top;
  fs::create_directories(root / "tokenizer");
  fs::create_directories(root / "test_wavs");
  // An extra folder the model does not need; the installation test expects it to be gone
  // afterwards.
  test::write_file(root / "test_wavs" / "0.wav", "RIFF");
  const std::pair<const char*, uint32_t> files[] = {{"conv_frontend.onnx", 43},    {"encoder.int8.onnx", 174},
                                                    {"decoder.int8.onnx", 520},    {"tokenizer/vocab.json", 3},
                                                    {"tokenizer/tokenizer_config.json", 1}, {"tokenizer/merges.txt", 2}};
  for (auto [name, mb] : files) {
    test::write_file(root / name, "x");
    // Growing the one-byte file leaves a hole, so it has the minimum accepted length while using
    // almost no disk space.
    fs::resize_file(root / name, models::min_file_bytes(mb));
  }
  // Modes an archive may carry that are not for a model to keep.
  ::chmod((root / "conv_frontend.onnx").c_str(), 06755);
  ::chmod((root / "tokenizer").c_str(), 0777);
  fs::path archive = work / "archive.tar.bz2";
  // The S option records holes as holes, so hundreds of megabytes of nothing need not be
  // compressed. Quotes protect the two paths from the shell; top is passed bare and must not
  // contain spaces.
  std::string cmd = "tar -cjSf '" + archive.string() + "' -C '" + (work / "src").string() + "' " + top;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  // Appends zero bytes after the compressed stream until the file has the size expected of the
  // release. Unpacking has to cope with that padding.
  fs::resize_file(archive, kQwen3AsrArchiveBytes);
  return archive;
}

TEST_F(ProvisioningTest, Qwen3AsrArchiveIsUnpackedIntoPlace) {
  test::TempDir work;
  const std::string url = std::string("/releases") + std::string(kQwen3AsrArchivePath);
  server.serve_file(url, make_qwen_archive(work.path() / "good", std::string(kQwen3AsrTopDir)).string());
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  // The callback writes to the local vector by reference. That works because run does not return
  // normally until the download has finished, so the vector is read only afterwards.
  auto cb = std::make_shared<std::function<void(uint64_t, uint64_t)>>([&](uint64_t d, uint64_t t) { calls.emplace_back(d, t); });
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto r = run(manager->download_model(EngineType::Qwen3Asr, "qwen3-asr-0.6b-int8", cb, cancel));
  ASSERT_TRUE(r) << r.error();
  const fs::path dir = manager->models_dir() / "qwen3-asr-0.6b-int8";
  EXPECT_EQ(*r, dir);
  EXPECT_TRUE(manager->is_model_downloaded(EngineType::Qwen3Asr, "qwen3-asr-0.6b-int8"));
  EXPECT_FALSE(fs::exists(dir / "test_wavs"));
  // Unpacking happens in a sibling folder ending in .extracting. Neither it nor the archive may
  // remain once the model is in place.
  EXPECT_FALSE(fs::exists(manager->models_dir() / "qwen3-asr-0.6b-int8.extracting"));
  EXPECT_FALSE(fs::exists(manager->models_dir() / std::string(kQwen3AsrArchiveName)));
  // The last report has both numbers equal to the archive size, so a progress display ends at 100
  // percent.
  EXPECT_EQ(calls.back(), (std::pair<uint64_t, uint64_t>(kQwen3AsrArchiveBytes, kQwen3AsrArchiveBytes)));
  EXPECT_EQ(mode_of(dir), 0700u);
  // Walks the whole installed tree, including the file packed as 06755 and the folder packed as
  // 0777, so modes from the archive must have been replaced and not merely masked.
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    EXPECT_EQ(mode_of(entry.path()), entry.is_directory() ? 0700u : 0600u) << entry.path();

  // Installed: one report, no transfer.
  calls.clear();
  ASSERT_TRUE(run(manager->download_model(EngineType::Qwen3Asr, "qwen3-asr-0.6b-int8", cb, cancel)));
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(server.hits(url), 1);
}

// An archive that unpacks cleanly but has the wrong top folder stays on disk, unlike one refused
// for its members, which is deleted.
TEST_F(ProvisioningTest, Qwen3AsrArchiveWithAnotherTopDirectoryIsKeptForTheNextAttempt) {
  test::TempDir work;
  const std::string url = std::string("/releases") + std::string(kQwen3AsrArchivePath);
  server.serve_file(url, make_qwen_archive(work.path(), "other-name").string());
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // The second attempt meets the archive left by the first. It fails in the same way without
  // another transfer, which the single hit after the loop shows.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = run(manager->download_model(EngineType::Qwen3Asr, "qwen3-asr-0.6b-int8", nullptr, cancel));
    EXPECT_EQ(r.error(), "Qwen3-ASR archive did not contain expected directory: " + std::string(kQwen3AsrTopDir));
    EXPECT_FALSE(fs::exists(manager->models_dir() / "qwen3-asr-0.6b-int8.extracting"));
    EXPECT_TRUE(fs::exists(manager->models_dir() / std::string(kQwen3AsrArchiveName)));
  }
  EXPECT_EQ(server.hits(url), 1);
  // A path that does not exist counts as zero bytes, not as an error.
  EXPECT_EQ(dir_size_bytes(work.path() / "missing"), 0u);
}

// Writes a .tar.bz2 with hand-made members (python's tarfile can write what
// tar itself would refuse to pack). Each member: type ('r' is a folder marked
// read-only), name, link target.
fs::path make_raw_archive(const fs::path& work, const std::string& name,
                          const std::vector<std::tuple<char, std::string, std::string>>& members) {
  fs::path archive = work / (name + ".tar.bz2");
  // Each argument has the form kind|name|link, and regular files carry the seven bytes "escaped".
  // The script splits on the bar and expects exactly three fields, so names and targets must not
  // contain one.
  std::string script =
      "import io, sys, tarfile\n"
      "t = tarfile.open(sys.argv[1], 'w:bz2')\n"
      "for spec in sys.argv[2:]:\n"
      "    kind, name, link = spec.split('|')\n"
      "    i = tarfile.TarInfo(name)\n"
      "    i.type = {'f': tarfile.REGTYPE, 'd': tarfile.DIRTYPE, 'r': tarfile.DIRTYPE, 'l': tarfile.SYMTYPE,\n"
      "              'h': tarfile.LNKTYPE, 'c': tarfile.CHRTYPE, 'p': tarfile.FIFOTYPE}[kind]\n"
      "    i.linkname = link\n"
      "    i.mode = {'d': 0o755, 'r': 0o500}.get(kind, 0o644)\n"
      "    i.devmajor, i.devminor = (1, 3) if kind == 'c' else (0, 0)\n"
      "    data = b'escaped' if kind == 'f' else b''\n"
      "    i.size = len(data)\n"
      "    t.addfile(i, io.BytesIO(data))\n"
      "t.close()\n";
  test::write_file(work / "make_archive.py", script);
  std::string cmd = "python3 '" + (work / "make_archive.py").string() + "' '" + archive.string() + "'";
  // Single quotes keep spaces and arrows in member names away from the shell; a quote inside a
  // name would break the command. An empty target still leaves its trailing bar, as in 'd|top|'.
  for (const auto& [kind, member, link] : members) cmd += " '" + std::string(1, kind) + "|" + member + "|" + link + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return archive;
}

TEST_F(ProvisioningTest, ArchivesThatReachOutsideTheirFolderAreRefusedAtTheMemberThatWould) {
  test::TempDir work;
  const std::string top(kQwen3AsrTopDir);
  // Target of the absolute member and of the arrow-named link. It is never created here, so its
  // existence after a case would mean something escaped.
  const fs::path outside = work.path() / "outside";
  using Members = std::vector<std::tuple<char, std::string, std::string>>;
  struct Case {
    std::string name;
    Members members;
    std::string error;
  };
  // Each case starts with harmless members, if any, and reaches the one to be refused. In the last
  // case the link itself is acceptable because it stays inside; writing a file through it is what
  // gets refused.
  const Case cases[] = {
      {"dotdot", {{'d', top, ""}, {'f', top + "/../../outside", ""}}, "a member lies outside its folder"},
      {"absolute", {{'f', outside.string(), ""}}, "a member lies outside its folder"},
      {"symlink", {{'d', top, ""}, {'l', top + "/up", "../.."}, {'f', top + "/up/outside", ""}},
       "a link points outside its folder"},
      {"hardlink", {{'d', top, ""}, {'h', top + "/passwd", "/etc/passwd"}}, "a link points outside its folder"},
      {"device", {{'d', top, ""}, {'c', top + "/null", ""}}, "it holds a special file (device, pipe or socket)"},
      {"fifo", {{'d', top, ""}, {'p', top + "/pipe", ""}}, "it holds a special file (device, pipe or socket)"},
      // Names that read like a listing's "name -> target" or "name link to target".
      {"arrow in name", {{'d', top, ""}, {'l', top + "/evil -> x", outside.string()}}, "a link points outside its folder"},
      {"link to in name", {{'d', top, ""}, {'h', top + "/evil link to x", "/etc/passwd"}},
       "a link points outside its folder"},
      {"through a link", {{'d', top, ""}, {'d', top + "/real", ""}, {'l', top + "/via", "real"}, {'f', top + "/via/x", ""}},
       "a member lies behind a link"},
  };
  for (const auto& c : cases) {
    // The extra level gives every case its own parent folder. For "dotdot",
    // staging/top/../../outside resolves to dest-dotdot/outside, which is the second place checked
    // below.
    const fs::path dest = work.path() / ("dest-" + c.name) / "staging";
    fs::create_directories(dest);
    auto r = extract_tar_bz2_archive(make_raw_archive(work.path(), c.name, c.members), dest);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), "Qwen3-ASR archive refused: " + c.error) << c.name;
    // Members before the refused one may be there (the caller removes them).
    for (const auto& entry : fs::recursive_directory_iterator(dest)) {
      const std::string name = fs::relative(entry.path(), dest).string();
      // Only the harmless folders and the inner link may have been written. Anything else would
      // mean that unpacking went on past the refused member or created it.
      EXPECT_TRUE(name == top || name == top + "/real" || name == top + "/via") << c.name << ": " << name;
    }
    // symlink_status does not follow links, so even a dangling link left at this path would be
    // noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside))) << c.name;
    EXPECT_FALSE(fs::exists(dest.parent_path() / "outside")) << c.name;
  }
  // Links that stay below their folder are kept.
  const fs::path dest = work.path() / "dest-inside";
  fs::create_directories(dest);
  // The two link kinds name their targets differently: the symbolic link's "a" is relative to the
  // folder holding it, while the hard link's target is a member name counted from the archive
  // root.
  ASSERT_TRUE(extract_tar_bz2_archive(make_raw_archive(work.path(), "inside",
                                                       {{'d', top, ""},
                                                        {'f', top + "/a", ""},
                                                        {'l', top + "/b", "a"},
                                                        {'h', top + "/c", top + "/a"}}),
                                      dest));
  EXPECT_EQ(test::read_file(dest / top / "b"), "escaped");
  EXPECT_EQ(test::read_file(dest / top / "c"), "escaped");
  // The link text is kept as packed and not rewritten to an absolute path, so the tree can be
  // moved after unpacking.
  EXPECT_EQ(fs::read_symlink(dest / top / "b"), "a");
}

// Runs fn in a child process as an ordinary user (root ignores the modes
// this is about); its text on failure, "" on success.
std::string as_ordinary_user(const fs::path& owned, const std::function<std::string()>& fn) {
  constexpr uid_t kNobody = 65534;
  // A root run hands the tree to the unprivileged user first, since the child could not otherwise
  // change anything in it. lchown changes links themselves and leaves their targets alone.
  if (::geteuid() == 0) {
    EXPECT_EQ(::lchown(owned.c_str(), kNobody, kNobody), 0);
    for (const auto& entry : fs::recursive_directory_iterator(owned))
      EXPECT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
  }
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  // Dropping root cannot be undone, so it happens in a child. Test assertions failing there would
  // not reach the parent's results, which is why fn reports by returning text through the pipe.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    std::string error;
    // Groups must go before the user id: after setuid the process no longer has the right to
    // change them.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
      error = "cannot drop root";
    if (error.empty()) error = fn();
    // An empty message writes zero bytes, which is not an error, so success reaches the parent as
    // an empty string. _exit skips the exit handlers and buffered output inherited from the test
    // process.
    if (::write(out[1], error.data(), error.size()) < 0) _exit(2);
    _exit(0);
  }
  ::close(out[1]);
  std::string error;
  char buf[512];
  // Reads until end of file, which comes only when no write end is open. The parent has therefore
  // closed its own copy before this loop.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) error.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that crashed may have written nothing; the added text keeps that from passing as
  // success.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) error += " (child ended badly)";
  return error;
}

// A folder marked read-only, a file in it, then a member that fails: what
// was unpacked goes with an ordinary rm -rf, and what an older version left
// so goes with the model's deletion.
TEST_F(ProvisioningTest, NothingUnpackedIsLeftThatCannotBeRemoved) {
  const std::string top(kQwen3AsrTopDir);
  const fs::path models = manager->models_dir();
  const fs::path staging = models / "qwen3-asr-0.6b-int8.extracting";
  fs::create_directories(staging);
  // The archive lies under the home folder, so the change of owner covers it as well. Its last
  // member wants a regular file as its parent folder, which makes unpacking fail after the
  // read-only folder has been filled.
  const fs::path archive = make_raw_archive(
      models, "hostile",
      {{'d', top, ""}, {'r', top + "/locked", ""}, {'f', top + "/locked/file", ""}, {'f', top + "/file", ""},
       {'f', top + "/file/under-a-file", ""}});
  auto error = as_ordinary_user(home.path(), [&]() -> std::string {
    if (extract_tar_bz2_archive(archive, staging)) return "the hostile archive was unpacked";
    std::error_code ec;
    // An ordinary user cannot remove entries from a folder without write permission, so this
    // succeeds only if the failed unpacking left its folders writable.
    fs::remove_all(staging, ec);
    if (ec) return "rm -rf of the staging folder: " + ec.message();

    // As an older version left it after such an archive.
    fs::create_directories(staging / top / "locked");
    test::write_file(staging / top / "locked" / "file", "x");
    // Mode 0500 takes write permission from all three levels. Deletion has to restore it before it
    // can unlink anything.
    for (const auto& dir : {staging / top / "locked", staging / top, staging}) ::chmod(dir.c_str(), 0500);
    // Only the staging folder exists at this point, not the model folder, and deletion must still
    // count that as something to remove.
    if (auto deleted = manager->delete_model(EngineType::Qwen3Asr, "qwen3-asr-0.6b-int8"); !deleted)
      return deleted.error();
    if (fs::exists(fs::symlink_status(staging))) return "the staging folder is still there";
    return "";
  });
  EXPECT_EQ(error, "");
}

TEST_F(ProvisioningTest, AFailedUnpackingLeavesNothingAndDeletionFindsLeftovers) {
  test::TempDir work;
  const std::string top(kQwen3AsrTopDir);
  // From the staging folder, "../escaped" would land directly in the models folder, which is why
  // models/escaped is among the paths checked below.
  fs::path archive = make_raw_archive(work.path(), "hostile", {{'d', top, ""}, {'f', "../escaped", ""}});
  fs::resize_file(archive, kQwen3AsrArchiveBytes);  // the size the release has
  const std::string url = std::string("/releases") + std::string(kQwen3AsrArchivePath);
  server.serve_file(url, archive.string());
  const fs::path models = manager->models_dir();
  const fs::path local_archive = models / std::string(kQwen3AsrArchiveName);
  auto r = run(manager->download_model(EngineType::Qwen3Asr, "qwen3-asr-0.6b-int8", nullptr,
                                       std::make_shared<std::atomic<bool>>(false)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Qwen3-ASR archive refused: a member lies outside its folder");
  // A refused archive is removed along with its marker; otherwise the next attempt would reuse the
  // same bad file without downloading again.
  for (const auto& left : {local_archive, fs::path(local_archive.string() + ".download-complete.json"),
                           models / "qwen3-asr-0.6b-int8.extracting", models / "qwen3-asr-0.6b-int8", models / "escaped"})
    EXPECT_FALSE(fs::exists(left)) << left;

  // What an unpacking killed midway left is the model's, and deletion takes it.
  fs::create_directories(models / "qwen3-asr-0.6b-int8.extracting" / top);
  test::write_file(models / "qwen3-asr-0.6b-int8.extracting" / top / "encoder.int8.onnx", "part");
  test::write_file(local_archive, "archive");
  // The marker states 7 of 7 bytes, the length of the text "archive", so the leftover looks like a
  // completed download.
  downloader::write_completion_marker(local_archive, 7, 7);
  ASSERT_TRUE(call("delete_model", {{"modelName", "qwen3-asr-0.6b-int8"}}));
  // The whole folder must be empty, marker included. The streamed path is evaluated only when the
  // check fails, so it does not dereference an empty listing on success.
  EXPECT_TRUE(fs::is_empty(models)) << fs::begin(fs::directory_iterator(models))->path();
  EXPECT_TRUE(call("delete_model", {{"modelName", "qwen3-asr-0.6b-int8"}}).error().starts_with(
      "Model 'qwen3-asr-0.6b-int8' not found at path: "));
}

TEST_F(ProvisioningTest, ABodyOfUnannouncedLengthShortOfTheCatalogueSizeIsNotKept) {
  // 200 MiB passes the minimum size, but the file has 228 MiB.
  server.on(std::string("/host") + kSenseVoiceRepo + "model.int8.onnx", [](const test::HttpRequest&, test::Conn& c) {
    c.send_head(200, "OK");
    // 200 shifted left by 20 is 209,715,200 bytes, the number the error must report. With no
    // Content-Length, the end of the body looks like a normal finish, and only the catalogue size
    // reveals the shortfall.
    c.send_generated(200ull << 20);
  });
  auto r = call("download_model", {{"modelName", "sense-voice-small"}});
  ASSERT_FALSE(r);
  // Searches inside the message because it also names the sources and the mirror's own failure.
  EXPECT_NE(r.error().find(": Download incomplete: the server announced no length and sent 209715200 bytes"),
            std::string::npos)
      << r.error();
  const fs::path file = manager->models_dir() / "sense-voice-small" / "model.int8.onnx";
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(file.string() + ".download-complete.json"));
}

TEST_F(ProvisioningTest, AWindowJoiningTheStartupDownloadSeesItsProgress) {
  // The big file comes in two halves; the second once the window has joined.
  std::promise<void> release;
  // A shared future can be copied into the handler and waited on again if the path is requested
  // more than once.
  auto released = release.get_future().share();
  // Generated and read before the start-up step runs: on a busy machine
  // making the model takes longer than the wait for the first progress.
  auto body = std::make_shared<const std::string>(
      test::read_file((test::full_size_sensevoice_dir() / "model.int8.onnx").string()));
  server.on(std::string("/host") + kSenseVoiceRepo + "model.int8.onnx", [body, released](const test::HttpRequest&, test::Conn& c) {
    c.send_head(200, "OK", {{"Content-Length", std::to_string(body->size())}});
    const size_t half = body->size() / 2;
    if (!c.send(std::string_view(*body).substr(0, half))) return;
    // The wait is bounded so that a test that never releases it cannot block the server for good.
    released.wait_for(std::chrono::seconds(60));
    c.send(std::string_view(*body).substr(half));
  });
  server.serve_file(std::string("/host") + kSenseVoiceRepo + "tokens.txt",
                    (test::full_size_sensevoice_dir() / "tokens.txt").string());
  server.serve(std::string("/host") + kVadPath, "vad model bytes");
  // The language decides which default model the start-up step fetches; zh-CN leads to SenseVoice.
  state->settings.lock()->stt_engine_language = "zh-CN";
  std::thread startup([this] { app::model_check_step(state); });

  // The outcome is stored and asserted only after the join. Returning early from here would
  // destroy a running std::thread, which terminates the process.
  const bool progress_seen = test::wait_until([&] { return !sink->of("model-download-progress").empty(); });
  Result joined = call("download_model", {{"modelName", "sense-voice-small"}});
  // Released after the second request has been answered, so that request is certain to have met a
  // download still in progress.
  release.set_value();
  startup.join();
  ASSERT_TRUE(progress_seen) << "the start-up download reported no progress";
  EXPECT_EQ(sink->of("model-download-progress").front().second["model"], "sense-voice-small");
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "Model sense-voice-small is already downloading");
  EXPECT_EQ(sink->of("model-download-complete").size(), 1u);
  EXPECT_TRUE(manager->is_model_downloaded(EngineType::SenseVoice, "sense-voice-small"));
  EXPECT_TRUE(manager->is_vad_model_downloaded());
  EXPECT_TRUE(state->downloading_models.lock()->empty());
  // One request for the big file shows that the refused window did not start a transfer of its
  // own.
  EXPECT_EQ(server.hits(std::string("/host") + kSenseVoiceRepo + "model.int8.onnx"), 1);
}

TEST_F(ProvisioningTest, StartupCheckDownloadsTheLanguageDefaultOnlyWhenNothingIsPresent) {
  serve_sensevoice("/host");
  server.serve(std::string("/host") + kVadPath, "vad");
  // No model is present, so the language default is fetched, and the voice-activity model is
  // already there when the call returns.
  ASSERT_TRUE(run(manager->ensure_default_model("cloud", "zh-CN")));
  EXPECT_TRUE(manager->is_model_downloaded(EngineType::SenseVoice, "sense-voice-small"));
  EXPECT_TRUE(manager->is_vad_model_downloaded());

  // A zero-byte voice-activity file is fetched again; the present model is not.
  fs::resize_file(manager->vad_model_path(), 0);
  // The configured whisper-base is absent, but another usable model is installed and that is
  // enough. Only the voice-activity count rises, from 1 to 2.
  ASSERT_TRUE(run(manager->ensure_default_model("whisper-base", "de-DE")));
  EXPECT_EQ(server.hits(std::string("/host") + kSenseVoiceRepo + "model.int8.onnx"), 1);
  EXPECT_EQ(server.hits(std::string("/host") + kVadPath), 2);
  EXPECT_FALSE(fs::exists(manager->models_dir() / "whisper-base"));
}

TEST_F(ProvisioningTest, FailedDefaultDownloadSkipsTheVadModel) {
  // The configured whisper-small is not what gets fetched: the language picks whisper-base. Its
  // failure ends the step before the voice-activity model is requested.
  auto r = run(manager->ensure_default_model("whisper-small", "de"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("All download sources failed. " + server.url("/host") +
                                    ": Download failed with status: 404"))
      << r.error();
  EXPECT_EQ(server.hits(std::string("/host") + kVadPath), 0);
  // whisper-base is the default for German and comes from its own repository.
  EXPECT_EQ(server.hits("/host/csukuangfj/sherpa-onnx-whisper-base/resolve/main/base-encoder.onnx"), 1);
}

TEST_F(ProvisioningTest, DeletionStaysInsideTheModelsFolder) {
  // The on-device package cannot run here: its folder under the home is not ours.
  const fs::path package = home.path() / "Library/Application Support/OnDeviceSpeech/Models/parakeet";
  fs::create_directories(package);
  test::write_file(package / "weights.bin", "keep");
  // The refusal must come before any file is touched, so the package's contents are read back
  // afterwards.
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
  // Looks at the link itself. Following it would find the outside folder, which still exists, and
  // say nothing about whether the link was removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(manager->models_dir() / "sense-voice-small")));
  EXPECT_EQ(test::read_file(outside / "keep.bin"), "keep");

  // The engine type decides the branch.
  fs::create_directories(manager->models_dir() / "sense-voice-small");
  // Unlike download_model, deletion does not refuse an engine that does not match the model.
  // Whisper takes the branch that removes a folder by name, and that works for any folder in the
  // models directory.
  ASSERT_TRUE(manager->delete_model(EngineType::Whisper, "sense-voice-small"));
  EXPECT_FALSE(fs::exists(manager->models_dir() / "sense-voice-small"));
}

}  // namespace
}  // namespace murmex
