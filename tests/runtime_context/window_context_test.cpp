/*
 * Checks how recognised screen text is turned into terms, keywords and prompt text. The text
 * functions are tested by themselves first, then the bundle that from_ocr_result_with_confidence
 * builds from a whole text. That bundle starts without a confidence here, and the tests then
 * assign one to the same object, so the detail level, the hint and the polish context must follow
 * the confidence held at the time of the call.
 */
#include "runtime_context/window_context.h"

#include <gtest/gtest.h>

namespace murmex {
namespace {

TEST(WindowContext, CandidateNormalisation) {
  const std::pair<const char*, const char*> cases[] = {
      {"GitHubGitHub", "GitHub"}, {"IGitHubThe", "GitHub"}, {"getUserName", "UserName"},
      {"myFunction", "myFunction"}, {"README.mdx", "README.md"}, {"42Report", "Report"},
      {"GitHub2", "GitHub"},        {"abc123", "abc123"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_candidate_term(in), want) << in;
}

TEST(WindowContext, TermClassesAndFilters) {
  // JSONParser is left out, in line with looks_like_ocr_noise below, and so are plain and x86. The
  // result does not keep the order of the text: PowerPoint stands fourth there but comes first
  // here.
  auto terms = extract_terms("Kubernetes SDK snake_case_name PowerPoint beta-2 plain 北京 JSONParser x86 config.json", 18);
  EXPECT_EQ(terms, (std::vector<std::string>{"PowerPoint", "SDK", "snake_case_name", "beta-2", "config.json",
                                             "Kubernetes", "北京"}));
  EXPECT_TRUE(looks_like_ocr_noise("JSONParser"));
  EXPECT_TRUE(looks_like_ocr_noise("a1b"));
  EXPECT_FALSE(looks_like_ocr_noise("config.json"));
  // Both strings hold only hex letters and a hyphen; the one with twelve letters counts as an id,
  // the one with eight does not.
  EXPECT_TRUE(looks_like_machine_id("deadbeef-cafe"));
  EXPECT_FALSE(looks_like_machine_id("dead-beef"));
}

TEST(WindowContext, KeywordsMergeAndNeedTwoSightings) {
  // The two forms are counted together under the shorter one, while "once", seen a single time, is
  // dropped.
  EXPECT_EQ(extract_frequent_keywords("recording recording record once", 12), std::vector<std::string>{"record"});
}

TEST(WindowContext, NormalisedTextAndLimits) {
  EXPECT_EQ(normalize_ocr_text("Save\r\nSave\n  Cancel  ", 800), "Save\nCancel");
  EXPECT_EQ(normalize_ocr_text(std::string(1000, 'x'), 800).size(), 800u);
}

TEST(WindowContext, DetailLevels) {
  auto b = WindowContextBundle::from_ocr_result_with_confidence("PowerPoint deck for Kubernetes\nKubernetes cluster",
                                                               WindowContextSource::FocusedWindow, "  Slides  ", 800,
                                                               600, std::nullopt);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->context_detail(), 0);
  auto hint = b->to_stt_prompt_hint();
  ASSERT_TRUE(hint);
  EXPECT_TRUE(hint->starts_with("Active window: Slides. Candidate visible terms: PowerPoint, Kubernetes. "));
  EXPECT_NE(hint->find("Nearby visible text: "), std::string::npos);
  EXPECT_NE(b->to_polish_context()->find("Visible text:\n\"\"\"\n"), std::string::npos);

  // An average of 0.70 out of 1.00 gives level 1, where the hint loses its nearby text. The 60 out
  // of 100 below gives level 2, where the confidence line ends the polish context.
  b->confidence = OcrConfidenceSummary::create(12, std::nullopt, 0.7, 1.0);
  EXPECT_EQ(b->context_detail(), 1);
  EXPECT_EQ(b->to_stt_prompt_hint()->find("Nearby"), std::string::npos);
  EXPECT_NE(b->to_polish_context()->find("OCR confidence: avg=0.70/1.00, observations=12"), std::string::npos);
  b->confidence = OcrConfidenceSummary::from_single_score(60);
  EXPECT_EQ(b->context_detail(), 2);
  EXPECT_TRUE(b->to_polish_context()->ends_with("OCR confidence: avg=60.00/100.00"));
}

TEST(WindowContext, BareBundle) {
  // Limits of 1 do not shorten this seven-character text: the hint below still carries all of it.
  auto b = WindowContextBundle::from_ocr_result_with_confidence("ok fine", WindowContextSource::PrimaryMonitor,
                                                               std::nullopt, 1, 1, std::nullopt);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b->to_stt_prompt_hint(), "Nearby visible text: ok fine");
  b->confidence = OcrConfidenceSummary::from_single_score(0.5);
  EXPECT_EQ(b->to_stt_prompt_hint(), std::nullopt);
  EXPECT_EQ(*b->to_polish_context(), "Source: primary_monitor\nOCR confidence: avg=0.50/1.00");
  EXPECT_FALSE(WindowContextBundle::from_ocr_result_with_confidence("   \n ", WindowContextSource::PrimaryMonitor,
                                                                    std::nullopt, 1, 1, std::nullopt));
}

}  // namespace
}  // namespace murmex
