/*
 * Answers what the number stage asks about single words and separators, and turns the user's word
 * lists into correction mappings and a prompt string. The word tests lower-case their input and
 * look for an exact match in a fixed list, so they expect one bare word: "twenty-five" has to be
 * split by the caller first. The list builders drop duplicates and let the first entry win.
 * Nothing here keeps state between calls.
 */
#include "text_processing/postprocess_vocab.h"

#include <algorithm>
#include <set>

#include "correction_learning/hotwords.h"
#include "utils/unicode.h"

namespace murmex {

namespace {
bool in(std::string_view w, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), w) != list.end();
}
}  // namespace

// The kind decides how a number word standing alone is treated: a Plain one can be shielded from
// conversion, a Scale one is not. "second" is Plain, so "wait a second" keeps its word.
NumberWordKind number_word(std::string_view word) {
  std::string w = unicode::ascii_lower(word);
  if (in(w, {"hundred", "thousand", "million", "billion", "trillion", "dozen"})) return NumberWordKind::Scale;
  if (in(w, {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven",
             "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen", "twenty",
             "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety", "first", "second", "third",
             "fourth", "fifth", "sixth", "seventh", "eighth", "ninth", "tenth", "eleventh", "twelfth", "thirteenth",
             "fourteenth", "fifteenth", "sixteenth", "seventeenth", "eighteenth", "nineteenth", "twentieth",
             "thirtieth", "fortieth", "fiftieth", "sixtieth", "seventieth", "eightieth", "ninetieth", "half",
             "quarter"}))
    return NumberWordKind::Plain;
  return NumberWordKind::None;
}

// Shorter than the lists in number_word: ordinals after "tenth" are absent. "the eleventh hour"
// alone does not start the number stage, yet "eleventh" counts in a run once another word has
// started it.
bool is_itn_trigger_word(std::string_view word) {
  std::string w = unicode::ascii_lower(word);
  return in(w, {"zero",     "one",      "two",     "three",   "four",    "five",    "six",     "seven",
                "eight",    "nine",     "ten",     "eleven",  "twelve",  "thirteen", "fourteen", "fifteen",
                "sixteen",  "seventeen", "eighteen", "nineteen", "twenty", "thirty",  "forty",   "fifty",
                "sixty",    "seventy",  "eighty",  "ninety",  "hundred", "thousand", "million", "billion",
                "trillion", "first",    "second",  "third",   "fourth",  "fifth",   "sixth",   "seventh",
                "eighth",   "ninth",    "tenth",   "dozen",   "half",    "quarter"});
}

// Time units stand here in the plural only. "five minutes" goes to the normaliser as it is, while
// in "one minute" the number word is protected.
bool is_unit_word(std::string_view word) {
  std::string w = unicode::ascii_lower(word);
  return in(w, {"percent", "percentage", "dollar", "dollars", "cent", "cents", "buck", "bucks", "euro", "euros",
                "pound", "pounds", "pence", "kilogram", "kilograms", "kg", "gram", "grams", "milligram", "milligrams",
                "mg", "ton", "tons", "tonne", "tonnes", "lb", "lbs", "ounce", "ounces", "oz", "meter", "meters",
                "metre", "metres", "kilometer", "kilometers", "km", "centimeter", "centimeters", "cm", "millimeter",
                "millimeters", "mm", "mile", "miles", "foot", "feet", "ft", "inch", "inches", "yard", "yards",
                "liter", "liters", "litre", "litres", "ml", "gallon", "gallons", "seconds", "minutes", "hours",
                "days", "weeks", "months", "years", "degree", "degrees", "byte", "bytes", "kilobyte", "kilobytes",
                "kb", "megabyte", "megabytes", "mb", "gigabyte", "gigabytes", "gb", "terabyte", "terabytes", "tb",
                "pixel", "pixels", "px", "mph", "kmh"});
}

// Accepts hyphens and white space, alone or mixed, so "twenty-five" and "twenty five" form the
// same run. A comma or period ends it, and an empty separator does not join.
bool sep_joins_run(std::string_view s) {
  if (s.empty()) return false;
  for (char32_t c : unicode::decode(s))
    if (c != '-' && !unicode::is_whitespace(c)) return false;
  return true;
}

Seg seg_of(std::string_view text, bool is_word) { return Seg{is_word, std::string(text)}; }

// A piece with an arrow gives an explicit pair. A piece without one is taken as the proper
// spelling of a term: "HTTP" maps "http" to "HTTP".
std::vector<CorrectionMapping> parse_glossary_correction_mappings(std::string_view glossary) {
  std::vector<CorrectionMapping> out;
  std::set<std::string> seen;
  for (const auto& piece : split_dictionary_pieces(glossary)) {
    std::string wrong, corrected;
    if (auto arrow = find_dictionary_arrow(piece)) {
      wrong = unicode::trim(std::string_view(piece).substr(0, arrow->first));
      // first is the offset of the arrow and second its length, so their sum lands just behind it.
      corrected = unicode::trim(std::string_view(piece).substr(arrow->first + arrow->second));
      if (wrong.empty() || corrected.empty() || wrong == corrected) continue;
    } else {
      // Without an ASCII capital there is no spelling to restore, so a piece such as "cache" is
      // skipped.
      if (std::none_of(piece.begin(), piece.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) continue;
      wrong = unicode::to_lower(piece);
      corrected = piece;
      if (wrong == corrected) continue;
    }
    // The first mapping for a wrong form wins. insert stores a copy, so wrong can still be moved
    // from below.
    if (!seen.insert(wrong).second) continue;
    out.push_back(CorrectionMapping{std::move(wrong), std::move(corrected), UINT32_MAX, 0, 0, "user_glossary"});
  }
  return out;
}

std::optional<std::string> build_vocabulary_prompt_section(std::string_view custom_dictionary,
                                                           std::string_view user_glossary) {
  // Dictionary terms go in first, so they win over glossary terms that differ only in case, and
  // they are the first to fill the 256 places.
  std::vector<std::string> candidates;
  for (const auto& e : parse_custom_hotword_entries(custom_dictionary)) candidates.push_back(e.term);
  for (const auto& m : parse_glossary_correction_mappings(user_glossary)) candidates.push_back(m.corrected);
  std::vector<std::string> terms;
  std::set<std::string> lowered;
  for (const auto& c : candidates) {
    std::string t = unicode::trim(c);
    if (t.empty() || !lowered.insert(unicode::to_lower(t)).second) continue;
    terms.push_back(std::move(t));
    if (terms.size() == 256) break;
  }
  // No value, rather than an empty string, tells the caller that there are no terms.
  if (terms.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < terms.size(); ++i) {
    if (i) out += ", ";
    out += terms[i];
  }
  return out;
}

}  // namespace murmex
