// The engine manager with real sherpa-onnx and generated SenseVoice models:
// presence rules, model resolution, the one cached engine and batch
// recognition, including broken model files.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "logging/log.h"
#include "stt/stt_test_util.h"
#include "stt_engine/ane/engine.h"
#include "stt_engine/sherpa_onnx/library.h"
#include "stt_engine/sherpa_onnx/model_check.h"
#include "stt_engine/unified_manager.h"
#include "support/sensevoice_model.h"
#include "support/temp_dir.h"
#include "utils/paths.h"

namespace murmex {
namespace {

namespace fs = std::filesystem;
using test::run_sync;
using test::tone;

// Gives each test its own home folder, models folder and manager. Member order matters, because
// members are built from top to bottom: the home override must be in place before models_dir() is
// asked for the path, and the manager is built from that path. All of this happens before SetUp
// runs.
class EngineManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { AppPaths::reset_for_tests(); }
  // Runs while the fixture's members still exist. Resetting here matters because the next fixture
  // calls models_dir() while it is being constructed, which is earlier than its own SetUp.
  void TearDown() override { AppPaths::reset_for_tests(); }

  // A file of the given size without writing its bytes.
  static void sparse(const fs::path& p, uint64_t size) {
    fs::create_directories(p.parent_path());
    // Opening for output creates the file or empties an existing one, so a second call on the same
    // path starts again from nothing.
    std::ofstream(p).close();
    // Growing a file this way fills it with zeros, so model files of hundreds of megabytes can be
    // imitated without writing their contents.
    fs::resize_file(p, size);
  }
  // These sizes satisfy the presence rule for whisper-small, but the contents are only zeros. Use
  // it in tests that list or resolve models, not in tests that load one.
  void install_whisper_small() {
    sparse(models / "whisper-small/small-encoder.onnx", 327994572);
    sparse(models / "whisper-small/small-decoder.onnx", 447112806);
    sparse(models / "whisper-small/small-tokens.txt", 1);
  }
  // The address identifies the recognizer: equal addresses mean the cached engine was reused.
  // Compare them only while both engine copies are held, since the address of a freed object may
  // be handed out again.
  static const void* recognizer_of(const EngineInstance& e) { return e.sherpa()->recognizer().get(); }

  test::TempDir home;
  test::ScopedHome scoped{home.path()};
  fs::path models = AppPaths::models_dir();
  UnifiedEngineManager manager{models};
};

TEST_F(EngineManagerTest, PresenceFollowsFileSizesMarkersAndEngine) {
  fs::path onnx = models / "sense-voice-small/model.int8.onnx";
  sparse(models / "sense-voice-small/tokens.txt", 1);
  sparse(onnx, 191260261);
  // One byte decides: 191260261 is too small and 191260262 is enough.
  EXPECT_FALSE(manager.is_model_downloaded(EngineType::SenseVoice, "sense-voice-small"));
  sparse(onnx, 191260262);
  EXPECT_TRUE(manager.is_model_downloaded(EngineType::SenseVoice, "sense-voice-small"));
  // The files are complete, but the model belongs to another engine, so the pair does not count as
  // downloaded.
  EXPECT_FALSE(manager.is_model_downloaded(EngineType::Whisper, "sense-voice-small"));
  test::write_file(models / "sense-voice-small/model.int8.onnx.download-complete.json",
                   R"({"version":1,"bytes":5,"expected_bytes":null})");
  // The file size still meets the minimum. The marker's 5 bytes disagree with it, and that alone
  // makes the model count as absent.
  EXPECT_FALSE(manager.is_model_downloaded(EngineType::SenseVoice, "sense-voice-small"));

  EXPECT_FALSE(manager.is_model_downloaded(EngineType::Cloud, "cloud"));
  EXPECT_FALSE(manager.is_model_downloaded(EngineType::Whisper, "no-such-model"));

  // The on-device model is present once its marker exists; no files are examined.
  EXPECT_FALSE(manager.is_model_downloaded(EngineType::Ane, "ane-parakeet"));
  test::write_file(asr_marker_path(), "ready");
  EXPECT_TRUE(manager.is_model_downloaded(EngineType::Ane, "ane-parakeet"));

  EXPECT_FALSE(manager.is_vad_model_downloaded());
  // A single byte without a marker is enough for this model, so no minimum size applies to it
  // here.
  test::write_file(manager.vad_model_path(), "v");
  EXPECT_TRUE(manager.is_vad_model_downloaded());
}

TEST_F(EngineManagerTest, ResolvesConfiguredThenRecommendedThenFirstDownloaded) {
  {
    log::ScopedCapture cap;
    // With nothing on disk the language decides the default: "de" gives whisper-base, while "auto"
    // gives SenseVoice although whisper-base is configured.
    EXPECT_EQ(manager.resolve_available_model("whisper-base", "de"),
              std::make_pair(EngineType::Whisper, std::string("whisper-base")));
    EXPECT_EQ(manager.resolve_available_model("whisper-base", "auto"),
              std::make_pair(EngineType::SenseVoice, std::string("sense-voice-small")));
    EXPECT_TRUE(cap.records().empty()) << "the last-resort default is silent";
  }
  install_whisper_small();
  {
    log::ScopedCapture cap;
    // whisper-base is not on disk. For "auto" the recommendations include whisper-small, the only
    // model installed, so it is chosen at the second step.
    EXPECT_EQ(manager.resolve_available_model("whisper-base", "auto").second, "whisper-small");
    EXPECT_TRUE(cap.contains("configured_model_not_downloaded_falling_back"));
  }
  {
    log::ScopedCapture cap;
    // For "de" no recommended model is on disk, so the search goes on to its third step, the first
    // downloaded model, and logs a different event.
    EXPECT_EQ(manager.resolve_available_model("whisper-base", "de").second, "whisper-small");
    EXPECT_FALSE(cap.contains("configured_model_not_downloaded_falling_back"));
    EXPECT_TRUE(cap.contains("no_recommended_model_available_using_first_downloaded"));
  }
  {
    log::ScopedCapture cap;
    // A configured model that is on disk is taken at the first step, without a log record, for
    // "zh" as well.
    EXPECT_EQ(manager.resolve_available_model("whisper-small", "zh").second, "whisper-small");
    EXPECT_TRUE(cap.records().empty());
  }
}

TEST_F(EngineManagerTest, ListsModelsWithTheirStateAndPaths) {
  install_whisper_small();
  EXPECT_TRUE(manager.get_models(EngineType::Cloud).empty());
  auto whisper = manager.get_models(EngineType::Whisper);
  // Fatal, because the lines below index into the list and would read past its end if it were
  // shorter.
  ASSERT_EQ(whisper.size(), 2u);
  EXPECT_EQ(whisper[0].name, "whisper-base");
  EXPECT_FALSE(whisper[0].downloaded);
  EXPECT_TRUE(whisper[1].downloaded);

  auto all = manager.get_all_models();
  ASSERT_EQ(all.size(), 5u);
  // The whole text is compared, so key order and spelling are fixed. The j in the raw string
  // delimiters is needed because the display name ends in a parenthesis followed by a quote, which
  // would close a plain raw string.
  EXPECT_EQ(to_json(all[0]).dump(),
            R"j({"name":"sense-voice-small","display_name":"SenseVoice Small (229M)","size_mb":229,)j"
            R"j("filename":"sense-voice-small","downloaded":false,"speed_score":8,"accuracy_score":9,)j"
            R"j("engine":"sensevoice","languages":["zh","yue","en","ja","ko"]})j");
  EXPECT_EQ(all[4].engine, "qwen3-asr");

  auto recs = manager.recommend_by_language("auto");
  ASSERT_EQ(recs.size(), 5u);
  // whisper-small is the only model on disk and still comes fourth, so being downloaded does not
  // move a model up the list.
  EXPECT_EQ(recs[3].model_name, "whisper-small");
  EXPECT_TRUE(recs[3].downloaded);

  EXPECT_EQ(manager.get_model_path(EngineType::Ane, "ane-parakeet"), fs::path());
  EXPECT_EQ(manager.get_model_path(EngineType::Cloud, "cloud"), fs::path());
  // An unknown name still gets a path, formed by joining it to the models folder, whereas the Ane
  // and Cloud models above give an empty one.
  EXPECT_EQ(manager.get_model_path(EngineType::Whisper, "no-such-model"), models / "no-such-model");
  EXPECT_EQ(manager.get_engine_by_model_name("cloud"), EngineType::Cloud);
  EXPECT_EQ(manager.get_engine_by_model_name("qwen3-asr-0.6b-int8"), EngineType::Qwen3Asr);
  EXPECT_EQ(manager.get_engine_by_model_name("nope"), std::nullopt);
}

TEST_F(EngineManagerTest, LoadedLibraryIsTheDeclaredVersion) {
  // An exact match, so running against any other library version fails here and this string has to
  // change together with the library.
  EXPECT_EQ(sherpa::loaded_version(), "1.13.4");
  EXPECT_TRUE(sherpa::check_library_version().has_value());
}

TEST_F(EngineManagerTest, RefusedRequestsLeaveTheCachedEngineInPlace) {
  test::install_sensevoice(models, false);
  auto first = manager.get_or_create_engine(EngineType::SenseVoice, "sense-voice-small", std::nullopt);
  ASSERT_TRUE(first) << first.error();
  // The key of the working engine is the baseline; every refused request below must leave it
  // unchanged.
  auto key = manager.cached_key();

  struct Case {
    EngineType engine;
    const char* model;
    const char* error;
  };
  // Each row is refused for a different reason: the engine cannot do batch work, the model belongs
  // to another engine, the name is unknown, a file is missing, or the platform lacks the hardware.
  // The cloud row uses an installed model, so its refusal comes from the engine alone. The last
  // row expects a machine without Apple Silicon support.
  for (auto c :
       {Case{EngineType::Cloud, "sense-voice-small", "Cloud STT uses streaming lifecycle, not batch transcription."},
        Case{EngineType::Whisper, "sense-voice-small", "Model 'sense-voice-small' is for SenseVoice, not Whisper"},
        Case{EngineType::SenseVoice, "mystery", "Unknown model: mystery"},
        Case{EngineType::Whisper, "whisper-base", "Whisper encoder not found at: "},
        Case{EngineType::Ane, "ane-parakeet",
             "Ane requires Apple Silicon (ANE). This process may be running under Rosetta 2."}}) {
    auto r = manager.get_or_create_engine(c.engine, c.model, std::nullopt);
    ASSERT_FALSE(r) << c.model;
    // Only the start is compared, because the Whisper message goes on with a path that changes
    // with the temporary folder.
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    EXPECT_EQ(manager.cached_key(), key);
  }
}

TEST_F(EngineManagerTest, OneEngineCachedPerModelLanguageAndProvider) {
  test::install_sensevoice(models, false);
  auto a = manager.get_or_create_engine(EngineType::SenseVoice, "sense-voice-small", std::nullopt);
  auto b = manager.get_or_create_engine(EngineType::SenseVoice, "sense-voice-small", std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(recognizer_of(*a), recognizer_of(*b));

  auto en = manager.get_or_create_engine(EngineType::SenseVoice, "sense-voice-small", "en");
  ASSERT_TRUE(en);
  // The first engine is still held in a, so its address cannot have been reused; a different
  // address proves that the new language caused a new build.
  EXPECT_NE(recognizer_of(*en), recognizer_of(*a));
  EXPECT_EQ(manager.cached_key()->language, "en");

  {
    log::ScopedCapture cap;
    manager.set_provider(InferenceProvider::CoreMl);
    manager.set_provider(InferenceProvider::CoreMl);
    // Two identical calls leave one record: setting the provider it already has logs nothing.
    EXPECT_EQ(cap.records().size(), 1u);
    EXPECT_TRUE(cap.contains("provider_updated"));
  }
  auto coreml = manager.get_or_create_engine(EngineType::SenseVoice, "sense-voice-small", "en");
  ASSERT_TRUE(coreml);
  // Model and language are the same as for en, so the changed provider alone forces the rebuild.
  EXPECT_NE(recognizer_of(*coreml), recognizer_of(*en));
  EXPECT_EQ(manager.cached_key()->provider, InferenceProvider::CoreMl);

  // A copy handed out keeps working after the cache is emptied.
  manager.clear_cache();
  EXPECT_FALSE(manager.cached_key());
  auto text = run_sync(coreml->transcribe(TranscriptionRequest(tone(16000))));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->text, test::kTinyModelWord);
}

TEST_F(EngineManagerTest, TranscribesSpeechAndSilenceThroughTheCachedEngine) {
  test::install_sensevoice(models, false);
  log::ScopedCapture cap;
  auto speech = run_sync(manager.transcribe(EngineType::SenseVoice, TranscriptionRequest(tone(16000))));
  ASSERT_TRUE(speech) << speech.error();
  EXPECT_EQ(speech->text, test::kTinyModelWord);
  EXPECT_EQ(speech->engine, EngineType::SenseVoice);
  EXPECT_EQ(speech->model_load_ms, 0u);
  EXPECT_TRUE(speech->preprocess_ms && speech->inference_ms);
  // One line per transcription, at INFO, with lengths and never the text.
  std::vector<log::Record> done;
  for (const auto& r : cap.records())
    if (r.message == "transcription_completed") done.push_back(r);
  // Fatal, because done[0] is read next. Exactly one record also shows that a transcription is not
  // logged twice.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].level, log::Level::Info);
  std::map<std::string, std::string> fields;
  for (const auto& f : done[0].fields) fields[f.name] = f.value;
  EXPECT_EQ(fields["engine"], "sensevoice");
  // The log carries the request's model, which is "default" when none was named. The cached key
  // checked further down holds the resolved name instead.
  EXPECT_EQ(fields["model"], "default");
  // The length is counted in bytes, as std::string does, and not in characters.
  EXPECT_EQ(fields["text_len"], std::to_string(std::string(test::kTinyModelWord).size()));
  EXPECT_TRUE(fields.contains("duration_ms"));
  for (const auto& r : cap.records())
    for (const auto& f : r.fields) EXPECT_EQ(f.value.find(test::kTinyModelWord), std::string::npos) << r.message;

  // 16000 zero samples are well above the minimum clip length, so the empty text is not the result
  // of the short-clip rule.
  auto silence = run_sync(manager.transcribe(EngineType::SenseVoice, TranscriptionRequest(std::vector<float>(16000))));
  ASSERT_TRUE(silence) << silence.error();
  EXPECT_EQ(silence->text, "");

  size_t loads = 0;
  // Each comparison adds 0 or 1, so this counts the load records across both calls.
  for (const auto& r : cap.records()) loads += r.message == "model_loaded";
  EXPECT_EQ(loads, 1u) << "the second call reuses the cached engine";
  auto key = manager.cached_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->model_name, "sense-voice-small");
  EXPECT_EQ(key->language, std::nullopt);

  // The whole language text becomes the hint, so another language rebuilds.
  auto ja = run_sync(manager.transcribe(
      EngineType::SenseVoice, TranscriptionRequest(tone(16000)).with_model("default").with_language("ja-JP")));
  ASSERT_TRUE(ja) << ja.error();
  EXPECT_EQ(manager.cached_key()->language, "ja-JP");
}

TEST_F(EngineManagerTest, ClipsBelowTheMinimumAreNotDecoded) {
  test::install_sensevoice(models, false);
  log::ScopedCapture cap;
  // The limit is 5600 samples, and 5599 falls one short. A clip below it is a success with empty
  // text and zero inference time, not an error; 5600 itself is decoded.
  auto short_clip = run_sync(manager.transcribe(EngineType::SenseVoice, TranscriptionRequest(tone(5599))));
  ASSERT_TRUE(short_clip);
  EXPECT_EQ(short_clip->text, "");
  EXPECT_EQ(short_clip->inference_ms, 0u);
  ASSERT_TRUE(cap.contains("audio_too_short"));
  auto at_limit = run_sync(manager.transcribe(EngineType::SenseVoice, TranscriptionRequest(tone(5600))));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->text, test::kTinyModelWord);
}

TEST_F(EngineManagerTest, VeryShortBuffersArePaddedBeforeTheLibrary) {
  test::install_sensevoice(models, false);
  auto engine = manager.get_or_create_engine(EngineType::SenseVoice, "sense-voice-small", std::nullopt);
  ASSERT_TRUE(engine);
  // Fewer samples than seven feature frames used to be read past their end.
  for (size_t n : {0u, 1u, 2u, 10u, 400u, 1000u, 1599u}) {
    std::vector<float> samples(n);
    for (size_t i = 0; i < n; ++i) samples[i] = i % 2 ? 0.5f : -0.5f;
    // Calls the recognizer directly, because manager.transcribe() gives up on clips under 5600
    // samples and none of these would reach the decoder.
    std::string text = engine->sherpa()->recognizer()->decode(samples);
    // Sizes 1, 2 and 10 have no expected text; for them it is enough that decode() returns. From
    // 400 samples upward the padded clip must yield the word.
    if (n == 0) {
      EXPECT_EQ(text, "");
    } else if (n >= 400) {
      EXPECT_EQ(text, test::kTinyModelWord) << n;
    }
  }
}

TEST_F(EngineManagerTest, TruncatedModelIsALoadErrorAndTheProgramKeepsRunning) {
  fs::path dir = models / "sense-voice-small";
  fs::create_directories(dir);
  // The intact bytes are kept in memory so that the same path can be repaired later in the test.
  std::string good = test::read_file(test::tiny_sensevoice_dir() / "model.int8.onnx");
  // Half of the file is still a file that exists, so the request gets past the existence checks
  // and fails only when the model itself is examined.
  test::write_file(dir / "model.int8.onnx", good.substr(0, good.size() / 2));
  fs::copy_file(test::tiny_sensevoice_dir() / "tokens.txt", dir / "tokens.txt");

  log::ScopedCapture cap;
  auto r = run_sync(manager.transcribe(EngineType::SenseVoice, TranscriptionRequest(tone(16000))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to create sensevoice recognizer");
  EXPECT_TRUE(cap.contains("model_check_failed"));
  // A failed load must not leave a cache entry, or the retry after the repair could be given a
  // broken engine.
  EXPECT_FALSE(manager.cached_key());

  // Repaired on disk: the changed file is checked afresh and loads.
  test::write_file(dir / "model.int8.onnx", good);
  auto repaired = run_sync(manager.transcribe(EngineType::SenseVoice, TranscriptionRequest(tone(16000))));
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ(repaired->text, test::kTinyModelWord);
}

TEST_F(EngineManagerTest, WhisperAndQwenFilesAreCheckedInOrder) {
  fs::path whisper = models / "whisper-base";
  auto whisper_error = [&] {
    // Takes error() without checking the result first, so call this only while loading must fail.
    // Each call looks at the disk again, which lets the test add one file and see the complaint
    // move to the next.
    return manager.get_or_create_engine(EngineType::Whisper, "whisper-base", std::nullopt).error();
  };
  EXPECT_EQ(whisper_error(), "Whisper encoder not found at: " + (whisper / "base-encoder.onnx").string());
  test::write_file(whisper / "base-encoder.onnx", "not a model");
  EXPECT_EQ(whisper_error(), "Whisper decoder not found at: " + (whisper / "base-decoder.onnx").string());
  // Without a tokens file the existence checks pass; the library refuses.
  test::write_file(whisper / "base-decoder.onnx", "not a model");
  EXPECT_EQ(whisper_error(), "Failed to create whisper recognizer");

  fs::path qwen = models / "qwen3-asr-0.6b-int8";
  // With the front end and encoder in place, the decoder is the first file found missing.
  test::write_file(qwen / "conv_frontend.onnx", "x");
  test::write_file(qwen / "encoder.int8.onnx", "x");
  auto qwen_error = [&] {
    return manager.get_or_create_engine(EngineType::Qwen3Asr, "qwen3-asr-0.6b-int8", std::nullopt).error();
  };
  EXPECT_EQ(qwen_error(), "Qwen3-ASR decoder not found at: " + (qwen / "decoder.int8.onnx").string());
  test::write_file(qwen / "decoder.int8.onnx", "x");
  EXPECT_EQ(qwen_error(), "Qwen3-ASR tokenizer not found at: " + (qwen / "tokenizer").string());
  // Writing this file also brings the tokenizer folder into being. The existence checks then pass,
  // and the failure moves on to creating the recognizer from files that hold no model.
  test::write_file(qwen / "tokenizer/vocab.json", "{}");
  EXPECT_EQ(qwen_error(), "Failed to create qwen3-asr recognizer");
}

TEST_F(EngineManagerTest, RecognizerConfigurationPerFamily) {
  // build_spec() checks that the encoder and decoder exist, not what they contain, so one byte
  // each is enough. The tokens file is left out on purpose: its path is still expected in the
  // configuration below.
  test::write_file(models / "whisper-small/small-encoder.onnx", "x");
  test::write_file(models / "whisper-small/small-decoder.onnx", "x");
  const auto& whisper_row = *models::find_by_name("whisper-small");
  struct Case {
    std::optional<std::string> hint;
    const char* language;  // null: not set
  };
  // The hint "zh-TW" is shortened to "zh" and "de" passes through, while "auto" and a missing hint
  // both leave the language pointer null.
  for (const auto& c : {Case{"zh-TW", "zh"}, Case{"auto", nullptr}, Case{std::nullopt, nullptr}, Case{"de", "de"}}) {
    auto spec = SherpaOnnxEngine::build_spec(models, whisper_row, c.hint, InferenceProvider::Cpu);
    ASSERT_TRUE(spec) << spec.error();
    auto config = sherpa::make_config(*spec);
    if (c.language) {
      EXPECT_STREQ(config.model_config.whisper.language, c.language);
    } else {
      EXPECT_EQ(config.model_config.whisper.language, nullptr);
    }
    EXPECT_STREQ(config.model_config.whisper.task, "transcribe");
    EXPECT_EQ(config.model_config.whisper.tail_paddings, -1);
    EXPECT_EQ(fs::path(config.model_config.tokens), models / "whisper-small/small-tokens.txt");
    // Only an upper bound is checked, so a configuration with fewer threads also passes.
    EXPECT_LE(config.model_config.num_threads, 4);
    EXPECT_EQ(config.max_active_paths, 4);
    EXPECT_EQ(config.feat_config.feature_dim, 80);
  }

  test::install_sensevoice(models, false);
  auto sv = SherpaOnnxEngine::build_spec(models, *models::find_by_name("sense-voice-small"), "en",
                                         InferenceProvider::CoreMl);
  ASSERT_TRUE(sv);
  auto config = sherpa::make_config(*sv);
  // The hint was "en", yet the library is given "auto". For SenseVoice the hint therefore changes
  // the cache key but not this setting.
  EXPECT_STREQ(config.model_config.sense_voice.language, "auto");
  EXPECT_EQ(config.model_config.sense_voice.use_itn, 1);
  // Nothing Apple-only reaches the library here, whatever the setting says.
  EXPECT_STREQ(config.model_config.provider, "cpu");
  EXPECT_EQ(provider_for_gpu_setting(true), InferenceProvider::Cpu);
  EXPECT_EQ(config.decoding_method, nullptr);

  // Only the name differs from a valid row. The variant is recognised by that name, so an unknown
  // one ends in an error and no spec.
  models::SttModelDef tiny = whisper_row;
  tiny.name = "whisper-tiny";
  EXPECT_EQ(SherpaOnnxEngine::build_spec(models, tiny, std::nullopt, InferenceProvider::Cpu).error(),
            "Unknown whisper variant: whisper-tiny");
}

TEST_F(EngineManagerTest, LoadModelNeedsACompleteModelAndServesAutoOnly) {
  // Unlike get_or_create_engine(), which names the missing file, load_model() applies the presence
  // rule first and gives one general message. The cloud model gets the same message, as it never
  // counts as downloaded.
  EXPECT_EQ(manager.load_model(EngineType::SenseVoice, "sense-voice-small").error(),
            "Model 'sense-voice-small' not downloaded. Please download it first.");
  EXPECT_EQ(manager.load_model(EngineType::Cloud, "cloud").error(),
            "Model 'cloud' not downloaded. Please download it first.");
  EXPECT_FALSE(manager.cached_key());

  test::install_sensevoice(models, true);
  ASSERT_TRUE(manager.load_model(EngineType::SenseVoice, "sense-voice-small").has_value());
  ASSERT_TRUE(manager.cached_key());

  // Opened after the preload, so its model_loaded record is not captured and any such record seen
  // below means a second load.
  log::ScopedCapture cap;
  auto resolved = manager.resolve_available_model("whisper-base", "auto");
  EXPECT_EQ(resolved, std::make_pair(EngineType::SenseVoice, std::string("sense-voice-small")));
  // load_model() was given no language. A request for "auto" must lead to the same cache key,
  // otherwise the preloaded engine would be thrown away and built again.
  auto r = run_sync(manager.transcribe(
      resolved.first, TranscriptionRequest(tone(16000)).with_model(resolved.second).with_language("auto")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, test::kTinyModelWord);
  EXPECT_FALSE(cap.contains("model_loaded")) << "the preloaded engine serves \"auto\"";
}

}  // namespace
}  // namespace murmex
