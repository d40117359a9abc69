// The buffering consumer: minimum length, batch recognition through the
// engine manager, and the SenseVoice routes taken with the on-device model.
#include <gtest/gtest.h>

#include "logging/log.h"
#include "stt/stt_test_util.h"
#include "stt_engine/buffering_engine.h"
#include "stt_engine/unified_manager.h"
#include "support/sensevoice_model.h"
#include "support/temp_dir.h"
#include "utils/paths.h"

namespace murmex {
namespace {

using test::run_sync;

// The check has to know Unicode rather than ASCII: the ideographic full stop and the em dash count
// as nothing said, while a Chinese character, an accented letter and the Arabic-Indic digit three
// count as content. One such character among blanks is enough, as in " x ".
TEST(BufferingRules, EffectivelyEmptyMeansNoLetterOrDigit) {
  for (const char* text : {"", " ", "...", "\u3002", " ,!? ", "\u2014"})
    EXPECT_TRUE(is_effectively_empty(text)) << text;
  for (const char* text : {"a", "5", "\u4f60", "\u00e9", " x ", "\u0663"})
    EXPECT_FALSE(is_effectively_empty(text)) << text;
}

// The English setting is matched without regard to case or region, so "EN" and "en-GB" behave like
// "en". A single kana inside Latin text is enough to reject it ("hi" followed by one hiragana
// letter), whereas the accented "café" passes because the rule looks at the script and not at
// ASCII. With "auto", "zh" or "ja" the same East Asian text is accepted.
TEST(BufferingRules, EnglishSettingRejectsCjkKanaAndHangul) {
  struct Case {
    const char* text;
    const char* language;
    bool ok;
  };
  for (auto c : {Case{"\u4f60\u597d", "en-US", false}, Case{"hi \u3072", "en", false}, Case{"\uc548", "EN", false},
                 Case{"\u4e00", "en-GB", false}, Case{"hello", "en-US", true}, Case{"\u4f60\u597d", "auto", true},
                 Case{"\u4f60\u597d", "zh", true}, Case{"\u30ab", "ja", true}, Case{"caf\u00e9", "en", true}})
    EXPECT_EQ(fallback_language_ok(c.text, c.language), c.ok) << c.text << " / " << c.language;
}

// Parts are joined in the order prompt, domain, subdomain, terminology. The empty subdomain is
// dropped together with its separator, so no double blank appears between "general" and
// "Kubernetes".
TEST(BufferingRules, PromptJoinsThePresentHintsWithBlanks) {
  SttContext ctx;
  ctx.context_text = "window text is never used";
  ctx.domain = "general";
  ctx.subdomain = "";
  ctx.terminology = "Kubernetes, gRPC";
  EXPECT_EQ(build_batch_prompt("Be brief.", ctx), "Be brief. general Kubernetes, gRPC");
  EXPECT_EQ(build_batch_prompt(std::nullopt, SttContext{}), std::nullopt);
  // Empty strings count as absent hints, and with nothing left the result is nullopt rather than
  // an empty prompt.
  EXPECT_EQ(build_batch_prompt("", SttContext{std::nullopt, "", "", ""}), std::nullopt);
  EXPECT_EQ(build_batch_prompt(std::nullopt, SttContext{std::nullopt, std::nullopt, "ops", std::nullopt}), "ops");
}

// Members are built top to bottom before SetUp runs: the temporary directory, the home that points
// at it, then the manager, which takes its models directory from AppPaths at that moment. The
// order must stay, since each later member depends on the one before. Tests install models under
// manager->models_dir(), so the files land where this manager looks.
class BufferingTest : public ::testing::Test {
 protected:
  void SetUp() override { AppPaths::reset_for_tests(); }
  void TearDown() override { AppPaths::reset_for_tests(); }

  std::unique_ptr<BufferingConsumer> consumer(const std::string& model, const std::string& language = "auto") {
    return std::make_unique<BufferingConsumer>(model, language, std::nullopt, SttContext{}, manager);
  }
  // Feeds the chunks in order and then finishes. EXPECT is used because gtest's ASSERT macros need
  // a function returning void; a failed send is recorded and feeding goes on.
  static std::expected<std::string, std::string> feed_and_finish(BufferingConsumer& c,
                                                                 const std::vector<AudioChunk>& chunks) {
    for (const auto& chunk : chunks) EXPECT_TRUE(run_sync(c.send_chunk(chunk)));
    return run_sync(c.finish());
  }

  test::TempDir home;
  test::ScopedHome scoped{home.path()};
  std::shared_ptr<UnifiedEngineManager> manager = std::make_shared<UnifiedEngineManager>(AppPaths::models_dir());
};

// Pins the minimum at 5600 samples, which is 350 ms at 16 kHz: 5599 are skipped, 5600 are
// recognized.
TEST_F(BufferingTest, RecordingsUnderTheMinimumAreNotRecognized) {
  test::install_sensevoice(manager->models_dir(), false);
  {
    log::ScopedCapture cap;
    auto c = consumer("sense-voice-small");
    EXPECT_EQ(run_sync(c->finish()).value(), "");
    EXPECT_TRUE(cap.contains("no_audio_chunks_buffered"));
  }
  {
    log::ScopedCapture cap;
    auto c = consumer("sense-voice-small");
    // The length is the sum over the chunks, 3200 + 2399 = 5599, one sample short. The result is
    // an empty success, not an error, and recognition is not started.
    EXPECT_EQ(feed_and_finish(*c, {test::tone_pcm(3200), test::tone_pcm(2399)}).value(), "");
    EXPECT_TRUE(cap.contains("recording_too_short-skipping"));
    EXPECT_FALSE(cap.contains("transcription_started"));
  }
  auto c = consumer("sense-voice-small");
  // An empty chunk and a one-sample chunk are both accepted: 0 + 1 + 5599 = 5600 just reaches the
  // minimum.
  EXPECT_EQ(feed_and_finish(*c, {{}, {1}, test::tone_pcm(5599)}).value(), test::kTinyModelWord);
  EXPECT_EQ(run_sync(c->finish()).value(), "") << "a second finish finds nothing";
}

// SenseVoice is installed here on purpose, so a fallback would be possible. The 8000 samples are
// above the minimum, so the error comes from the recognition itself, and the captured log must not
// mention SenseVoice for either model.
TEST_F(BufferingTest, MainRecognitionErrorsPassThroughWithoutSenseVoice) {
  test::install_sensevoice(manager->models_dir(), false);
  log::ScopedCapture cap;
  auto whisper = consumer("whisper-base", "en");
  auto r = feed_and_finish(*whisper, {test::tone_pcm(8000)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Whisper encoder not found at: ")) << r.error();
  auto mystery = consumer("mystery");
  EXPECT_EQ(feed_and_finish(*mystery, {test::tone_pcm(8000)}).error(), "Unknown model: mystery");
  for (const auto& rec : cap.records()) EXPECT_EQ(rec.message.find("sensevoice"), std::string::npos) << rec.message;
}

TEST_F(BufferingTest, OnDeviceModelWithoutSenseVoiceUsesTheOnDeviceTextOnly) {
  test::ScopedScriptedBridge bridge;
  bridge.script->transcribe_text = "";
  log::ScopedCapture cap;
  auto c = consumer("ane-parakeet", "en-US");
  AudioChunk chunk = test::tone_pcm(8000);
  EXPECT_EQ(feed_and_finish(*c, {chunk}).value(), "");
  ASSERT_EQ(bridge.script->transcribed.size(), 1u);
  // Sample 100 of the recording arrives at index 16100, so the engine receives 16000 samples ahead
  // of the speech. The comparison can be exact because dividing a 16-bit value by 32768 loses
  // nothing in a float.
  EXPECT_EQ(bridge.script->transcribed[0][16000 + 100], static_cast<float>(chunk[100]) / 32768.0f);
  EXPECT_FALSE(cap.contains("short_clip_routed_to_sensevoice"));
  EXPECT_FALSE(cap.contains("parakeet_empty-falling_back_to_sensevoice"));
}

// The blocks share one script, so the count of transcribed recordings runs on from block to block:
// 0, then 1, then 2. Moving or adding a block changes the numbers expected after it.
TEST_F(BufferingTest, OnDeviceModelRoutesShortClipsAndEmptyResultsToSenseVoice) {
  test::install_sensevoice(manager->models_dir(), true);
  test::ScopedScriptedBridge bridge;
  auto& script = *bridge.script;

  // A short clip that SenseVoice understands never reaches the on-device engine.
  {
    log::ScopedCapture cap;
    auto c = consumer("ane-parakeet", "en-US");
    EXPECT_EQ(feed_and_finish(*c, {test::tone_pcm(8000)}).value(), test::kTinyModelWord);
    EXPECT_TRUE(cap.contains("short_clip_routed_to_sensevoice"));
    EXPECT_TRUE(script.transcribed.empty());
  }
  // Unusable both ways: SenseVoice, the on-device engine, SenseVoice again,
  // then the on-device text as it came.
  {
    script.transcribe_text = " ... ";
    log::ScopedCapture cap;
    auto c = consumer("ane-parakeet", "en-US");
    // Silence of 8000 samples is short enough for the SenseVoice route but gives it nothing
    // usable. The scripted " ... " comes back without its outer blanks.
    EXPECT_EQ(feed_and_finish(*c, {AudioChunk(8000, 0)}).value(), "...");
    EXPECT_TRUE(cap.contains("short_clip_sensevoice_unusable-falling_through_to_parakeet"));
    EXPECT_TRUE(cap.contains("parakeet_empty-falling_back_to_sensevoice"));
    EXPECT_FALSE(cap.contains("sensevoice_fallback_recovered"));
    EXPECT_EQ(script.transcribed.size(), 1u);
  }
  // A longer recording goes to the on-device engine first; SenseVoice recovers it.
  {
    script.transcribe_text = "";
    log::ScopedCapture cap;
    auto c = consumer("ane-parakeet", "en-US");
    // 16000 samples are no longer a short clip, while 8000 are, so the routing limit lies between
    // the two.
    EXPECT_EQ(feed_and_finish(*c, {test::tone_pcm(16000)}).value(), test::kTinyModelWord);
    EXPECT_FALSE(cap.contains("short_clip_routed_to_sensevoice"));
    EXPECT_TRUE(cap.contains("sensevoice_fallback_recovered"));
    EXPECT_EQ(script.transcribed.size(), 2u);
  }
  // A usable on-device text is final.
  {
    script.transcribe_text = "on device";
    auto c = consumer("ane-parakeet", "en-US");
    EXPECT_EQ(feed_and_finish(*c, {test::tone_pcm(16000)}).value(), "on device");
  }
}

}  // namespace
}  // namespace murmex
