// The on-device engine and its streaming consumer against a scripted bridge
// (the Neural Engine cannot exist here), and the Linux bridge itself.
#include <gtest/gtest.h>

#include "logging/log.h"
#include "stt/stt_test_util.h"
#include "stt_engine/ane/engine.h"
#include "stt_engine/ane/streaming.h"
#include "stt_engine/unified_manager.h"
#include "support/temp_dir.h"
#include "utils/paths.h"

namespace murmex {
namespace {

namespace fs = std::filesystem;
using test::run_sync;

// Member order matters: the home is redirected before manager asks for the models directory, and
// bridge exists before script is taken from it.
class AneTest : public ::testing::Test {
 protected:
  void SetUp() override { AppPaths::reset_for_tests(); }
  void TearDown() override { AppPaths::reset_for_tests(); }

  AneEngine engine() {
    auto e = AneEngine::create();
    EXPECT_TRUE(e) << e.error();
    return std::move(*e);
  }

  test::TempDir home;
  test::ScopedHome scoped{home.path()};
  test::ScopedScriptedBridge bridge;
  // Shared with the bridge, so a test can change an outcome after the engine was created and the
  // next call follows it.
  std::shared_ptr<test::BridgeScript> script = bridge.script;
  std::shared_ptr<UnifiedEngineManager> manager = std::make_shared<UnifiedEngineManager>(AppPaths::models_dir());
};

// Uses no fixture, so no scripted bridge is installed and the platform's own one answers.
TEST(AneLinux, PlatformBridgeIsNotAppleSiliconSoTheModelIsUnsupported) {
  EXPECT_FALSE(is_ane_supported());
  auto e = AneEngine::create();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "Ane requires Apple Silicon (ANE). This process may be running under Rosetta 2.");
}

// Creating an engine and asking for support both go through the factory. Its error is passed on by
// the first and becomes a plain false in the second.
TEST_F(AneTest, BridgeCreationFailureIsReported) {
  ane::set_bridge_factory([]() -> std::expected<std::unique_ptr<ane::AneBridge>, std::string> {
    return std::unexpected(std::string("no package"));
  });
  EXPECT_EQ(AneEngine::create().error(), "Ane bridge creation failed: no package");
  EXPECT_FALSE(is_ane_supported());
}

TEST_F(AneTest, SilencePaddingByLength) {
  struct Case {
    size_t in, out;
    bool before;
  };
  // Up to 208000 samples gain 32000, with silence at both ends. From 208001 to 224000 they gain
  // 16000 at the end only, and 224001 stays as it is. Padding thus never takes a recording past
  // 240000: 208000 + 32000 and 224000 + 16000 both just reach it.
  for (auto c : {Case{0, 32000, true}, Case{208000, 240000, true}, Case{208001, 224001, false},
                 Case{224000, 240000, false}, Case{224001, 224001, false}}) {
    std::vector<float> samples(c.in, 0.25f);
    auto padded = pad_for_ane(std::move(samples));
    ASSERT_EQ(padded.size(), c.out) << c.in;
    if (c.in == 0) continue;
    EXPECT_EQ(padded.front(), c.before ? 0.0f : 0.25f) << c.in;
    EXPECT_EQ(padded.back(), c.out == c.in ? 0.25f : 0.0f) << c.in;
  }
}

TEST_F(AneTest, FirstTranscriptionInitialisesBatchOnce) {
  auto e = engine();
  log::ScopedCapture cap;
  auto first = run_sync(e.transcribe(TranscriptionRequest(std::vector<float>(16000, 0.1f))));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->text, "on device");
  EXPECT_EQ(first->engine, EngineType::Ane);
  EXPECT_FALSE(first->model_load_ms || first->preprocess_ms || first->inference_ms);
  EXPECT_TRUE(cap.contains("asr_loaded_for_runtime_instance"));
  // The bridge gets the padded audio: 16000 samples plus 32000 of silence.
  EXPECT_EQ(script->transcribed_sizes, std::vector<size_t>{48000});

  // A fresh capture, as the first one already holds the line that must not appear again.
  log::ScopedCapture second_cap;
  ASSERT_TRUE(run_sync(e.transcribe(TranscriptionRequest())));
  EXPECT_FALSE(second_cap.contains("asr_loaded_for_runtime_instance"));
  EXPECT_EQ(script->init_batch_calls, 1);
  EXPECT_EQ(script->transcribed_sizes.back(), 32000u) << "an empty request is two seconds of silence";
  EXPECT_FALSE(asr_marker_ready()) << "transcription never writes the marker";
}

TEST_F(AneTest, EnsureInitialisedWritesTheMarker) {
  auto e = engine();
  EXPECT_FALSE(asr_marker_ready());
  // A failed initialisation must leave no marker, or the model would look ready when it is not.
  script->init_batch_result = std::unexpected(std::string("offline"));
  EXPECT_EQ(e.ensure_asr_initialized().error(), "Ane batch initialisation failed: offline");
  EXPECT_FALSE(asr_marker_ready());

  script->init_batch_result = {};
  ASSERT_TRUE(e.ensure_asr_initialized());
  EXPECT_TRUE(asr_marker_ready());
  EXPECT_EQ(test::read_file(asr_marker_path()), "ready");
  EXPECT_TRUE(manager->is_model_downloaded(EngineType::Ane, "ane-parakeet"));
  ASSERT_TRUE(run_sync(prepare_ane_model()));
  // The failed call, the successful one and prepare_ane_model each count. Transcription differs:
  // it initialises once and then reuses the result.
  EXPECT_EQ(script->init_batch_calls, 3) << "initialisation runs on every call";
}

// An error returned by the bridge is quoted after a prefix, while an exception becomes a fixed
// text. Neither may escape to the caller or spoil later calls on the same engine.
TEST_F(AneTest, PackageFailuresAndCrashesBecomeErrorsAndTheEngineStaysUsable) {
  auto e = engine();
  ASSERT_TRUE(e.start_streaming_session());
  script->finish_result = std::unexpected(std::string("session lost"));
  EXPECT_EQ(run_sync(e.finish_streaming()).error(), "Ane streaming finish failed: session lost");
  // The throw wins over finish_result, which still holds "session lost".
  script->throw_on_finish = true;
  EXPECT_EQ(run_sync(e.finish_streaming()).error(), "Ane streaming finish panicked");
  script->throw_on_transcribe = true;
  EXPECT_EQ(run_sync(e.transcribe(TranscriptionRequest())).error(),
            "Ane transcription panicked \u2014 runtime may be in a bad state");

  script->throw_on_transcribe = false;
  script->throw_on_finish = false;
  // The blanks and the line break around the text are trimmed before it is returned.
  script->finish_result = std::string("  still here \n");
  EXPECT_EQ(run_sync(e.finish_streaming()).value(), "still here");
  EXPECT_TRUE(run_sync(e.transcribe(TranscriptionRequest())));
}

TEST_F(AneTest, ManagerCachesOneOnDeviceEngine) {
  auto a = manager->ane_engine();
  auto b = manager->ane_engine();
  ASSERT_TRUE(a && b);
  // Two handles may be given out, but they must share one bridge, and with it the loaded model and
  // the session.
  EXPECT_EQ(a->bridge_identity(), b->bridge_identity());
  auto r = run_sync(manager->transcribe(EngineType::Ane, TranscriptionRequest().with_model("ane-parakeet")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "on device");
}

// ---- Streaming consumer ------------------------------------------------------------

std::unique_ptr<AneStreamingConsumer> start(std::shared_ptr<UnifiedEngineManager> manager) {
  // Streaming is on in this helper. A null result means no stream could be opened and the
  // recording goes to batch.
  return run_sync(try_create_streaming_consumer(manager, "ane-parakeet", "en", true));
}

TEST_F(AneTest, StreamingDisabledOrUnavailableYieldsNoConsumer) {
  EXPECT_EQ(run_sync(try_create_streaming_consumer(manager, "ane-parakeet", "en", false)), nullptr);
  EXPECT_FALSE(manager->cached_key()) << "disabled streaming does not touch the engine";

  script->start_result = std::unexpected(std::string("mic busy"));
  log::ScopedCapture cap;
  EXPECT_EQ(start(manager), nullptr);
  EXPECT_TRUE(cap.contains("ane_streaming_start_failed-using_batch"));

  ane::set_bridge_factory(nullptr);  // this machine's own bridge
  // Without this the manager would hand back its cached engine, still on the scripted bridge, and
  // the new factory would not be asked.
  manager->clear_cache();
  EXPECT_EQ(start(manager), nullptr);
  EXPECT_TRUE(cap.contains("ane_streaming_engine_unavailable-using_batch"));
}

TEST_F(AneTest, StreamedTextIsTheResult) {
  auto consumer = start(manager);
  ASSERT_NE(consumer, nullptr);
  // 9600 samples, or 0.6 s at 16000 per second, are enough to count as a real recording; the 4800
  // in the next test are not.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_sync(consumer->send_chunk(test::tone_pcm(3200))));
  EXPECT_TRUE(run_sync(consumer->send_chunk({})));
  EXPECT_TRUE(run_sync(consumer->send_chunk({1})));
  EXPECT_EQ(run_sync(consumer->finish()).value(), "streamed");
  // Chunks reach the bridge one for one, with no merging or dropping, even the empty one and the
  // single sample.
  EXPECT_EQ(script->fed_sizes, (std::vector<size_t>{3200, 3200, 3200, 0, 1}));
  EXPECT_TRUE(script->transcribed_sizes.empty());
}

TEST_F(AneTest, ShortRecordingClosesTheStreamAndReturnsNothing) {
  auto consumer = start(manager);
  ASSERT_NE(consumer, nullptr);
  ASSERT_TRUE(run_sync(consumer->send_chunk(test::tone_pcm(4800))));  // 0.3 s
  log::ScopedCapture cap;
  EXPECT_EQ(run_sync(consumer->finish()).value(), "");
  // The text is thrown away, but the bridge session must still be closed or it would stay taken.
  EXPECT_EQ(script->finish_calls, 1);
  EXPECT_TRUE(cap.contains("ane_streaming_recording_too_short-skipping"));
  EXPECT_TRUE(script->transcribed_sizes.empty());
}

TEST_F(AneTest, BlankStreamFallsBackToBatchOfTheWholeRecording) {
  // Only blanks, so nothing is left after trimming and the stream counts as unusable.
  script->finish_result = std::string("   ");
  auto consumer = start(manager);
  ASSERT_NE(consumer, nullptr);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_sync(consumer->send_chunk(test::tone_pcm(3200))));
  log::ScopedCapture cap;
  EXPECT_EQ(run_sync(consumer->finish()).value(), "on device");
  EXPECT_TRUE(cap.contains("ane_streaming_unusable-batch_fallback"));
  ASSERT_EQ(script->transcribed_sizes.size(), 1u);
  // The consumer keeps its own copy of all three chunks, 9600 samples, and sends them as one batch
  // with 32000 of padding.
  EXPECT_EQ(script->transcribed_sizes[0], 9600u + 32000u);
}

TEST_F(AneTest, FailedFeedStopsFeedingAndBatchDecides) {
  script->fail_feed_at = 3;
  auto consumer = start(manager);
  ASSERT_NE(consumer, nullptr);
  // Sending still succeeds after the third feed fails, so the recording goes on and the caller
  // sees no error.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(run_sync(consumer->send_chunk(test::tone_pcm(3200))));
  EXPECT_EQ(script->feed_calls, 3) << "chunks after the failure are recorded, not fed";
  EXPECT_EQ(run_sync(consumer->finish()).value(), "on device") << "the non-blank stream text is ignored";
  EXPECT_EQ(script->finish_calls, 1);
  ASSERT_EQ(script->transcribed_sizes.size(), 1u);
  // All five chunks are there, 5 times 3200, including the one whose feed failed and the two never
  // fed.
  EXPECT_EQ(script->transcribed_sizes[0], 16000u + 32000u);
}

TEST_F(AneTest, BatchFallbackErrorFailsTheDictation) {
  script->finish_result = std::unexpected(std::string("gone"));
  script->init_batch_result = std::unexpected(std::string("no model"));
  auto consumer = start(manager);
  ASSERT_NE(consumer, nullptr);
  ASSERT_TRUE(run_sync(consumer->send_chunk(test::tone_pcm(16000))));
  // The error of the batch attempt is reported, not the "gone" of the stream, since batch had the
  // last word.
  EXPECT_EQ(run_sync(consumer->finish()).error(), "Ane batch initialisation failed: no model");
}

TEST_F(AneTest, AbortClosesTheSessionWithoutRecognizing) {
  auto consumer = start(manager);
  ASSERT_NE(consumer, nullptr);
  ASSERT_TRUE(run_sync(consumer->send_chunk(test::tone_pcm(16000))));
  run_sync(consumer->abort());
  // Abort closes the session through the same bridge call as finish, but ignores the text and
  // starts no batch.
  EXPECT_EQ(script->finish_calls, 1);
  EXPECT_TRUE(script->transcribed_sizes.empty());
  EXPECT_EQ(run_sync(consumer->finish()).value(), "") << "the recorded samples were released";
}

// The bridge has one session at a time. A second consumer is refused before the bridge is asked to
// start, so the first recording goes on undisturbed.
TEST_F(AneTest, SecondRecordingWhileTheSessionIsTakenGoesToBatch) {
  auto first = start(manager);
  ASSERT_NE(first, nullptr);
  log::ScopedCapture cap;
  EXPECT_EQ(start(manager), nullptr);
  EXPECT_TRUE(cap.contains("ane_streaming_busy-using_batch"));
  EXPECT_EQ(script->start_calls, 1) << "the running session was not restarted";

  ASSERT_TRUE(run_sync(first->send_chunk(test::tone_pcm(16000))));
  ASSERT_TRUE(run_sync(first->finish()));
  auto third = start(manager);
  EXPECT_NE(third, nullptr) << "the session is free again after finish";
  // Dropped with neither finish nor abort, so the destructor alone has to give the session back.
  third.reset();
  EXPECT_NE(start(manager), nullptr) << "a dropped consumer frees the session too";
}

}  // namespace
}  // namespace murmex
