/*
 * Declares the record that holds text recognized from a window or a monitor, and the free
 * functions that normalize, shorten and sift such text for terms. A static factory builds the
 * bundle and may return nothing, so callers check the result before using it. The hint and the
 * polishing context are then derived from the bundle by const methods that can also come back
 * empty, so holding a bundle does not guarantee either text.
 */
#pragma once
// What was read from the user's screen for one recording, turned into a
// recognition hint and a context block for polishing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmex {

// Characters of the recognized text a bundle keeps as its visible text.
inline constexpr size_t kVisibleTextLimit = 800;

enum class WindowContextSource { FocusedWindow, PrimaryMonitor };
std::string_view to_string(WindowContextSource s);

struct OcrConfidenceSummary {
  size_t observation_count = 0;
  // Kept apart from average, so a missing provider figure stays distinct from a reported 0.
  std::optional<double> provider_raw_confidence;
  double average = 0;
  double scale = 1.0;

  static std::optional<OcrConfidenceSummary> create(size_t observation_count, std::optional<double> provider,
                                                    double average, double scale);
  static std::optional<OcrConfidenceSummary> from_single_score(double score);
};

struct WindowContextBundle {
  WindowContextSource source = WindowContextSource::FocusedWindow;
  std::optional<std::string> window_title;
  std::string visible_text;
  std::string raw_text;
  int64_t captured_at_ms = 0;
  uint32_t image_width = 0;
  uint32_t image_height = 0;
  // Empty means no confidence is attached, which differs from a summary whose average is 0.
  std::optional<OcrConfidenceSummary> confidence;

  static std::optional<WindowContextBundle> from_ocr_result_with_confidence(
      std::string_view text, WindowContextSource source, std::optional<std::string> title, uint32_t width,
      uint32_t height, std::optional<OcrConfidenceSummary> confidence);

  int context_detail() const;
  std::optional<std::string> to_stt_prompt_hint() const;
  std::optional<std::string> to_polish_context() const;
};

std::string normalize_ocr_text(std::string_view text, size_t limit);
std::string normalize_spaces(std::string_view text);
std::string truncate_chars(std::string_view text, size_t limit);
std::optional<std::string> clean_optional_text(const std::optional<std::string>& text);

std::vector<std::string> extract_terms(std::string_view text, size_t limit);
std::vector<std::string> extract_frequent_keywords(std::string_view text, size_t limit);

// Takes a whole code point. UTF-8 text has to be decoded first, because one byte of a multi-byte
// character would be tested as a different character.
bool is_context_separator(char32_t c);
std::string clean_context_token(std::string_view token);
std::string normalize_candidate_term(std::string_view token);
bool is_allowed_term_char(char32_t c);
bool has_repeated_term_punctuation(std::string_view s);
bool looks_like_numeric_token(std::string_view s);
bool looks_like_machine_id(std::string_view s);
bool looks_like_file_or_domain(std::string_view s);
bool looks_like_ocr_noise(std::string_view s);
bool is_common_context_word(std::string_view s);
bool has_mixed_case(std::string_view s);
std::vector<std::string> camel_segments(std::string_view s);

}  // namespace murmex
