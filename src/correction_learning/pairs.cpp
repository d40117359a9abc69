/*
 * Turns an edit of a text into at most one wrong/corrected pair, short enough to be learned as a
 * term. extract_correction_pair strips what both texts share at either end, widens the differing
 * middle to whole words and hands both sides to normalize_pair, which trims them and refuses what
 * does not look like a term. Comparison runs on decoded code points, so indexes and length limits
 * do not count bytes. No state is kept; the two number tests at the end stand apart from this
 * path.
 */
#include "correction_learning/pairs.h"

#include <algorithm>
#include <array>

#include "utils/unicode.h"

namespace murmex {

namespace {
// Does two jobs: normalize_term strips these marks at the ends of a term, and
// contains_sentence_boundary_punctuation refuses them inside one. Hyphen and underscore are
// absent, so they survive both. The array size is fixed, so a new mark needs a higher count.
constexpr std::array<char32_t, 37> kTrimmedPunct = {
    U'!', U'"', U'\'', U'(', U')', U',', U'.', U':', U';', U'?', U'[', U']', U'{', U'}',
    0x3001, 0x3002, 0x300A, 0x300B, 0x300C, 0x300D, 0x300E, 0x300F, 0x3010, 0x3011,
    0xFF01, 0xFF08, 0xFF09, 0xFF0C, 0xFF1A, 0xFF1B, 0xFF1F,
    0x2014, 0x2018, 0x2019, 0x201C, 0x201D, 0x2026};

bool is_trimmed_punct(char32_t c) {
  return std::find(kTrimmedPunct.begin(), kTrimmedPunct.end(), c) != kTrimmedPunct.end();
}

// All lower case, because is_pure_number_words lowers each word before comparing.
constexpr const char* kNumberWords[] = {
    "zero",    "one",      "two",     "three",   "four",     "five",    "six",   "seven", "eight",
    "nine",    "ten",      "eleven",  "twelve",  "thirteen", "fourteen", "fifteen", "sixteen", "seventeen",
    "eighteen", "nineteen", "twenty", "thirty",  "forty",    "fifty",   "sixty", "seventy", "eighty",
    "ninety",  "hundred",  "thousand", "million", "billion", "trillion", "and",   "point"};
}  // namespace

bool is_cjk(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF);
}

// Hyphen, dot and underscore count as word characters, so names such as node.js or my_var are
// widened as one piece.
bool is_ascii_word_char(char32_t c) { return unicode::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; }

std::string normalize_text_snapshot(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Trims a second time because removing the marks can bare inner spaces: "( word )" becomes " word
// " and then "word". Input made of marks alone gives an empty string.
std::string normalize_term(std::string_view term) {
  std::u32string t = unicode::trim(std::u32string_view(unicode::decode(term)));
  size_t b = 0, e = t.size();
  while (b < e && is_trimmed_punct(t[b])) ++b;
  while (e > b && is_trimmed_punct(t[e - 1])) --e;
  return unicode::encode(unicode::trim(std::u32string_view(t).substr(b, e - b)));
}

bool has_word_like_char(std::u32string_view text) {
  return std::any_of(text.begin(), text.end(), [](char32_t c) { return unicode::is_alphanumeric(c) || is_cjk(c); });
}

bool is_single_cjk_term(std::u32string_view text) { return text.size() == 1 && is_cjk(text[0]); }

bool contains_sentence_boundary_punctuation(std::u32string_view t) {
  for (size_t i = 0; i < t.size(); ++i) {
    char32_t c = t[i];
    if (!is_trimmed_punct(c)) continue;
    // A dot between two ASCII letters or digits is part of a name: node.js passes, while "end.
    // Next" is refused.
    if (c == '.') {
      bool inner = i > 0 && i + 1 < t.size() && unicode::is_ascii_alnum(t[i - 1]) && unicode::is_ascii_alnum(t[i + 1]);
      if (inner) continue;
    }
    return true;
  }
  return false;
}

bool has_ascii_word_change_or_context(std::u32string_view chars, size_t start, size_t end) {
  for (size_t i = start; i < end && i < chars.size(); ++i)
    if (is_ascii_word_char(chars[i])) return true;
  if (start > 0 && start - 1 < chars.size() && is_ascii_word_char(chars[start - 1])) return true;
  if (end < chars.size() && is_ascii_word_char(chars[end])) return true;
  return false;
}

std::optional<std::pair<std::string, std::string>> normalize_pair(std::string_view wrong, std::string_view corrected) {
  std::string w = normalize_term(wrong), c = normalize_term(corrected);
  // Also drops pure insertions and deletions, where one side is empty.
  if (w.empty() || c.empty()) return std::nullopt;
  if (w == c) return std::nullopt;
  if (w.find('\n') != std::string::npos || c.find('\n') != std::string::npos) return std::nullopt;
  std::u32string wu = unicode::decode(w), cu = unicode::decode(c);
  if (wu.size() > 40 || cu.size() > 40) return std::nullopt;
  if (is_single_cjk_term(wu) || is_single_cjk_term(cu)) return std::nullopt;
  if (contains_sentence_boundary_punctuation(wu) || contains_sentence_boundary_punctuation(cu)) return std::nullopt;
  if (!has_word_like_char(wu) || !has_word_like_char(cu)) return std::nullopt;
  return std::make_pair(std::move(w), std::move(c));
}

bool is_word_level_correction_pair(std::string_view wrong, std::string_view corrected) {
  auto p = normalize_pair(wrong, corrected);
  // The normalized terms must equal the input apart from outer whitespace, so a quoted word is
  // refused here even where normalize_pair accepts it.
  return p && p->first == unicode::trim(wrong) && p->second == unicode::trim(corrected);
}

std::optional<CorrectionPair> extract_correction_pair(std::string_view old_text, std::string_view new_text) {
  std::string o = normalize_text_snapshot(old_text), n = normalize_text_snapshot(new_text);
  if (o == n) return std::nullopt;
  std::u32string a = unicode::decode(o), b = unicode::decode(n);
  size_t p = 0;
  while (p < a.size() && p < b.size() && a[p] == b[p]) ++p;
  // Stops at the prefix so that no character is counted twice: for "aa" and "aaa" the prefix takes
  // 2, which leaves 0 for the suffix.
  size_t s = 0;
  while (s < a.size() - p && s < b.size() - p && a[a.size() - 1 - s] == b[b.size() - 1 - s]) ++s;
  size_t as = p, ae = a.size() - s, bs = p, be = b.size() - s;

  // normalize_pair refuses a lone CJK character, so a one-character change takes along the shared
  // CJK character before it. A change at index 3 becomes the range 2 to 4, end excluded.
  if (ae - as == 1 && be - bs == 1 && as > 0 && bs > 0 && is_cjk(a[as]) && is_cjk(b[bs]) && a[as - 1] == b[bs - 1] &&
      is_cjk(a[as - 1])) {
    --as;
    --bs;
  }
  // Grows a change in or next to an ASCII word while both texts agree. "use GitHab now" and "use
  // GitHub now" differ at 8 to 9; the loops widen that to 4 to 10, giving GitHab and GitHub.
  if (ae > as && be > bs && has_ascii_word_change_or_context(a, as, ae) && has_ascii_word_change_or_context(b, bs, be)) {
    while (as > 0 && bs > 0 && a[as - 1] == b[bs - 1] && is_ascii_word_char(a[as - 1])) {
      --as;
      --bs;
    }
    while (ae < a.size() && be < b.size() && a[ae] == b[be] && is_ascii_word_char(a[ae])) {
      ++ae;
      ++be;
    }
  }
  auto pair = normalize_pair(unicode::encode(std::u32string_view(a).substr(as, ae - as)),
                             unicode::encode(std::u32string_view(b).substr(bs, be - bs)));
  if (!pair) return std::nullopt;
  return CorrectionPair(std::move(pair->first), std::move(pair->second));
}

// Accepts "1,234.5" but not a lone comma, a sign or an inner space.
bool is_pure_digits(std::string_view text) {
  std::string t = unicode::trim(text);
  if (t.empty()) return false;
  bool digit = false;
  for (char c : t) {
    if (c >= '0' && c <= '9')
      digit = true;
    else if (c != ',' && c != '.')
      return false;
  }
  return digit;
}

bool is_pure_number_words(std::string_view text) {
  std::u32string t = unicode::decode(text);
  std::vector<std::u32string> pieces;
  std::u32string cur;
  for (char32_t c : t) {
    if (c == '-' || unicode::is_whitespace(c)) {
      pieces.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  pieces.push_back(cur);
  size_t kept = 0;
  for (auto& piece : pieces) {
    size_t b = 0, e = piece.size();
    while (b < e && !unicode::is_ascii_alnum(piece[b])) ++b;
    while (e > b && !unicode::is_ascii_alnum(piece[e - 1])) --e;
    // Double spaces leave empty pieces, which do not count as words; when no piece is kept the
    // result is false.
    if (b == e) continue;
    std::string word = unicode::ascii_lower(unicode::encode(std::u32string_view(piece).substr(b, e - b)));
    if (std::none_of(std::begin(kNumberWords), std::end(kNumberWords), [&](const char* w) { return word == w; }))
      return false;
    ++kept;
  }
  return kept > 0;
}

}  // namespace murmex
