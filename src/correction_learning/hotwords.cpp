/*
 * Reads dictionary text and CSV rows into hotword entries, writes entries back as text, and
 * replaces words in a text that match or sound like an entry. Parsing splits the text into pieces,
 * passes them through HotwordEntry::create and merges repeated terms; serialising quotes parts
 * holding characters the parser would act on. Replacement cuts the text into candidate spans,
 * compares their phonetic keys with the terms and aliases, and rewrites the best matches that do
 * not overlap. Spans carry byte offsets into the input, so that text stays unchanged until the
 * result is assembled. Keys for ideographs share one ICU transliterator behind a mutex.
 */
#include "correction_learning/hotwords.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <unicode/translit.h>
#include <unicode/unistr.h>

#include "utils/unicode.h"

namespace murmex {

namespace hotwords {
// Covers ideograph blocks only; kana, Hangul and CJK punctuation fall outside and are treated as
// non-CJK throughout.
bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2CEAF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Empty text needs its own test, since all_of is true for an empty range.
bool is_all_cjk(std::string_view text) {
  std::u32string t = unicode::decode(text);
  return !t.empty() && std::all_of(t.begin(), t.end(), is_cjk);
}
}  // namespace hotwords

namespace {

// Toneless lower-case pinyin of one ideograph (ICU's Han-Latin readings).
std::string pinyin_of(char32_t c) {
  static std::mutex mutex;
  static std::unique_ptr<icu::Transliterator> translit;
  static bool failed = false;
  // The lock covers both the creation on first use and each transliteration, because all callers
  // share the one object. A failed creation is remembered and not tried again; from then on each
  // ideograph stands for itself in the key.
  std::lock_guard lock(mutex);
  if (!translit && !failed) {
    UErrorCode status = U_ZERO_ERROR;
    translit.reset(icu::Transliterator::createInstance("Han-Latin; Latin-ASCII; Lower", UTRANS_FORWARD, status));
    if (U_FAILURE(status)) {
      translit.reset();
      failed = true;
    }
  }
  if (!translit) return unicode::encode(c);
  icu::UnicodeString u(static_cast<UChar32>(c));
  translit->transliterate(u);
  std::string out;
  u.toUTF8String(out);
  std::string clean;
  // Spaces, marks and other leftovers of the transliteration are dropped, so syllables join
  // without gaps. If nothing remains, the ideograph itself is returned, so it still counts in the
  // key.
  for (char ch : out)
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) clean += ch;
  if (clean.empty()) return unicode::encode(c);
  return clean;
}

// One pass from left to right; replaced text is not searched again. The search string must not be
// empty, or the position would never advance.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t f = s.find(from, pos);
    if (f == std::string::npos) break;
    out.append(s, pos, f - pos);
    out += to;
    pos = f + from.size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

// Edit distance by characters, keeping two rows instead of the whole table. After each swap prev
// holds the finished row, so the answer is read from prev, also when the first string is empty and
// the loop never runs. "kitten" and "sitting" give 3.
size_t levenshtein(const std::u32string& a, const std::u32string& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

bool alias_present(const std::vector<std::string>& aliases, std::string_view alias) {
  return std::any_of(aliases.begin(), aliases.end(),
                     [&](const std::string& a) { return unicode::equals_ignore_ascii_case(a, alias); });
}

}  // namespace

// Splits at line breaks, commas and semicolons, the last two also in their full-width forms.
// Pieces are trimmed and blank ones dropped: "a, ,b;c" gives "a", "b" and "c".
std::vector<std::string> split_dictionary_pieces(std::string_view text) {
  std::vector<std::string> pieces;
  std::u32string t = unicode::decode(text);
  std::u32string cur;
  auto flush = [&] {
    std::string p = unicode::encode(unicode::trim(std::u32string_view(cur)));
    if (!p.empty()) pieces.push_back(std::move(p));
    cur.clear();
  };
  for (char32_t c : t) {
    if (c == '\n' || c == '\r' || c == ',' || c == 0xFF0C || c == ';' || c == 0xFF1B)
      flush();
    else
      cur += c;
  }
  flush();
  return pieces;
}

// Gives the arrow's position and length in bytes. The spellings are tried in this order wherever
// they stand, so in "a=>b->c" the "->" at 4 is found, not the earlier "=>".
std::optional<std::pair<size_t, size_t>> find_dictionary_arrow(std::string_view piece) {
  for (std::string_view arrow : {std::string_view("->"), std::string_view("=>"), std::string_view("\u2192")}) {
    size_t pos = piece.find(arrow);
    if (pos != std::string_view::npos) return std::make_pair(pos, arrow.size());
  }
  return std::nullopt;
}

namespace {
// Line breaks and tabs count too, as do DEL and the range 0x80 to 0x9f.
bool has_control_character(std::u32string_view text) {
  return std::any_of(text.begin(), text.end(), [](char32_t c) { return c < 0x20 || (c >= 0x7f && c < 0xa0); });
}
constexpr const char* kControlCharacterError = "dictionary entry must not contain control characters";
}  // namespace

std::optional<std::string> dictionary_text_problem(std::u32string_view text) {
  if (has_control_character(text)) return kControlCharacterError;
  // The limit counts characters, not UTF-8 bytes, and a text of exactly that length passes.
  if (text.size() > kMaxDictionaryTextChars)
    return "dictionary entry must be at most " + std::to_string(kMaxDictionaryTextChars) + " characters";
  return std::nullopt;
}

std::expected<std::string, std::string> normalize_hotword_term(std::string_view term) {
  std::u32string t = unicode::trim(std::u32string_view(unicode::decode(term)));
  if (t.empty()) return std::unexpected("dictionary entry must include a word");
  // The length limit is for new entries only (see dictionary_text_problem):
  // a longer one already stored is kept.
  if (has_control_character(t)) return std::unexpected(kControlCharacterError);
  // Punctuation alone, such as "---", is refused.
  if (std::none_of(t.begin(), t.end(), [](char32_t c) { return unicode::is_alphanumeric(c) || hotwords::is_cjk(c); }))
    return std::unexpected("dictionary entry must include text content");
  return unicode::encode(t);
}

// Drops unusable aliases silently and keeps the rest in order, with the first spelling winning.
// For the term "Kubernetes", the aliases " K8s ", "k8s" and "kubernetes" leave just "K8s".
std::vector<std::string> normalize_aliases(std::string_view term, const std::vector<std::string>& aliases) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> lowered;
  for (const auto& raw : aliases) {
    std::string a = unicode::trim(raw);
    if (a.empty() || unicode::equals_ignore_ascii_case(a, term)) continue;
    if (has_control_character(unicode::decode(a))) continue;
    if (!lowered.insert(unicode::to_lower(a)).second) continue;
    kept.push_back(std::move(a));
  }
  return kept;
}

std::expected<HotwordEntry, std::string> HotwordEntry::create(std::string_view term, std::vector<std::string> aliases,
                                                              uint32_t weight, std::string_view source) {
  auto t = normalize_hotword_term(term);
  if (!t) return std::unexpected(t.error());
  HotwordEntry e;
  // The aliases are compared with the normalised term, so this must come before the term is moved
  // out.
  e.aliases = normalize_aliases(*t, aliases);
  e.term = std::move(*t);
  e.weight = weight;
  e.source = std::string(source);
  return e;
}

// Merges by term, ignoring ASCII case; the existing spelling and source stay. True means the entry
// was added or gained an alias; a higher weight is taken over but does not count as a change.
bool upsert_hotword_entry(std::vector<HotwordEntry>& entries, const HotwordEntry& entry) {
  for (auto& e : entries) {
    if (!unicode::equals_ignore_ascii_case(e.term, entry.term)) continue;
    bool changed = false;
    for (const auto& a : entry.aliases) {
      if (!alias_present(e.aliases, a)) {
        e.aliases.push_back(a);
        changed = true;
      }
    }
    e.weight = std::max(e.weight, entry.weight);
    return changed;
  }
  entries.push_back(entry);
  return true;
}

namespace {

bool is_piece_separator(char32_t c) {
  return c == '\n' || c == '\r' || c == ',' || c == 0xFF0C || c == ';' || c == 0xFF1B;
}

// One piece of the custom dictionary: its parts (split at '|'), and the piece
// as written when nothing in it was quoted (arrows are only read there).
struct DictionaryPiece {
  std::vector<std::string> parts;
  std::optional<std::string> plain;
};

// Like split_dictionary_pieces, but a part that starts with '"' runs to the
// closing quote whatever it holds ("" is a quote), as the writer quotes it.
std::vector<DictionaryPiece> split_quoted_pieces(std::string_view text) {
  std::vector<DictionaryPiece> out;
  const std::u32string t = unicode::decode(text);
  DictionaryPiece piece;
  std::u32string raw, part;
  bool quoted_piece = false, quoted_part = false;
  auto end_part = [&] {
    // A quoted part keeps its blanks, an unquoted one is trimmed. Empty parts are recorded too,
    // and the parser removes them later.
    piece.parts.push_back(unicode::encode(quoted_part ? part : unicode::trim(std::u32string_view(part))));
    part.clear();
    quoted_part = false;
  };
  auto end_piece = [&] {
    end_part();
    std::string plain = unicode::encode(unicode::trim(std::u32string_view(raw)));
    // Quoted text never enters raw, so a piece holding only a quoted part looks blank here and is
    // kept because of the flag.
    if (quoted_piece || !plain.empty()) {
      if (!quoted_piece) piece.plain = std::move(plain);
      out.push_back(std::move(piece));
    }
    // The piece was moved from, or holds parts of a dropped blank piece; both need clearing before
    // the next one.
    piece = {};
    raw.clear();
    quoted_piece = false;
  };
  for (size_t i = 0; i < t.size(); ++i) {
    const char32_t c = t[i];
    // A quote opens a quoted part only where nothing but blanks came before it in that part, so
    // the one in 5" disk is an ordinary character.
    if (c == '"' && !quoted_part && unicode::trim(std::u32string_view(part)).empty()) {
      part.clear();
      quoted_part = quoted_piece = true;
      // Separators and bars lose their meaning inside the quotes, and a doubled quote adds one
      // quote. Without a closing quote the part runs to the end of the text.
      for (++i; i < t.size(); ++i) {
        if (t[i] == '"') {
          if (i + 1 < t.size() && t[i + 1] == '"') {
            part += U'"';
            ++i;
            continue;
          }
          break;
        }
        part += t[i];
      }
      continue;
    }
    if (is_piece_separator(c)) {
      end_piece();
      continue;
    }
    raw += c;
    if (c == '|') {
      end_part();
      continue;
    }
    // Text between a closing quote and the next bar or separator is left out of the part: "a" x |
    // b gives the parts a and b.
    if (!quoted_part) part += c;
  }
  end_piece();
  return out;
}

// Quoted when the reader would otherwise split or reinterpret it.
std::string quote_dictionary_part(const std::string& text) {
  const std::u32string t = unicode::decode(text);
  // A leading quote would be read as the opening of a quoted part, an arrow as a mapping, and a
  // bar or separator as a split. Quotes elsewhere need no quoting by themselves.
  bool needs = text.starts_with('"') || find_dictionary_arrow(text).has_value() ||
               std::any_of(t.begin(), t.end(), [](char32_t c) { return c == '|' || is_piece_separator(c); });
  if (!needs) return text;
  std::string out = "\"";
  // Going byte by byte is enough, because a quote byte never occurs inside a multi-byte UTF-8
  // character. The text x|"y" is written as "x|""y""".
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::vector<HotwordEntry> parse_custom_hotword_entries(std::string_view text) {
  std::vector<HotwordEntry> entries;
  // Terms already read, by their ASCII-lowered form: a long dictionary loads in linear time.
  std::unordered_map<std::string, size_t> index;
  for (auto& piece : split_quoted_pieces(text)) {
    std::string term;
    std::vector<std::string> aliases;
    std::optional<std::pair<size_t, size_t>> arrow;
    if (piece.plain) arrow = find_dictionary_arrow(*piece.plain);
    // The left side of an arrow is what was heard and the right side the term: "teh -> the" gives
    // the term "the" with the alias "teh". A bar does not split such a piece.
    if (arrow) {
      aliases.push_back(piece.plain->substr(0, arrow->first));
      term = piece.plain->substr(arrow->first + arrow->second);
    } else {
      // Empty parts go first, so in "| foo" the term is "foo".
      std::erase_if(piece.parts, [](const std::string& p) { return p.empty(); });
      if (piece.parts.empty()) continue;
      term = piece.parts[0];
      aliases.assign(piece.parts.begin() + 1, piece.parts.end());
    }
    auto entry = HotwordEntry::create(term, std::move(aliases), 1, "custom_dictionary");
    // A piece without a usable term is skipped and the rest of the dictionary still loads.
    if (!entry) continue;
    // The index stores the position the entry is about to take. Those positions hold only until
    // the sort, which therefore has to follow the loop. The sort goes by bytes, so "Zed" comes
    // before "apple".
    auto [it, added] = index.try_emplace(unicode::ascii_lower(entry->term), entries.size());
    if (added) {
      entries.push_back(std::move(*entry));
      continue;
    }
    HotwordEntry& e = entries[it->second];
    for (const auto& a : entry->aliases)
      if (!alias_present(e.aliases, a)) e.aliases.push_back(a);
    e.weight = std::max(e.weight, entry->weight);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const HotwordEntry& a, const HotwordEntry& b) { return a.term < b.term; });
  return entries;
}

// One line per entry, the term first and its aliases after bars. Weight and source are not
// written; parsing the text again gives weight 1 and "custom_dictionary".
std::string serialize_custom_hotword_entries(const std::vector<HotwordEntry>& entries) {
  std::string out;
  bool first_line = true;
  for (const auto& e : entries) {
    std::vector<std::string> parts;
    std::string t = unicode::trim(e.term);
    if (!t.empty()) parts.push_back(t);
    for (const auto& a : e.aliases)
      if (!a.empty()) parts.push_back(a);
    std::string line;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i) line += " | ";
      line += quote_dictionary_part(parts[i]);
    }
    if (!first_line) out += '\n';
    out += line;
    first_line = false;
  }
  return out;
}

// Returns 2 for a heard/written pair of columns, 1 for a list that starts with the term, and 0
// when the row is no known header. Case and outer blanks do not matter, so "Heard As", "Write As"
// gives 2.
int detect_csv_header(const std::vector<std::string>& cells) {
  auto norm = [](const std::string& c) { return unicode::to_lower(unicode::trim(c)); };
  if (cells.size() >= 2) {
    std::string a = norm(cells[0]), b = norm(cells[1]);
    const std::pair<const char*, const char*> two[] = {
        {"wrong", "corrected"}, {"heard", "write"}, {"heard as", "write as"}, {"from", "to"}};
    for (const auto& [x, y] : two)
      if (a == x && b == y) return 2;
  }
  if (!cells.empty()) {
    std::string a = norm(cells[0]);
    for (const char* h : {"write as", "term", "word", "hotword", "phrase"})
      if (a == h) return 1;
  }
  return 0;
}

std::expected<HotwordEntry, std::string> hotword_entry_from_csv_row(const std::vector<std::string>& cells,
                                                                    int header_kind) {
  // In a pair the second column is the term and further columns are ignored. The row "teh", "the"
  // gives the term "the" for kind 2, but the term "teh" with the alias "the" for the other kinds.
  if (header_kind == 2) {
    if (cells.size() < 2) return std::unexpected("dictionary row is missing a word");
    return HotwordEntry::create(cells[1], {cells[0]}, 1, "custom_dictionary");
  }
  if (cells.empty()) return std::unexpected("dictionary row is missing a word");
  return HotwordEntry::create(cells[0], std::vector<std::string>(cells.begin() + 1, cells.end()), 1,
                              "custom_dictionary");
}

std::string phonetic_key(std::string_view text) {
  std::string key;
  // Blanks and punctuation add nothing to the key, so "Git Hub" and "github" share one.
  for (char32_t c : unicode::decode(text)) {
    if (hotwords::is_cjk(c)) {
      key += pinyin_of(c);
    } else if (unicode::is_ascii_alnum(c)) {
      key += static_cast<char>(std::tolower(static_cast<int>(c)));
    } else if (unicode::is_alphanumeric(c)) {
      key += unicode::to_lower(unicode::encode(c));
    }
  }
  // The folds run in this order over the joined key, each on the result of the one before. They
  // also work across syllables: "cloud" becomes "clud", and "zhi" followed by "er" becomes "zhir".
  const std::pair<const char*, const char*> folds[] = {{"iong", "iung"}, {"uang", "wang"}, {"iang", "yang"},
                                                       {"ou", "u"},      {"oo", "u"},      {"ee", "i"},
                                                       {"ea", "i"},      {"ie", "i"}};
  for (const auto& [from, to] : folds) replace_all(key, from, to);
  return key;
}

double hotword_source_similarity(const CandidateSpan& candidate, std::string_view target, bool is_alias) {
  std::string t = unicode::trim(target);
  bool same_text = unicode::equals_ignore_ascii_case(candidate.text, t);
  if (is_alias && same_text) return 1.0;
  std::string key = phonetic_key(target);
  // Keys under four bytes are too short for a comparison by sound.
  if (key.size() < 4) return 0.0;
  double score;
  if (candidate.phonetic_key == key) {
    score = 1.0;
  } else {
    std::u32string a = unicode::decode(candidate.phonetic_key), b = unicode::decode(key);
    size_t d = levenshtein(a, b);
    size_t m = std::max(a.size(), b.size());
    score = m == 0 ? 0.0 : 1.0 - static_cast<double>(d) / static_cast<double>(m);
    // One difference in ten characters scores 0.9 and is kept, two score 0.8 and count as nothing.
    // A single difference therefore needs a longer key of at least seven characters.
    if (score < 0.85) score = 0.0;
  }
  // Ideograph spans of one or two characters do not match an ideograph term by sound alone;
  // listing the other spelling as an alias lifts this restriction.
  if (!is_alias && !same_text && hotwords::is_all_cjk(candidate.text) && hotwords::is_all_cjk(t) &&
      unicode::char_count(candidate.text) <= 2)
    return 0.0;
  return score;
}

void push_candidate_span(std::string_view text, size_t start, size_t end, std::set<std::pair<size_t, size_t>>& seen,
                         std::vector<CandidateSpan>& candidates) {
  // The set remembers a span even if it is rejected below, so the same range met again by another
  // route costs no second key.
  if (start >= end || !seen.insert({start, end}).second) return;
  std::string span = unicode::trim(text.substr(start, end - start));
  if (span.empty()) return;
  std::string key = phonetic_key(span);
  if (key.size() < 4) return;
  candidates.push_back(CandidateSpan{std::move(span), std::move(key), start, end});
}

CorrectionApplyResult apply_hotwords_to_text(std::string_view text, const std::vector<HotwordEntry>& entries) {
  CorrectionApplyResult result{std::string(text), {}};
  if (text.empty() || entries.empty()) return result;

  struct Token {
    size_t start, end;
    std::vector<size_t> char_offsets;  // byte offset of each character, for CJK sub-spans
    bool all_cjk;
  };
  std::vector<Token> tokens;
  {
    size_t i = 0;
    std::optional<Token> cur;
    while (i < text.size()) {
      unsigned char b = static_cast<unsigned char>(text[i]);
      // The lead byte gives the character's length. Stray or cut-off bytes count as one, so the
      // scan moves forward and stays inside the text.
      size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
      if (i + len > text.size()) len = 1;
      char32_t c = unicode::decode(text.substr(i, len))[0];
      // Other characters end a token, including letters such as é.
      bool tok = unicode::is_ascii_alnum(c) || hotwords::is_cjk(c);
      if (tok) {
        if (!cur) cur = Token{i, i, {}, true};
        cur->char_offsets.push_back(i);
        cur->all_cjk = cur->all_cjk && hotwords::is_cjk(c);
        cur->end = i + len;
      } else if (cur) {
        tokens.push_back(std::move(*cur));
        cur.reset();
      }
      i += len;
    }
    if (cur) tokens.push_back(std::move(*cur));
  }

  std::set<std::pair<size_t, size_t>> seen;
  std::vector<CandidateSpan> candidates;
  // Takes runs of up to four neighbouring tokens, with whatever stands between them, so a word
  // heard as several can match one term. Three tokens give six spans.
  for (size_t i = 0; i < tokens.size(); ++i)
    for (size_t j = i; j < tokens.size() && j <= i + 3; ++j) push_candidate_span(text, tokens[i].start, tokens[j].end, seen, candidates);
  // Ideographs are written without spaces, so a token may hold several words; runs of two to six
  // characters inside it are tried as well. Three characters give two runs of two and one of
  // three.
  for (const auto& tok : tokens) {
    if (!tok.all_cjk) continue;
    size_t n = tok.char_offsets.size();
    for (size_t s = 0; s < n; ++s)
      for (size_t len = 2; len <= 6 && s + len <= n; ++len) {
        // The last character has no successor whose offset could mark the end, so the token's own
        // end is used.
        size_t end = s + len < n ? tok.char_offsets[s + len] : tok.end;
        push_candidate_span(text, tok.char_offsets[s], end, seen, candidates);
      }
  }

  std::vector<ReplacementMatch> matches;
  for (const auto& cand : candidates) {
    std::optional<ReplacementMatch> best;
    for (const auto& e : entries) {
      // Text already spelled like the term needs no change from this entry. The test is exact, so
      // "github" can still become "GitHub".
      if (e.term == cand.text) continue;
      double score = hotword_source_similarity(cand, e.term, false);
      for (const auto& a : e.aliases) score = std::max(score, hotword_source_similarity(cand, a, true));
      if (score < 0.85) continue;
      // With equal scores the longer term wins, and with equal length the entry listed first.
      if (!best || score > best->score ||
          (score == best->score && unicode::char_count(e.term) > unicode::char_count(best->replacement)))
        best = ReplacementMatch{cand.text, e.term, cand.start, cand.end, score};
    }
    if (best) matches.push_back(std::move(*best));
  }
  // At the same start the better score comes first, then the longer span, so the pass below meets
  // the preferred match before its rivals.
  std::stable_sort(matches.begin(), matches.end(), [](const ReplacementMatch& a, const ReplacementMatch& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.score != b.score) return a.score > b.score;
    return (a.end - a.start) > (b.end - b.start);
  });
  std::vector<const ReplacementMatch*> kept;
  size_t last_end = 0;
  for (const auto& m : matches) {
    // The leftmost match wins even over a better one that overlaps it: after a span from 0 to 7,
    // one from 4 to 11 is dropped, while one starting at 7 is kept.
    if (!kept.empty() && m.start < last_end) continue;
    kept.push_back(&m);
    last_end = m.end;
  }
  if (kept.empty()) return result;
  std::string out;
  size_t pos = 0;
  // Unmatched stretches are copied from the input by their original offsets, so replacements of
  // another length shift nothing. This needs the kept matches in ascending order without overlap.
  for (const auto* m : kept) {
    out.append(text.substr(pos, m->start - pos));
    out += m->replacement;
    pos = m->end;
    result.applied.emplace_back(m->source, m->replacement);
  }
  out.append(text.substr(pos));
  result.text = std::move(out);
  return result;
}

}  // namespace murmex
