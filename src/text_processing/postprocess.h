#pragma once
// The deterministic cleaning pass between recognition and polishing.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace murmex {

class CorrectionStore;

struct PostSttResult {
  std::string text;
  uint64_t postprocess_ms = 0;
  uint64_t normalization_applied = 0;
  uint64_t corrections_applied = 0;
  uint64_t hotwords_applied = 0;
  uint64_t glossary_applied = 0;
  uint64_t fillers_removed = 0;
  bool itn_applied = false;
};

PostSttResult apply_post_stt_processing(std::string_view text, bool correction_memory_enabled, bool filler_removal,
                                        bool text_normalization, std::string_view user_glossary,
                                        std::string_view custom_dictionary, uint64_t task_id,
                                        std::string_view context);
// Same, reading learned corrections from the given store (tests, tools).
PostSttResult apply_post_stt_processing(CorrectionStore& store, std::string_view text, bool correction_memory_enabled,
                                        bool filler_removal, bool text_normalization, std::string_view user_glossary,
                                        std::string_view custom_dictionary, uint64_t task_id,
                                        std::string_view context);

std::pair<std::string, bool> normalize_transcript_text(std::string_view text);
std::pair<std::string, bool> strip_trailing_sentence_period(std::string_view text);
bool is_sentence_period(char32_t c);
bool is_no_space_before_punctuation(char32_t c);
bool is_no_space_after_char(char32_t c);

// Filler words removed and their count.
std::pair<std::string, uint64_t> remove_filler_words(std::string_view text);
// The inverse-normalisation stage with lone number words protected.
std::pair<std::string, bool> apply_inverse_normalization_stage(std::string_view text);

}  // namespace murmex
