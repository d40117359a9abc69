// Engine ids, request builders, sample conversion and the model catalogue.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "stt_engine/models.h"
#include "stt_engine/traits.h"

namespace murmex {
namespace {

// Underscore, hyphen and no separator at all are accepted in the Qwen3 name, but a blank is not,
// and a leading blank makes "whisper" unknown. The error repeats the input unchanged, so for "" it
// ends right after the colon and blank.
TEST(EngineType, ParsesCaseInsensitivelyWithAliasesAndNoTrimming) {
  struct Case {
    const char* text;
    std::optional<EngineType> want;
  };
  const Case cases[] = {
      {"QWEN3_ASR", EngineType::Qwen3Asr}, {"qwen3asr", EngineType::Qwen3Asr}, {"qwen3-asr", EngineType::Qwen3Asr},
      {"SenseVoice", EngineType::SenseVoice}, {"Whisper", EngineType::Whisper}, {"ANE", EngineType::Ane},
      {"cloud", EngineType::Cloud}, {" whisper", std::nullopt}, {"", std::nullopt}, {"qwen3 asr", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_engine_type(c.text);
    if (c.want) {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(*parsed, *c.want) << c.text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error(), std::string("Unknown engine type: ") + c.text);
    }
  }
}

// The stream form is the lower-case id, the debug form is the enumerator's spelling. The number 4
// is pinned too, so inserting an enumerator ahead of Ane fails here.
TEST(EngineType, DisplayAndDebugForms) {
  std::ostringstream os;
  os << EngineType::Qwen3Asr;
  EXPECT_EQ(os.str(), "qwen3-asr");
  EXPECT_EQ(debug_name(EngineType::Qwen3Asr), "Qwen3Asr");
  EXPECT_EQ(as_str(EngineType::SenseVoice), "sensevoice");
  EXPECT_EQ(static_cast<int>(EngineType::Ane), 4);
}

TEST(TranscriptionRequest, BuildersSetOneFieldAndLastValueWins) {
  TranscriptionRequest bare({0.5f});
  EXPECT_FALSE(bare.language || bare.model || bare.prompt);
  auto req = TranscriptionRequest({0.5f}).with_model("a").with_model("b").with_language("en");
  EXPECT_EQ(req.model, "b");
  EXPECT_EQ(req.language, "en");
  EXPECT_FALSE(req.prompt);
  EXPECT_EQ(req.samples.size(), 1u);
}

// The divisor is a power of two and a 16-bit value fits a float exactly, so plain equality works.
// The range is lopsided: -32768 gives exactly -1, but 32767 stays just below +1.
TEST(Pcm, ConvertsByDividingBy32768) {
  auto f = pcm_to_f32(std::vector<int16_t>{-32768, 16384, 0, 32767});
  EXPECT_EQ(f[0], -1.0f);
  EXPECT_EQ(f[1], 0.5f);
  EXPECT_EQ(f[2], 0.0f);
  EXPECT_EQ(f[3], 32767.0f / 32768.0f);
}

// A miss is a null pointer, so callers must test before using the row. "cloud" parses as an engine
// type yet has no catalogue row.
TEST(Catalogue, FindByNameIsExact) {
  EXPECT_NE(models::find_by_name("whisper-base"), nullptr);
  EXPECT_EQ(models::find_by_name("Whisper-Base"), nullptr);
  EXPECT_EQ(models::find_by_name(""), nullptr);
  EXPECT_EQ(models::find_by_name("cloud"), nullptr);
}

// Rows are addressed by position, so reordering the catalogue breaks this test. A row may have no
// files and still state a size, as ane-parakeet does with 500.
TEST(Catalogue, RowsKeepTheirFilesAndLanguages) {
  auto rows = models::all();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[2].languages.size(), 100u);
  EXPECT_EQ(rows[3].name, "ane-parakeet");
  EXPECT_TRUE(rows[3].files.empty());
  EXPECT_EQ(rows[3].size_mb, 500u);
  EXPECT_EQ(rows[3].languages.size(), 26u);
  EXPECT_TRUE(rows[4].languages.empty());
  EXPECT_EQ(rows[4].files.size(), 6u);
  EXPECT_EQ(rows[4].files[3].file, "tokenizer/vocab.json");
}

TEST(Catalogue, DefaultForLanguage) {
  for (const char* lang : {"zh-CN", "yue", "en-US", "auto", "ko"})
    EXPECT_EQ(models::default_for_language(lang).name, "sense-voice-small") << lang;
  // Matching is by exact spelling: "ZH" and "zh_CN" miss the Chinese entry and get the general
  // default. A desktop locale therefore needs its underscore turned into a hyphen before it is
  // looked up.
  for (const char* lang : {"ZH", "zh_CN", "de", "pt-BR", ""})
    EXPECT_EQ(models::default_for_language(lang).name, "whisper-base") << lang;
}

// The start-up download and the onboarding pick one model: "auto" means the
// desktop's language, as the web view (and so the onboarding) reads it.
TEST(Catalogue, FirstStartModelResolvesAutoThroughTheDesktopLocale) {
  struct Case {
    const char* lc_all;
    const char* lang;
    const char* setting;
    const char* want;
  };
  // An empty LC_ALL counts as not set, so LANG decides in those rows. "C.UTF-8" and no locale at
  // all lead to the same model as "auto" itself, and an explicit setting such as "ko-KR" wins over
  // a German desktop.
  const Case cases[] = {
      {"", "de_DE.UTF-8", "auto", "whisper-base"},   {"", "ja_JP.UTF-8", "auto", "sense-voice-small"},
      {"", "C.UTF-8", "auto", "sense-voice-small"},  {"", "", "", "sense-voice-small"},
      {"fr_FR@euro", "en_US.UTF-8", "auto", "whisper-base"}, {"", "de_DE.UTF-8", "ko-KR", "sense-voice-small"},
      {"", "ja_JP.UTF-8", "pt-BR", "whisper-base"},
  };
  // The values are copied into strings at once, because the setenv calls below may invalidate what
  // getenv returned.
  std::string saved_all = std::getenv("LC_ALL") ? std::getenv("LC_ALL") : "";
  std::string saved_lang = std::getenv("LANG") ? std::getenv("LANG") : "";
  std::string saved_ctype = std::getenv("LC_CTYPE") ? std::getenv("LC_CTYPE") : "";
  // LC_CTYPE ranks between LC_ALL and LANG, so a value left over from the caller's shell could
  // override the LANG column of the table.
  unsetenv("LC_CTYPE");
  for (const auto& c : cases) {
    setenv("LC_ALL", c.lc_all, 1);
    setenv("LANG", c.lang, 1);
    // A non-fatal check lets the test reach the lines that restore the environment, which later
    // tests in the same process share.
    EXPECT_EQ(models::first_start_model(c.setting).name, c.want) << c.lc_all << " " << c.lang << " " << c.setting;
  }
  setenv("LC_ALL", "fr_FR@euro", 1);
  setenv("LANG", "sv_SE.UTF-8", 1);
  EXPECT_EQ(models::desktop_language(), "fr-FR") << "LC_ALL wins";
  setenv("LC_ALL", saved_all.c_str(), 1);
  setenv("LANG", saved_lang.c_str(), 1);
  if (!saved_ctype.empty()) setenv("LC_CTYPE", saved_ctype.c_str(), 1);
}

// Comparing the whole list fixes both the order and the number of rows for "auto". A named
// language such as "fr" yields a single row, the same one default_for_language gives for an
// unsupported tag.
TEST(Catalogue, RecommendationsAutoByAccuracyOtherwiseTheDefault) {
  std::vector<std::string_view> names;
  for (const auto* row : models::recommend_by_language("auto")) names.push_back(row->name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"sense-voice-small", "ane-parakeet", "qwen3-asr-0.6b-int8",
                                                  "whisper-small", "whisper-base"}));
  auto fr = models::recommend_by_language("fr");
  ASSERT_EQ(fr.size(), 1u);
  EXPECT_EQ(fr[0]->name, "whisper-base");
}

// From 2 MB up the minimum is 80 percent of the size in units of 1048576 bytes, rounded down: 3
// gives 3145728 * 0.8 = 2516582.4, hence 2516582. Sizes 1 and 0 require just one byte, so a tiny
// file passes but an empty one does not.
TEST(Catalogue, MinimumFileSizes) {
  struct Case {
    uint32_t mb;
    uint64_t bytes;
  };
  for (auto c : {Case{228, 191260262}, Case{91, 76336332}, Case{187, 156866969}, Case{391, 327994572},
                 Case{533, 447112806}, Case{43, 36071014}, Case{174, 145961779}, Case{520, 436207616},
                 Case{3, 2516582}, Case{2, 1677721}, Case{1, 1}, Case{0, 1}})
    EXPECT_EQ(models::min_file_bytes(c.mb), c.bytes) << c.mb;
}

}  // namespace
}  // namespace murmex
