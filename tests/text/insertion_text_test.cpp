/*
 * Feeds a table of texts to make_insertion_safe, which turns carriage returns into newlines, drops
 * control characters other than tab and newline, and puts U+FFFD in place of a broken byte.
 */
#include "text_processing/insertion_text.h"

#include <gtest/gtest.h>

#include <string>

namespace murmex {
namespace {

using namespace std::string_literals;

TEST(InsertionSafeText, ControlCharactersNeverReachTheTarget) {
  const std::pair<std::string, std::string> cases[] = {
      {"touch /tmp/x\rmore", "touch /tmp/x\nmore"},
      {"one\r\ntwo\r\n", "one\ntwo\n"},
      {"a\r\r\nb", "a\n\nb"},
      {"\r", "\n"},
      {"keep\ttabs\nand lines", "keep\ttabs\nand lines"},
      {"bell\a esc\x1b[31m red", "bell esc[31m red"},
      {"nul\0rest"s, "nulrest"},
      {"back\bspace\x7f del", "backspace del"},
      {"c1 \u0085next \u009bcsi", "c1 next csi"},
      {"\x01\x02\x03\x04\x1f", ""},
      {"caf\u00e9 \u4f60\u597d \U0001F600 \u00a0nbsp", "caf\u00e9 \u4f60\u597d \U0001F600 \u00a0nbsp"},
      {"bad \xff byte", "bad \uFFFD byte"},
      {"", ""},
  };
  // In "a\r\r\nb" the first return stands alone and the second pairs with the newline, giving two
  // newlines.
  for (const auto& [in, want] : cases) {
    const std::string out = make_insertion_safe(in);
    EXPECT_EQ(out, want) << testing::PrintToString(in);
    // A second pass must change nothing.
    EXPECT_EQ(make_insertion_safe(out), out) << "not stable for " << testing::PrintToString(in);
  }
}

}  // namespace
}  // namespace murmex
