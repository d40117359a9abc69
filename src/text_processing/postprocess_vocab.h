/*
 * Declares the word tests and the segment type used by the number stage, and the builders that
 * read the user's word lists.
 */
#pragma once
// Number words, glossary mappings and the vocabulary list for prompts.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "correction_learning/store.h"

namespace murmex {

// Plain words may be shielded from conversion when they stand alone; Scale words are not.
enum class NumberWordKind { None, Plain, Scale };

// Holds the exact text, so joined segments rebuild the sentence.
struct Seg {
  bool is_word = false;
  std::string text;
};

NumberWordKind number_word(std::string_view word);  // ASCII lower-cased comparison
bool sep_joins_run(std::string_view separator);
Seg seg_of(std::string_view text, bool is_word);
bool is_unit_word(std::string_view word);
bool is_itn_trigger_word(std::string_view word);

std::vector<CorrectionMapping> parse_glossary_correction_mappings(std::string_view glossary);
std::optional<std::string> build_vocabulary_prompt_section(std::string_view custom_dictionary,
                                                           std::string_view user_glossary);

}  // namespace murmex
