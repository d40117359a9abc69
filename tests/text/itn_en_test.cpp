/*
 * Feeds English phrases with spoken numbers through the full post-processing call and checks the
 * written result. A fixture supplies a correction store in a temporary directory, and its
 * process() turns one phrase into the final text. One test compares a table of phrases with exact
 * results. The other builds random phrases from number words and checks a general rule on the
 * output: numerals() finds the digit groups, and joins() tells whether two neighbours are
 * separated by nothing but spaces and hyphens.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "correction_learning/store.h"
#include "state/settings.h"
#include "support/temp_dir.h"
#include "text_processing/postprocess.h"

namespace murmex {
namespace {

// The whole post-processing road with the settings a new user has.
class SpokenNumbers : public ::testing::Test {
 protected:
  std::string process(const std::string& text) {
    // The switches come from a default-constructed AppSettings, so changing a default there can
    // change what the tests below see.
    AppSettings s;
    return apply_post_stt_processing(store_, text, s.correction_memory_enabled, s.native_filler_removal,
                                     s.native_text_normalization, s.stt_engine_user_glossary, s.custom_dictionary, 1,
                                     "recording")
        .text;
  }
  // Keep dir_ above store_: members are built in order of declaration, and the store's path is
  // taken from the directory. The store is also destroyed first, while the directory still exists.
  test::TempDir dir_;
  CorrectionStore store_{dir_ / "corrections.json"};
};

struct Case {
  const char* said;
  const char* written;
};

TEST_F(SpokenNumbers, PhraseTable) {
  // Context decides as much as the number words do. "from one to two" stays in words while "from
  // ten to eleven people" gets digits, and "twenty twenty" is a year while "ten ten times" is left
  // alone. A new rule has to keep the rows that stay words as well as those that change.
  const Case cases[] = {
      // cardinals
      {"we need twenty five chairs", "we need 25 chairs"},
      {"one hundred and five apples", "105 apples"},
      {"two thousand twenty four", "2024"},
      {"twenty five thousand people", "25,000 people"},
      {"three million two hundred thousand", "3,200,000"},
      {"five million users", "5 million users"},
      {"a hundred times", "100 times"},
      {"two dozen eggs", "24 eggs"},
      {"minus five degrees", "-5 degrees"},
      {"page one twenty three", "page 123"},
      {"two oh one dollars", "$201"},
      {"between twenty and thirty", "between 20 and 30"},
      // ordinals
      {"the twenty first century", "the 21st century"},
      {"on the third floor", "on the third floor"},
      {"the one hundredth visitor", "the 100th visitor"},
      {"the second one", "the second one"},
      {"the first two", "the first two"},
      {"the second half", "the second half"},
      // decimals
      {"three point one four", "3.14"},
      {"eighteen point three o five", "18.305"},
      {"point zero two", "0.02"},
      {"about point five", "about 0.5"},
      {"two point five million", "2.5 million"},
      {"version two point oh is out", "version 2.0 is out"},
      {"two and a half hours", "2.5 hours"},
      {"one and a quarter cups", "1.25 cups"},
      // money
      {"five dollars and fifty cents", "$5.50"},
      {"twenty nine dollars fifty cents", "$29.50"},
      {"seventy five dollars sixty three", "$75.63"},
      {"one fifty five dollars", "$155"},
      {"ten dollars and five cents", "$10.05"},
      {"twenty euros", "\xE2\x82\xAC" "20"},
      {"it costs $five dollars", "it costs $5"},
      {"it costs $ five", "it costs $5"},
      {"fifty cents", "50 cents"},
      // measures and percent
      {"five percent", "5%"},
      {"five point five percent", "5.5%"},
      {"ten kilograms", "10 kilograms"},
      {"forty two miles", "42 miles"},
      // dates and years
      {"in nineteen eighty four", "in 1984"},
      {"twenty twenty", "2020"},
      {"twenty twenty five", "2025"},
      {"built in nineteen oh five", "built in 1905"},
      {"may twenty first", "may 21st"},
      {"born on july fourth nineteen seventy six", "born on july 4th, 1976"},
      // times
      {"at ten thirty am", "at 10:30 am"},
      {"eleven fifty five p m", "11:55 pm"},
      {"eleven fifty five p.m", "11:55 pm"},
      {"meet at eight thirty", "meet at 8:30"},
      {"by fourteen thirty", "by 14:30"},
      {"call me at ten oh five", "call me at 10:05"},
      {"quarter past one", "1:15"},
      {"half past three", "3:30"},
      {"ten to eleven", "10:50"},
      {"a quarter to nine pm", "8:45 pm"},
      {"five o'clock", "5 o'clock"},
      {"five pm", "5 pm"},
      {"at seven a.m. then coffee", "at 7 am then coffee"},
      {"at seven a.m. Then coffee", "at 7 am. Then coffee"},
      {"is it seven a.m.? yes", "is it 7 am? yes"},
      // stays words
      {"I have one idea", "I have one idea"},
      {"he scored ten ten times", "he scored ten ten times"},
      {"one two three four", "one two three four"},
      {"five five five one two three four", "five five five one two three four"},
      {"first things first", "first things first"},
      {"at ten", "at ten"},
      {"oh no", "oh no"},
      {"my point oh never mind, two more", "my point oh never mind, two more"},
      {"from one to two", "from one to two"},
      {"from ten to eleven people", "from 10 to 11 people"},
  };
  for (const auto& c : cases) EXPECT_EQ(process(c.said), c.written) << c.said;
}

// A numeral: an optional sign, a digit, digits and , . : inside, an ordinal suffix or %.
struct Numeral {
  // Byte offsets into the text, with end one past the last byte.
  size_t begin, end;
};

// Finds numerals from left to right. In "pay $5.50 now" the first digit is at 5, the start moves
// back to the $ at 4, and the end stops at the space at 9, which gives {4, 9}.
std::vector<Numeral> numerals(const std::string& s) {
  std::vector<Numeral> out;
  for (size_t i = 0; i < s.size();) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) {
      ++i;
      continue;
    }
    // Bytes from 0x80 up are included because the euro sign takes three of them in UTF-8, and the
    // sign belongs to its numeral.
    size_t b = i;
    while (b > 0 && (s[b - 1] == '$' || s[b - 1] == '-' || static_cast<unsigned char>(s[b - 1]) >= 0x80)) --b;
    // A comma, period or colon counts only when a digit follows. So "10:30" and "25,000" are one
    // numeral each, while the period in "2024. Then" stays outside.
    size_t e = i;
    while (e < s.size() && (std::isdigit(static_cast<unsigned char>(s[e])) ||
                            ((s[e] == ',' || s[e] == '.' || s[e] == ':') && e + 1 < s.size() &&
                             std::isdigit(static_cast<unsigned char>(s[e + 1])))))
      ++e;
    while (e < s.size() && (std::isalpha(static_cast<unsigned char>(s[e])) || s[e] == '%')) ++e;
    out.push_back({b, e});
    // Going on from the end keeps the later digits of this numeral from being found again.
    i = e;
  }
  return out;
}

// True for the gap in "25 30", false for the one in "10 to 11", where letters stand between the
// numerals.
bool joins(const std::string& s, size_t b, size_t e) {
  // Numerals that touch have no gap and do not count.
  if (b >= e) return false;
  for (size_t k = b; k < e; ++k)
    if (s[k] != ' ' && s[k] != '-') return false;
  return true;
}

TEST_F(SpokenNumbers, NoRunGivesTwoNumeralsSideBySide) {
  const std::vector<std::string> words = {
      "zero",     "one",       "two",     "three",   "four",     "five",    "six",      "seven",   "eight",
      "nine",     "ten",       "eleven",  "twelve",  "thirteen", "fifteen", "nineteen", "twenty",  "thirty",
      "forty",    "fifty",     "ninety",  "hundred", "thousand", "million", "dozen",    "first",   "second",
      "third",    "twentieth", "hundredth", "half",  "quarter",  "oh",      "o",        "point",   "and",
      "a",        "past",      "to"};
  // These openings and the endings below put the same run into different contexts, such as money,
  // time of day or a range.
  const std::vector<std::string> before = {"", "at ", "$", "page ", "minus ", "from "};
  const std::vector<std::string> after = {"", " dollars", " cents", " pm", " percent", " times", " o'clock", " a m"};
  // The fixed seed makes a build try the same phrases on each run, so a failure can be repeated.
  std::mt19937 rng(20);
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  for (int round = 0; round < 4000; ++round) {
    std::string run;
    int n = 1 + static_cast<int>(rng() % 6);
    // A run has one to six words. About one gap in eight is a hyphen, so hyphenated forms such as
    // "twenty-five" turn up too.
    for (int k = 0; k < n; ++k) run += (k ? (rng() % 8 == 0 ? "-" : " ") : "") + pick(words);
    // The fixed words keep the run away from both ends of the text.
    std::string said = "so " + pick(before) + run + pick(after) + " ok";
    std::string written = process(said);
    auto found = numerals(written);
    // Starts at 1 to compare each numeral with the one before it. A text with fewer than two
    // numerals passes.
    for (size_t k = 1; k < found.size(); ++k)
      EXPECT_FALSE(joins(written, found[k - 1].end, found[k].begin)) << said << " -> " << written;
  }
}

}  // namespace
}  // namespace murmex
