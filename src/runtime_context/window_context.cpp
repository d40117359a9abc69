/*
 * Turns the OCR text of a window or monitor into short context strings for speech recognition and
 * for polishing. The bundle factory normalizes the text once and stores it; the two prompt
 * builders later extract terms and keywords from that stored text. Both extractors take the same
 * path: split at separators, clean and normalize each token, filter out noise, then merge, rank
 * and cut to a limit. The OCR confidence picks a detail level that sets those limits and decides
 * whether a plain excerpt is included. Nothing is cached, so each builder call extracts again.
 */
#include "runtime_context/window_context.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include <unicode/uchar.h>

#include "utils/unicode.h"

namespace murmex {

namespace {
// Indexed by the level from context_detail: the less certain the OCR, the fewer terms and keywords
// are passed on.
constexpr size_t kTermLimits[3] = {18, 10, 6};
constexpr size_t kKeywordLimits[3] = {12, 6, 3};
// Entries must be lower case, since they are compared with lowered text. Their order counts in
// normalize_candidate_term, where the first entry found anywhere in the token decides the cut.
constexpr std::string_view kExtensions[] = {".rs", ".md", ".json", ".toml", ".yaml", ".yml", ".png",
                                            ".jpg", ".jpeg", ".webp", ".com", ".io", ".dev", ".app"};
// Entries must be lower case, or in_list can't match the lowered word. Besides filtering terms,
// this list tells normalize_candidate_term which last camel-case word may be dropped.
constexpr std::string_view kTermStopwords[] = {
    "about", "active", "add", "after", "all", "api", "app", "apps", "available", "before", "bookmarks",
    "candidate", "draft", "faq", "from", "inspect", "implement", "jfk", "language", "lax", "notes", "or",
    "output", "plan", "planv", "please", "pvg", "release", "reply", "run", "ran", "select", "send", "the",
    "this", "utc", "update", "updated", "user", "users", "waited", "with", "xapps"};
constexpr std::string_view kKeywordStopwords[] = {
    "about", "add", "again", "also", "and", "apps", "are", "background", "bookmarks", "but", "candidate", "can",
    "confidence", "desktop", "dev", "for", "from", "has", "have", "inspect", "implement", "into", "language",
    "lib", "not", "or", "output", "our", "plan", "planv", "please", "ran", "select", "run", "src", "that",
    "the", "this", "users", "was", "waited", "with", "xapps", "you", "your"};

bool is_cjk_ideograph(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF);
}
bool is_upper(char32_t c) { return u_isUUppercase(static_cast<UChar32>(c)); }
bool is_lower(char32_t c) { return u_isULowercase(static_cast<UChar32>(c)); }
bool is_letter(char32_t c) { return u_isalpha(static_cast<UChar32>(c)); }
// The ICU property also covers characters that are not decimal digits, such as a fraction sign.
bool is_numeric(char32_t c) {
  return unicode::is_ascii_digit(c) || u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}
bool is_ascii_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_lower(char32_t c) { return c >= 'a' && c <= 'z'; }
bool is_latin_ext(char32_t c) { return c >= 0xC0 && c <= 0x24F; }
bool is_term_punct(char32_t c) { return c == '-' || c == '.' || c == '_'; }

template <size_t N>
bool in_list(std::string_view w, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), w) != std::end(list);
}

// The second loop stops at b, so a string made up wholly of matching characters becomes empty
// instead of crossing the bounds.
std::u32string strip(std::u32string s, auto pred_front, auto pred_back) {
  size_t b = 0, e = s.size();
  while (b < e && pred_front(s[b])) ++b;
  while (e > b && pred_back(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::vector<std::string> candidates_of(std::string_view text) {
  std::vector<std::string> out;
  std::u32string piece;
  // Pushes even an empty piece: "a, b" gives "a", "" and "b". The index therefore serves only to
  // order candidates, and the extractors drop the empty ones by their length checks.
  auto flush = [&] {
    out.push_back(normalize_candidate_term(clean_context_token(unicode::encode(piece))));
    piece.clear();
  };
  for (char32_t c : unicode::decode(text)) {
    if (is_context_separator(c))
      flush();
    else
      piece += c;
  }
  // The last token has no separator behind it, so it has to be flushed here.
  flush();
  return out;
}

bool all_term_chars(const std::u32string& u) { return std::all_of(u.begin(), u.end(), is_allowed_term_char); }

std::string fixed2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}
}  // namespace

std::string_view to_string(WindowContextSource s) {
  return s == WindowContextSource::FocusedWindow ? "focused_window" : "primary_monitor";
}

// Rejects a NaN or infinite value and a scale that is not positive, then clamps the average into
// 0..scale, so that average / scale stays within 0..1. The provider's own value is stored
// unclamped.
std::optional<OcrConfidenceSummary> OcrConfidenceSummary::create(size_t count, std::optional<double> provider,
                                                                 double average, double scale) {
  if (!std::isfinite(average) || !std::isfinite(scale) || scale <= 0) return std::nullopt;
  return OcrConfidenceSummary{count, provider, std::clamp(average, 0.0, scale), scale};
}

// Guesses the scale from the score: 0.87 is read as 0.87 of 1, 87 as 87 of 100, and exactly 1.0 as
// full confidence. The count of 0 means unknown, and to_polish_context then leaves out the
// observations. A NaN score falls to the 100 scale and is rejected by create.
std::optional<OcrConfidenceSummary> OcrConfidenceSummary::from_single_score(double score) {
  return create(0, score, score, score <= 1.0 ? 1.0 : 100.0);
}

// ---- Text functions ------------------------------------------------------------

std::string normalize_spaces(std::string_view text) {
  std::u32string out;
  bool pending = false;
  for (char32_t c : unicode::decode(text)) {
    if (unicode::is_whitespace(c)) {
      // A run of whitespace is only remembered here and written as one space before the next
      // visible character. Leading and trailing whitespace thus never reaches the output.
      pending = !out.empty();
      continue;
    }
    if (pending) out += U' ';
    pending = false;
    out += c;
  }
  return unicode::encode(out);
}

// Whitespace-only text becomes absent, so a window title that is present always has something to
// show.
std::optional<std::string> clean_optional_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string s = normalize_spaces(unicode::trim(*text));
  if (s.empty()) return std::nullopt;
  return s;
}

// The limit counts code points, not bytes, so the cut can't split a UTF-8 sequence. Trimming comes
// first, so surrounding whitespace doesn't use up the limit.
std::string truncate_chars(std::string_view text, size_t limit) {
  std::u32string t = unicode::trim(std::u32string_view(unicode::decode(text)));
  if (t.size() > limit) t.resize(limit);
  return unicode::encode(t);
}

// Cleans line by line and joins what is left. Blank lines are dropped before the comparison with
// the last kept line, so "Save\r\n\r\nSave\nOpen" becomes "Save\nOpen"; equal lines with other
// text between them both stay.
std::string normalize_ocr_text(std::string_view text, size_t limit) {
  std::vector<std::string> kept;
  size_t start = 0;
  // Equality is allowed so that empty text, or text ending in a newline, gets a last pass with an
  // empty line; the loop then leaves through the npos check.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string clean = normalize_spaces(unicode::trim(line));
    if (!clean.empty() && (kept.empty() || kept.back() != clean)) kept.push_back(std::move(clean));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return truncate_chars(join(kept, "\n"), limit);
}

// ---- Tokens -------------------------------------------------------------------------

bool is_context_separator(char32_t c) {
  if (unicode::is_whitespace(c)) return true;
  switch (c) {
    case '"': case '\'': case '(': case ')': case ',': case '/': case ':': case ';': case '<': case '=':
    case '>': case '[': case ']': case '\\': case '{': case '}': case '|':
    case 0xFF08: case 0xFF09: case 0xFF0C: case 0xFF1A: case 0xFF1B: case 0x3001: case 0x3002:
      return true;
    default:
      return false;
  }
}

bool is_allowed_term_char(char32_t c) { return unicode::is_alphanumeric(c) || is_term_punct(c); }

// Works on the ends only: "#-main.rs.!" first loses "#" and "!", then the "-" and "." this
// uncovers, giving "main.rs". A foreign character inside, as in "foo@bar", stays and makes the
// extractors reject the token through all_term_chars.
std::string clean_context_token(std::string_view token) {
  std::u32string t = unicode::decode(token);
  auto not_term = [](char32_t c) { return !is_allowed_term_char(c); };
  t = strip(t, not_term, not_term);
  t = strip(t, unicode::is_whitespace, unicode::is_whitespace);
  t = strip(t, is_term_punct, is_term_punct);
  return unicode::encode(t);
}

bool has_mixed_case(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; }) &&
         std::any_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Cuts only where an ASCII capital follows an ASCII lower-case letter: "GitHubActions" gives
// "Git", "Hub", "Actions", while "HTTPServer" stays whole. Joined in order, the segments give back
// the input, which the offsets in normalize_candidate_term rely on.
std::vector<std::string> camel_segments(std::string_view s) {
  std::vector<std::string> segs;
  std::string cur;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i > 0 && is_ascii_upper(static_cast<unsigned char>(s[i])) && is_ascii_lower(static_cast<unsigned char>(s[i - 1]))) {
      segs.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it must be cleared before it is filled
      // again.
      cur.clear();
    }
    cur += s[i];
  }
  if (!cur.empty()) segs.push_back(std::move(cur));
  return segs;
}

bool is_common_context_word(std::string_view s) { return in_list(unicode::ascii_lower(s), kTermStopwords); }

// Removes what OCR tends to glue to a term: list numbers, counters, repeated labels and stray
// words at either end. The steps run in order and the first rule that matches returns; if none
// does, the trimmed token comes back, possibly empty.
std::string normalize_candidate_term(std::string_view token) {
  std::u32string t = unicode::decode(token);
  size_t b = 0;
  while (b < t.size() && (t[b] == '.' || unicode::is_ascii_digit(t[b]))) ++b;
  // Drops a leading number, so "3.Settings" becomes "Settings".
  t.erase(0, b);
  // Trailing digits go only from mixed-case tokens: "GitHub12" becomes "GitHub", but "GPT4" keeps
  // its digit.
  if (has_mixed_case(unicode::encode(t)))
    while (!t.empty() && unicode::is_ascii_digit(t.back())) t.pop_back();
  // Losing digits can expose punctuation: "GitHub-12" is "GitHub-" by now and needs this second
  // strip.
  t = strip(t, is_term_punct, is_term_punct);
  std::string cand = unicode::encode(t);

  std::string lower = unicode::ascii_lower(cand);
  for (auto ext : kExtensions) {
    size_t pos = lower.find(ext);
    // Cuts off text glued behind the extension: "readme.mdEdited" becomes "readme.md". The
    // position found in the lowered copy fits cand because ASCII lowering keeps every byte offset.
    if (pos != std::string::npos) return cand.substr(0, pos + ext.size());
  }

  bool ascii_alnum = !cand.empty() && std::all_of(cand.begin(), cand.end(), [](char c) {
    return unicode::is_ascii_alnum(static_cast<unsigned char>(c));
  });
  // The camel-case rules below compare and cut bytes, so tokens with punctuation or non-ASCII
  // letters leave here unchanged.
  if (!ascii_alnum) return cand;
  auto segs = camel_segments(cand);
  size_t n = segs.size();
  // offs[i] is the byte offset where segment i starts, with the total length at the end, so span
  // can cut a range of whole segments out of cand.
  std::vector<size_t> offs(n + 1, 0);
  for (size_t i = 0; i < n; ++i) offs[i + 1] = offs[i] + segs[i].size();
  auto span = [&](size_t from, size_t to_inclusive) { return cand.substr(offs[from], offs[to_inclusive + 1] - offs[from]); };

  if (n >= 4) {
    // Looks for a run of d segments directly followed by the same run, ignoring ASCII case,
    // longest run first. "GitHubGitHub" splits into four segments; at d = 2 the halves match and
    // "GitHub" is returned. Runs of one segment are not tried.
    for (size_t d = n / 2; d >= 2; --d) {
      for (size_t i = 0; i + 2 * d <= n; ++i) {
        bool eq = true;
        for (size_t k = 0; k < d && eq; ++k)
          eq = segs[i + k].size() == segs[i + d + k].size() && unicode::equals_ignore_ascii_case(segs[i + k], segs[i + d + k]);
        if (!eq) continue;
        std::string m = span(i, i + d - 1);
        if (m.size() >= 6 && has_mixed_case(m)) return m;
      }
    }
  }
  auto cap_word = [](const std::string& s) {
    return s.size() >= 1 && is_ascii_upper(static_cast<unsigned char>(s[0])) &&
           std::all_of(s.begin() + 1, s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  };
  if (n >= 3) {
    const std::string& first = segs[0];
    // A lower-case first segment counts as a stray prefix unless it has exactly two letters:
    // "xGitHub" becomes "GitHub", while "myGitHub" stays whole.
    bool lower_first = std::all_of(first.begin(), first.end(), [](char c) { return c >= 'a' && c <= 'z'; }) &&
                       (first.size() == 1 || first.size() >= 3);
    bool rest_caps = std::all_of(segs.begin() + 1, segs.end(), cap_word);
    if (lower_first && rest_caps) {
      std::string m = span(1, n - 1);
      // With fewer than six characters left the token is kept whole, as so short a remainder may
      // have lost part of a real name.
      if (m.size() >= 6) return m;
    }
    // Handles a stray capital in front together with a common word behind: "XGitHubUpdate" splits
    // into "XGit", "Hub" and "Update", then loses the "X" and "Update" to become "GitHub".
    if (is_common_context_word(segs[n - 1]) && first.size() >= 2 && is_ascii_upper(static_cast<unsigned char>(first[0])) &&
        is_ascii_upper(static_cast<unsigned char>(first[1])) &&
        std::all_of(first.begin() + 2, first.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
      std::string m = first.substr(1) + span(1, n - 2);
      if (m.size() >= 6 && has_mixed_case(m)) return m;
    }
  }
  return cand;
}

// Only the same mark twice in a row counts: "a--b" matches, "a-_b" doesn't.
bool has_repeated_term_punctuation(std::string_view s) {
  for (size_t i = 1; i < s.size(); ++i)
    if (s[i] == s[i - 1] && is_term_punct(static_cast<unsigned char>(s[i]))) return true;
  return false;
}

bool looks_like_numeric_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || is_term_punct(static_cast<unsigned char>(c)); });
}

// Only long runs of hexadecimal digits, hyphens and underscores match, such as "3f2a9c-77b01e"
// with 13 characters. An ordinary word spelled with hex letters, like "decade", is too short.
bool looks_like_machine_id(std::string_view s) {
  return unicode::char_count(s) >= 12 && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) || c == '-' || c == '_';
         });
}

bool looks_like_file_or_domain(std::string_view s) {
  std::string lower = unicode::ascii_lower(s);
  return std::any_of(std::begin(kExtensions), std::end(kExtensions), [&](std::string_view e) { return lower.ends_with(e); });
}

// Judges a token by its mix of scripts, digits and capitals. The script checks come before the
// file-name exemption, so a name mixing Latin with Greek or Cyrillic letters is noise even if it
// ends in ".rs".
bool looks_like_ocr_noise(std::string_view s) {
  std::u32string u = unicode::decode(s);
  bool ascii_letter = false, latin_ext = false, greek_cyr = false, ascii_digit = false, ascii_lower = false;
  size_t uppers = 0;
  for (char32_t c : u) {
    if (unicode::is_ascii_letter(c)) ascii_letter = true;
    if (is_latin_ext(c) && is_letter(c)) latin_ext = true;
    if (is_letter(c) && ((c >= 0x370 && c <= 0x3FF) || (c >= 0x400 && c <= 0x52F))) greek_cyr = true;
    if (unicode::is_ascii_digit(c)) ascii_digit = true;
    if (is_ascii_lower(c)) ascii_lower = true;
    if (is_upper(c)) ++uppers;
  }
  if ((ascii_letter || latin_ext) && greek_cyr) return true;
  if (ascii_letter && latin_ext && u.size() >= 6 && uppers >= 2) return true;
  // File names and domains often mix digits and letters, so they skip the shape checks below.
  if (looks_like_file_or_domain(s)) return false;
  int changes = 0;
  std::optional<bool> kind;
  for (char32_t c : u) {
    if (!unicode::is_ascii_alnum(c)) continue;
    bool digit = unicode::is_ascii_digit(c);
    if (kind && *kind != digit) ++changes;
    kind = digit;
  }
  // Counts switches between digits and letters, ignoring other characters: "H2O" has two and
  // passes, "a1b2" has three and is noise.
  if (changes > 2) return true;
  size_t run = 0, best = 0;
  for (char32_t c : u) {
    run = is_ascii_upper(c) ? run + 1 : 0;
    best = std::max(best, run);
  }
  // Four capitals in a row next to any lower-case letter is noise: "HTTPServer" is dropped, "GPUs"
  // with its run of three is kept.
  if (best >= 4 && ascii_lower) return true;
  // Short tokens mixing digits with lower case are dropped, so "utf8" fails here while "GPT4"
  // passes.
  if (u.size() <= 5 && ascii_digit && ascii_lower) return true;
  bool any_latin_ext = std::any_of(u.begin(), u.end(), is_latin_ext);
  if (ascii_digit && any_latin_ext) return true;
  return false;
}

// ---- Extraction -----------------------------------------------------------------------

std::vector<std::string> extract_terms(std::string_view text, size_t limit) {
  struct Entry {
    std::string display, key;
    int cls;
    size_t pos;
  };
  std::vector<Entry> entries;
  auto cands = candidates_of(text);
  for (size_t pos = 0; pos < cands.size(); ++pos) {
    const std::string& c = cands[pos];
    std::u32string u = unicode::decode(c);
    if (u.size() < 2 || u.size() > 40 || !all_term_chars(u)) continue;
    if (has_repeated_term_punctuation(c) || looks_like_numeric_token(c) || looks_like_machine_id(c) ||
        is_common_context_word(c) || looks_like_ocr_noise(c))
      continue;
    size_t upper = std::count_if(u.begin(), u.end(), is_upper);
    bool lower = std::any_of(u.begin(), u.end(), is_lower);
    bool letter = std::any_of(u.begin(), u.end(), [](char32_t ch) { return is_upper(ch) || is_lower(ch); });
    // A higher class is a stronger term: "GitHub" gets 5, "GPU" 4, "main.rs" 3 and "Slack" 2,
    // while a plain word like "window" stays at 0 and is dropped. The CJK test comes first, so a
    // short token with an ideograph gets 2 even if it also holds capitals.
    int cls = 0;
    if (u.size() < 13 && std::any_of(u.begin(), u.end(), is_cjk_ideograph))
      cls = 2;
    else if (upper > 0 && lower && upper >= 2)
      cls = 5;
    else if (u.size() >= 2 && u.size() <= 6 && std::all_of(u.begin(), u.end(), is_ascii_upper))
      cls = 4;
    else if (letter && std::any_of(u.begin(), u.end(), [](char32_t ch) { return is_numeric(ch) || is_term_punct(ch); }))
      cls = 3;
    else if (is_upper(u[0]) && u.size() >= 3 && std::all_of(u.begin() + 1, u.end(), is_lower))
      cls = 2;
    if (cls == 0) continue;
    std::string key = unicode::to_lower(c);
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.key == key; });
    if (it != entries.end()) {
      // The better spelling replaces the display text but the entry keeps its first position:
      // "Github" (2) followed by "GitHub" (5) is shown as "GitHub". On equal class the first
      // spelling stays.
      if (cls > it->cls) {
        it->display = c;
        it->cls = cls;
      }
      continue;
    }
    entries.push_back(Entry{c, key, cls, pos});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.cls != b.cls) return a.cls > b.cls;
    return a.pos < b.pos;
  });
  std::vector<std::string> out;
  for (size_t i = 0; i < entries.size() && i < limit; ++i) out.push_back(entries[i].display);
  return out;
}

// Ranks words by how often they occur, folding case and, for longer words, variants where one
// contains the other. A word seen only once is left out.
std::vector<std::string> extract_frequent_keywords(std::string_view text, size_t limit) {
  struct Entry {
    std::string display, key;
    size_t count, pos;
  };
  std::vector<Entry> entries;
  auto cands = candidates_of(text);
  for (size_t pos = 0; pos < cands.size(); ++pos) {
    const std::string& c = cands[pos];
    std::u32string u = unicode::decode(c);
    bool cjk = std::any_of(u.begin(), u.end(), is_cjk_ideograph);
    // The second arm lets in two-character CJK words, which the general minimum of three would
    // refuse.
    bool size_ok = (u.size() >= 3 && u.size() <= 32) || (cjk && u.size() >= 2 && u.size() <= 12);
    if (!size_ok || !all_term_chars(u)) continue;
    if (has_repeated_term_punctuation(c) || looks_like_numeric_token(c) || looks_like_machine_id(c)) continue;
    if (in_list(unicode::ascii_lower(c), kKeywordStopwords)) continue;
    if (u.size() > 6 && std::all_of(u.begin(), u.end(), is_ascii_upper)) continue;
    if (looks_like_ocr_noise(c)) continue;
    if (std::none_of(u.begin(), u.end(), [](char32_t ch) { return is_letter(ch) || is_cjk_ideograph(ch); })) continue;
    std::string key = unicode::to_lower(c);
    size_t klen = unicode::char_count(key);
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
      if (e.key == key) return true;
      size_t elen = unicode::char_count(e.key);
      // Containment needs six characters on both sides, counted as characters and not bytes:
      // "window" and "windows" share an entry, "cargo" and "cargos" don't.
      return klen >= 6 && elen >= 6 && (e.key.find(key) != std::string::npos || key.find(e.key) != std::string::npos);
    });
    if (it == entries.end()) {
      entries.push_back(Entry{c, key, 1, pos});
      continue;
    }
    // The entry shrinks to the shorter form: after "windows", a "window" makes the entry "window"
    // with a count of 2. In the reverse order it already holds the shorter form and only the count
    // grows.
    if (klen >= 6 && klen < unicode::char_count(it->key) && it->key.find(key) != std::string::npos) {
      it->display = c;
      it->key = key;
    }
    ++it->count;
  }
  // Has to wait until the whole text is read, since a single entry may still gain a match from a
  // later token.
  std::erase_if(entries, [](const Entry& e) { return e.count < 2; });
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.pos < b.pos;
  });
  std::vector<std::string> out;
  for (size_t i = 0; i < entries.size() && i < limit; ++i) out.push_back(entries[i].display);
  return out;
}

// ---- Bundle ---------------------------------------------------------------------------

std::optional<WindowContextBundle> WindowContextBundle::from_ocr_result_with_confidence(
    std::string_view text, WindowContextSource source, std::optional<std::string> title, uint32_t width,
    uint32_t height, std::optional<OcrConfidenceSummary> confidence) {
  WindowContextBundle b;
  b.visible_text = normalize_ocr_text(text, kVisibleTextLimit);
  // Text without any visible line makes no bundle, even when a title is given.
  if (b.visible_text.empty()) return std::nullopt;
  b.source = source;
  // Keeps the line structure and full length, unlike visible_text, which is normalized and capped.
  b.raw_text = unicode::trim(text);
  b.window_title = clean_optional_text(title);
  b.captured_at_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  b.image_width = width;
  b.image_height = height;
  b.confidence = confidence;
  return b;
}

// Returns 0 for full detail, 1 for reduced and 2 for least. Without a confidence the text gets
// full detail. An average of 0.72 on a scale of 1 gives 1, and 55 of 100 gives 2; both thresholds
// belong to the better level.
int WindowContextBundle::context_detail() const {
  if (!confidence) return 0;
  // Guards the division below for a summary that wasn't built through create.
  if (confidence->scale <= 0) return 2;
  // With 0.0 as the first argument, std::max also turns a NaN ratio into 0, which leads to the
  // least detail.
  double ratio = std::max(0.0, confidence->average / confidence->scale);
  if (ratio > 1 || ratio >= 0.8) return 0;
  if (ratio >= 0.65) return 1;
  return 2;
}

// Builds one line of labelled parts, from the title to the excerpt. At levels 1 and 2 the excerpt
// is missing, so a bundle without title, terms and keywords gives nothing.
std::optional<std::string> WindowContextBundle::to_stt_prompt_hint() const {
  int level = context_detail();
  std::vector<std::string> parts;
  if (window_title) parts.push_back("Active window: " + *window_title);
  auto terms = extract_terms(visible_text, kTermLimits[level]);
  if (!terms.empty()) parts.push_back("Candidate visible terms: " + join(terms, ", "));
  auto keywords = extract_frequent_keywords(visible_text, kKeywordLimits[level]);
  if (!keywords.empty()) parts.push_back("Frequent context keywords: " + join(keywords, ", "));
  if (level == 0) {
    std::string nearby = truncate_chars(visible_text, 360);
    if (!nearby.empty()) parts.push_back("Nearby visible text: " + nearby);
  }
  if (parts.empty()) return std::nullopt;
  return join(parts, ". ");
}

std::optional<std::string> WindowContextBundle::to_polish_context() const {
  int level = context_detail();
  std::vector<std::string> lines;
  // This line is always present, which is why the check at the end compares the size with 1 and
  // not with 0.
  lines.push_back("Source: " + std::string(to_string(source)));
  if (window_title) lines.push_back("Window title: " + *window_title);
  auto terms = extract_terms(visible_text, kTermLimits[level]);
  if (!terms.empty()) lines.push_back("Candidate visible terms: " + join(terms, ", "));
  auto keywords = extract_frequent_keywords(visible_text, kKeywordLimits[level]);
  if (!keywords.empty()) lines.push_back("Frequent context keywords: " + join(keywords, ", "));
  if (confidence) {
    std::string line = "OCR confidence: avg=" + fixed2(confidence->average) + "/" + fixed2(confidence->scale);
    if (confidence->observation_count != 0) line += ", observations=" + std::to_string(confidence->observation_count);
    lines.push_back(std::move(line));
  }
  // Plain OCR text goes in only at full detail; at lower confidence just the filtered terms and
  // keywords represent it. The excerpt keeps its line breaks, and the quote lines mark where it
  // starts and ends.
  if (level == 0) {
    std::string visible = truncate_chars(visible_text, 900);
    if (!visible.empty()) {
      lines.push_back("Visible text:");
      lines.push_back("\"\"\"");
      lines.push_back(visible);
      lines.push_back("\"\"\"");
    }
  }
  // Only the source line was added, so there is no context to give. A confidence line alone is
  // enough to get past this.
  if (lines.size() == 1) return std::nullopt;
  return join(lines, "\n");
}

}  // namespace murmex
