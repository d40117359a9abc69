#pragma once
// Custom-dictionary hotwords: terms with aliases, matched phonetically in a
// transcript and put in with their fixed spelling.
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "correction_learning/pairs.h"

namespace murmex {

struct CorrectionApplyResult {
  std::string text;
  std::vector<CorrectionPair> applied;
};

struct HotwordEntry {
  std::string term;
  std::vector<std::string> aliases;
  std::string source;
  uint32_t weight = 1;

  static std::expected<HotwordEntry, std::string> create(std::string_view term, std::vector<std::string> aliases,
                                                         uint32_t weight, std::string_view source);
};

struct CandidateSpan {
  std::string text;
  std::string phonetic_key;
  size_t start = 0;
  size_t end = 0;
};

struct ReplacementMatch {
  std::string source;
  std::string replacement;
  size_t start = 0;
  size_t end = 0;
  double score = 0;
};

// Longest term or alias, in characters: a phrase, not a paragraph.
inline constexpr size_t kMaxDictionaryTextChars = 100;
// Why a term or alias (trimmed) cannot be in the dictionary: a control
// character or more than kMaxDictionaryTextChars characters. Nothing when fine.
// Checked on what is added or imported; entries already stored are only
// refused for control characters, so a longer one is never lost on loading.
std::optional<std::string> dictionary_text_problem(std::u32string_view text);
std::expected<std::string, std::string> normalize_hotword_term(std::string_view term);
std::vector<std::string> normalize_aliases(std::string_view term, const std::vector<std::string>& aliases);
std::vector<HotwordEntry> parse_custom_hotword_entries(std::string_view text);
std::string serialize_custom_hotword_entries(const std::vector<HotwordEntry>& entries);
bool upsert_hotword_entry(std::vector<HotwordEntry>& entries, const HotwordEntry& entry);
int detect_csv_header(const std::vector<std::string>& cells);
std::expected<HotwordEntry, std::string> hotword_entry_from_csv_row(const std::vector<std::string>& cells,
                                                                    int header_kind);
CorrectionApplyResult apply_hotwords_to_text(std::string_view text, const std::vector<HotwordEntry>& entries);
double hotword_source_similarity(const CandidateSpan& candidate, std::string_view target, bool is_alias);
void push_candidate_span(std::string_view text, size_t start, size_t end, std::set<std::pair<size_t, size_t>>& seen,
                         std::vector<CandidateSpan>& candidates);
std::string phonetic_key(std::string_view text);

namespace hotwords {
bool is_cjk(char32_t c);  // ideographs only
bool is_all_cjk(std::string_view text);
}  // namespace hotwords

// Splits at line feeds, carriage returns, commas and semicolons (ASCII and
// full-width); trimmed, empty pieces dropped.
std::vector<std::string> split_dictionary_pieces(std::string_view text);
// The first of "->", "=>", "→" that occurs: its byte position and length.
std::optional<std::pair<size_t, size_t>> find_dictionary_arrow(std::string_view piece);

}  // namespace murmex
