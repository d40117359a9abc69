/*
 * Tests the text clean-up that follows speech recognition, first stage by stage and then as a
 * whole. The stage tests call spacing, trailing period, fillers, number writing, glossary parsing
 * and the vocabulary prompt directly, and most of these return the text together with a flag or a
 * count. The pipeline tests run all of it through one call with a correction store in a temporary
 * directory, and check the text, the counters, the log records and what happens to the corrections
 * file.
 */
#include "text_processing/postprocess.h"

#include <gtest/gtest.h>

#include "correction_learning/store.h"
#include "logging/log.h"
#include "support/temp_dir.h"
#include "text_processing/itn_en.h"
#include "text_processing/postprocess_vocab.h"

namespace murmex {
namespace {

TEST(Normalize, SpacingAndPunctuation) {
  // A colon gets a space after it in "wait:10" but not between digits in "10:30", and "1,000" and
  // "e.g.x" must also survive. A sentence mark at the very start is dropped together with the
  // space after it.
  const std::pair<const char*, const char*> cases[] = {
      {"  hello   world  ", "hello world"},
      {"Hello ,world", "Hello, world"},
      {"( hi )", "(hi)"},
      {"wait:10", "wait: 10"},
      {"10:30", "10:30"},
      {"1,000", "1,000"},
      {"e.g.x", "e.g.x"},
      {". hello there", "hello there"},
      {"\u3002 hello", "hello"},
      {"你好 ，世界", "你好，世界"},
      {"really?yes", "really? yes"},
  };
  for (const auto& [in, want] : cases) {
    auto [out, changed] = normalize_transcript_text(in);
    EXPECT_EQ(out, want) << in;
    // The flag has to agree with the text: rows whose output equals the input, such as "10:30",
    // must report no change.
    EXPECT_EQ(changed, std::string(in) != want) << in;
  }
}

// One period at most is removed, so "Wait.." keeps its first. Space after the period goes with it,
// and the Chinese full stop is treated alike.
TEST(Normalize, TrailingPeriod) {
  EXPECT_EQ(strip_trailing_sentence_period("Done. "), std::make_pair(std::string("Done"), true));
  EXPECT_EQ(strip_trailing_sentence_period("Done"), std::make_pair(std::string("Done"), false));
  EXPECT_EQ(strip_trailing_sentence_period("完成。").first, "完成");
  EXPECT_EQ(strip_trailing_sentence_period("Wait..").first, "Wait.");
}

TEST(Fillers, RemovesOnlyWholeAsciiFillers) {
  // The comma after a filler goes with it, so "Um," and "uh," count as two removals and leave no
  // stray punctuation.
  EXPECT_EQ(remove_filler_words("Um, so uh, we go"), std::make_pair(std::string("so we go"), uint64_t{2}));
  EXPECT_EQ(remove_filler_words("umbrella uh-huh").second, 0u);
  // With no filler to remove, the text comes back with its odd spacing untouched.
  EXPECT_EQ(remove_filler_words("  keep   spacing ").first, "  keep   spacing ");
}

// Calls the normaliser without the stage around it. That is why "on the third floor" becomes "3rd"
// here, while the whole pipeline with default settings leaves it in words.
TEST(Itn, Normaliser) {
  const std::pair<const char*, const char*> cases[] = {
      {"twenty five", "25"},
      {"one hundred", "100"},
      {"one hundred and five apples", "105 apples"},
      {"two thousand twenty four", "2024"},
      {"twenty five thousand people", "25,000 people"},
      {"five million", "5 million"},
      {"two point five million", "2.5 million"},
      {"three point one four", "3.14"},
      {"the twenty first century", "the 21st century"},
      {"on the third floor", "on the 3rd floor"},
      {"five percent", "5%"},
      {"five dollars and fifty cents", "$5.50"},
      {"$ five", "$5"},
      {"nineteen eighty four", "1984"},
      {"twenty twenty", "2020"},
      {"meet at three thirty pm", "meet at 3:30 pm"},
      {"minus five degrees", "-5 degrees"},
      {"two and a half hours", "2.5 hours"},
      {"a hundred times", "100 times"},
      {"two dozen eggs", "24 eggs"},
      {"no numbers here", "no numbers here"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(itn::normalize_english(in), want) << in;
}

// The stage is more careful than the bare normaliser: a lone "one" or "first" stays a word unless
// something like a percent or a dollar sign goes with it. Text that contains Chinese characters is
// passed through whole, even its "twenty five".
TEST(Itn, StageProtectsLoneNumberWords) {
  const std::pair<const char*, const char*> cases[] = {
      {"I have one idea", "I have one idea"},
      {"one hundred", "100"},
      {"twenty five", "25"},
      {"five percent", "5%"},
      {"$ five", "$5"},
      {"it costs $five", "it costs $5"},
      {"一百 twenty five", "一百 twenty five"},
      {"first things first", "first things first"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(apply_inverse_normalization_stage(in).first, want) << in;
}

TEST(Glossary, Mappings) {
  // Four entries give two mappings. Comma and semicolon both separate entries, and "->" and "=>"
  // both map. "a => a" changes nothing and is dropped, the second "teh" loses to the first, and
  // the bare "GitHub" maps from its lower-case form.
  auto m = parse_glossary_correction_mappings("teh -> the, GitHub, a => a; teh -> tea");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].wrong, "teh");
  EXPECT_EQ(m[0].corrected, "the");
  EXPECT_EQ(m[0].frequency, UINT32_MAX);
  EXPECT_EQ(m[0].source, "user_glossary");
  EXPECT_EQ(m[1].wrong, "github");
  EXPECT_EQ(m[1].corrected, "GitHub");
}

TEST(Vocabulary, DedupesAndCaps) {
  // Duplicates are matched without regard to case, and the first spelling is kept.
  EXPECT_EQ(build_vocabulary_prompt_section("Foo\nfoo", ""), std::optional<std::string>("Foo"));
  EXPECT_EQ(build_vocabulary_prompt_section("", ""), std::nullopt);
  std::string many;
  // All 300 terms differ, so only the cap can shorten the list. 255 commas between terms mean that
  // 256 were kept.
  for (int i = 0; i < 300; ++i) many += "Term" + std::to_string(1000 + i) + "\n";
  auto v = build_vocabulary_prompt_section(many, "");
  ASSERT_TRUE(v);
  EXPECT_EQ(std::count(v->begin(), v->end(), ','), 255);
}

TEST(Pipeline, OrderOfSteps) {
  test::TempDir dir;
  CorrectionStore store(dir / "corrections.json");
  log::ScopedCapture cap;
  // The filler "Um," goes, "git hub" becomes "GitHub" through the dictionary entry, "twenty five"
  // becomes 25, and the final period is dropped. The store is empty, so the corrections counter
  // must stay at 0.
  auto r = apply_post_stt_processing(store, "Um, I pushed to git hub twenty five times.", true, true, true, "",
                                     "GitHub | git hub", 7, "recording");
  EXPECT_EQ(r.text, "I pushed to GitHub 25 times");
  EXPECT_EQ(r.hotwords_applied, 1u);
  EXPECT_EQ(r.fillers_removed, 1u);
  EXPECT_TRUE(r.itn_applied);
  EXPECT_EQ(r.corrections_applied, 0u);
  const log::Record* rec = cap.find("post_stt_pipeline_completed");
  ASSERT_NE(rec, nullptr);
  // Fields are read by position, so a field added ahead of this one in the log call breaks the
  // check.
  EXPECT_EQ(rec->fields[1].value, "recording");
  // Processing a text only reads corrections and must not create the file.
  EXPECT_FALSE(std::filesystem::exists(dir / "corrections.json"));
}

TEST(Pipeline, BrokenCorrectionsFileFallsBack) {
  test::TempDir dir;
  // Written before the store is built, so the bad content is there whenever the store first reads
  // it.
  test::write_file(dir / "corrections.json", "{not json");
  CorrectionStore store(dir / "corrections.json");
  log::ScopedCapture cap;
  auto r = apply_post_stt_processing(store, "hello world", true, false, false, "", "", 1, "retry");
  EXPECT_EQ(r.text, "hello world");
  EXPECT_TRUE(cap.contains("post_stt_correction_failed"));
  // The unreadable file must be left byte for byte as it was, not replaced by an empty one.
  EXPECT_EQ(test::read_file(dir / "corrections.json"), "{not json");
}

// The stages are switched on, yet empty text must come back empty with no change counted.
TEST(Pipeline, EmptyInput) {
  test::TempDir dir;
  CorrectionStore store(dir / "c.json");
  auto r = apply_post_stt_processing(store, "", true, true, true, "", "", 1, "recording");
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.normalization_applied + r.corrections_applied + r.hotwords_applied + r.fillers_removed, 0u);
}

}  // namespace
}  // namespace murmex
