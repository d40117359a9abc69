/*
 * Compares the built-in prompts and the template list with golden files and literal values, so
 * that a change to the text, the order or the lookup shows up as a failure. Prompts are compared
 * whole, while the listing is checked for its names and descriptions and then against the
 * individual lookups.
 */
#include "polish_engine/templates.h"

#include <gtest/gtest.h>

#include "state/settings.h"
#include "support/temp_dir.h"

namespace murmex {
namespace {

// The directory is set when the test is built, so the result does not depend on where it is run.
std::string golden(const std::string& name) {
  return test::read_file(std::filesystem::path(MURMEX_TEST_DATA_DIR) / "polish" / (name + ".txt"));
}

TEST(PolishTemplates, BuiltInPromptsMatchGoldenFilesByteForByte) {
  for (const char* id : {"filler", "chat", "formal", "concise", "document", "agent"}) {
    auto t = get_template_by_id(id);
    ASSERT_TRUE(t) << id;
    EXPECT_EQ(t->id, id);
    EXPECT_EQ(std::string(t->system_prompt), golden(id)) << id;
  }
  // Blank lines between the example paragraphs are part of the text.
  EXPECT_EQ(get_template_by_id("document")->system_prompt.size(), 2631u);
}

TEST(PolishTemplates, FixedPromptsMatchGoldenFiles) {
  EXPECT_EQ(std::string(DEFAULT_POLISH_PROMPT), golden("default_polish_prompt"));
  // The settings default is separate from the constant and must carry the same text.
  EXPECT_EQ(AppSettings{}.polish_system_prompt, golden("default_polish_prompt"));
  EXPECT_EQ(std::string(CLOUD_CORE_PROMPT), golden("cloud_core_prompt"));
}

TEST(PolishTemplates, ListingIsTheSixInOrderWithoutPrompts) {
  std::vector<PolishTemplateInfo> expected = {
      {"filler", "Clean Dictation", "The single default cleanup: fix errors, remove fillers, keep your meaning and tone"},
      {"chat", "Chat Reply", "Turn speech into a concise natural chat message"},
      {"formal", "Professional Message", "Polish speech into professional email or workplace writing"},
      {"concise", "Make Concise", "Shorten and simplify while keeping key information"},
      {"document", "Structured Notes", "Organize long dictation into readable notes or document prose"},
      {"agent", "Agent Prompt", "Format as clear plain-text instructions for AI agents"},
  };
  EXPECT_EQ(get_all_templates(), expected);
  for (const auto& info : expected) {
    auto t = get_template_by_id(info.id);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->name, info.name);
    EXPECT_EQ(t->description, info.description);
  }
}

TEST(PolishTemplates, LookupIsExact) {
  // Neither case, outer spaces nor the display name is forgiven, and no prefix is stripped.
  for (const char* id : {"Filler", " filler", "filler ", "", "user_filler", "Clean Dictation"})
    EXPECT_FALSE(get_template_by_id(id)) << '"' << id << '"';
  EXPECT_EQ(get_template_by_id("agent")->name, "Agent Prompt");
}

}  // namespace
}  // namespace murmex
