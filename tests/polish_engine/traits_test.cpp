/*
 * Checks the parts a polish request is made of: the optional vocabulary and window context, the
 * sections written from them, and the engine names. A section is either absent or a fixed text
 * around the caller's own, and append_prompt_sections joins the present ones to the prompt. The
 * fixed texts come from golden files.
 */
#include "polish_engine/traits.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace murmex {
namespace {

std::string golden(const std::string& name) {
  return test::read_file(std::filesystem::path(MURMEX_TEST_DATA_DIR) / "polish" / (name + ".txt"));
}

TEST(PolishTraits, SectionTextsHaveTheirExactSizes) {
  // The sizes guard the golden files themselves, where a lost space or line feed would be hard to
  // see.
  EXPECT_EQ(golden("vocabulary_heading").size(), 263u);
  EXPECT_EQ(golden("reference_opening").size(), 76u);
  EXPECT_EQ(golden("context_usage_rules").size(), 641u);
}

TEST(PolishTraits, VocabularySection) {
  struct Case {
    std::optional<std::string> vocabulary;
    std::optional<std::string> body;  // after the heading
  };
  // Text that is blank after trimming gives no section, so the prompt gets no heading with nothing
  // under it. Trimming works on the ends alone: the indent inside the last case stays.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"  \n \n\t ", std::nullopt},
      {"\u3000\u00a0", std::nullopt},  // Unicode white space trims too
      {"  Kubernetes \n", "Kubernetes"},
      {"a\n  b", "a\n  b"},
  };
  for (const auto& c : cases) {
    SystemContext ctx;
    ctx.vocabulary = c.vocabulary;
    auto section = ctx.vocabulary_section();
    if (!c.body) {
      EXPECT_FALSE(section) << c.vocabulary.value_or("<absent>");
    } else {
      ASSERT_TRUE(section);
      EXPECT_EQ(*section, golden("vocabulary_heading") + *c.body);
    }
  }
}

TEST(PolishTraits, ReferenceContextSectionIsNotTrimmed) {
  SystemContext ctx;
  EXPECT_FALSE(ctx.reference_context_section());
  ctx.window_context = "";
  EXPECT_FALSE(ctx.reference_context_section());
  // A single space is enough for a section here, whereas a blank vocabulary gives none. The text
  // goes in unchanged, line feed included.
  ctx.window_context = " ";
  EXPECT_EQ(ctx.reference_context_section(), golden("reference_opening") + " " + golden("context_usage_rules"));
  ctx.window_context = "  App: Mail\n";
  EXPECT_EQ(ctx.reference_context_section(),
            golden("reference_opening") + "  App: Mail\n" + golden("context_usage_rules"));
}

TEST(PolishTraits, AppendPromptSections) {
  std::string prompt = "base";
  std::optional<std::string> none[] = {std::nullopt, std::nullopt};
  append_prompt_sections(prompt, none);
  EXPECT_EQ(prompt, "base");
  // The absent middle entry leaves no gap: each present section is preceded by exactly one blank
  // line.
  std::optional<std::string> both[] = {std::string("V"), std::nullopt, std::string("R")};
  append_prompt_sections(prompt, both);
  EXPECT_EQ(prompt, "base\n\nV\n\nR");
}

TEST(PolishTraits, RequestBuildersReplaceEarlierValues) {
  // Counts the calls, to show that the stored callback is the one passed in and that building the
  // request does not invoke it.
  int calls = 0;
  auto r = PolishRequest("text", "prompt")
               .with_vocabulary("first")
               .with_vocabulary("second")
               .with_window_context("win")
               .with_model("m.gguf")
               .with_preview_callback(make_preview_callback([&](PolishPreviewUpdate) { ++calls; }));
  EXPECT_EQ(r.text, "text");
  EXPECT_EQ(r.context.system_prompt, "prompt");
  EXPECT_EQ(r.context.vocabulary, "second");
  EXPECT_EQ(r.context.window_context, "win");
  EXPECT_EQ(r.model, "m.gguf");
  EXPECT_FALSE(r.timeout);
  ASSERT_TRUE(r.preview_callback);
  (*r.preview_callback)({});
  EXPECT_EQ(calls, 1);

  auto bare = PolishRequest("t", "");
  // An empty system prompt is allowed, and the optional parts stay absent until they are set.
  EXPECT_FALSE(bare.model || bare.context.vocabulary || bare.context.window_context || bare.preview_callback);
}

TEST(PolishTraits, EngineTypeNames) {
  EXPECT_EQ(debug_name(PolishEngineType::Qwen), "Qwen");
  EXPECT_EQ(debug_name(PolishEngineType::Lfm), "Lfm");
  EXPECT_EQ(debug_name(PolishEngineType::Gemma), "Gemma");
  EXPECT_EQ(debug_name(PolishEngineType::Glm), "Glm");
  EXPECT_EQ(debug_name(PolishEngineType::Cloud), "Cloud");
  // Pins the numeric value, so adding or moving an engine ahead of Cloud fails here.
  EXPECT_EQ(static_cast<int>(PolishEngineType::Cloud), 4);
}

}  // namespace
}  // namespace murmex
