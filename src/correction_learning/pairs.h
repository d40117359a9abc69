/*
 * Declares the path from two versions of a text to one learnable pair, with the character and term
 * tests it is built from. The u32string_view functions take decoded text, so their sizes and
 * indexes count code points.
 */
#pragma once
// Word-level correction pairs learned from an edit of a dictated text.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace murmex {

struct CorrectionPair {
  std::string wrong;
  std::string corrected;
  CorrectionPair() = default;
  CorrectionPair(std::string w, std::string c) : wrong(std::move(w)), corrected(std::move(c)) {}
  bool operator==(const CorrectionPair&) const = default;
};

// Yields nothing for equal texts, for a pure insertion or deletion, or when normalize_pair refuses
// the terms.
std::optional<CorrectionPair> extract_correction_pair(std::string_view old_text, std::string_view new_text);
bool is_word_level_correction_pair(std::string_view wrong, std::string_view corrected);
std::string normalize_text_snapshot(std::string_view text);
std::string normalize_term(std::string_view term);
std::optional<std::pair<std::string, std::string>> normalize_pair(std::string_view wrong, std::string_view corrected);

bool has_word_like_char(std::u32string_view text);
bool is_single_cjk_term(std::u32string_view text);
bool contains_sentence_boundary_punctuation(std::u32string_view text);
// The range excludes end; the characters touching it on either side count too.
bool has_ascii_word_change_or_context(std::u32string_view chars, size_t start, size_t end);
bool is_ascii_word_char(char32_t c);
bool is_cjk(char32_t c);  // ideographs, kana and Hangul syllables

bool is_pure_digits(std::string_view text);
bool is_pure_number_words(std::string_view text);

}  // namespace murmex
