/*
 * Pins the nesting limit for JSON input and the exact wording of parse errors, which must locate a
 * fault without quoting the input. The same text goes to nesting_within and parse, so both must
 * agree on which brackets count.
 */
#include "utils/json_input.h"

#include <gtest/gtest.h>

namespace murmex {
namespace {

TEST(JsonInput, NestingIsCountedOutsideStringsOnly) {
  const std::string at_limit = std::string(json_input::kMaxDepth, '[') + std::string(json_input::kMaxDepth, ']');
  EXPECT_TRUE(json_input::nesting_within(at_limit));
  EXPECT_TRUE(json_input::parse(at_limit).has_value());
  EXPECT_FALSE(json_input::nesting_within("[" + at_limit + "]"));
  // Brackets inside strings, escaped quotes included, are text.
  const std::string in_string = R"({"a":"\")" + std::string(1000, '[') + R"("})";
  EXPECT_TRUE(json_input::nesting_within(in_string));
  auto parsed = json_input::parse(in_string);
  ASSERT_TRUE(parsed) << parsed.error();
  // The escaped quote decodes to one character, so 1 + 1000 brackets gives 1001.
  EXPECT_EQ((*parsed)["a"].get<std::string>().size(), 1001u);
  // This text is unterminated as well, yet the depth message must win over a syntax error.
  auto deep = json_input::parse<nlohmann::ordered_json>(std::string(200000, '{'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "JSON nested deeper than 256 levels");
}

TEST(JsonInput, ErrorsGivePositionsNeverWhatWasRead) {
  // Columns count from 1: in the second case eight characters precede the bad literal, giving 9;
  // the third is 19 characters long, so its end is reported at 20.
  const std::pair<const char*, const char*> cases[] = {
      {"{\"key\":\"sk-secret\x01\"}", "parse error at line 1, column 18: syntax error while parsing value - invalid string: control character U+0001 (SOH) must be escaped to \\u0001"},
      {"{\"key\": sk-secret}", "parse error at line 1, column 9: syntax error while parsing value - invalid literal"},
      {"{\"key\": \"sk-secret\"", "parse error at line 1, column 20: syntax error while parsing object - unexpected end of input; expected '}'"},
  };
  for (const auto& [text, expected] : cases) {
    auto r = json_input::parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), expected);
    EXPECT_EQ(r.error().find("sk-secret"), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace murmex
