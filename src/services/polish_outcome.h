#pragma once
// The outcome of a dictation's polish step and the small rules around it:
// the local time limit, the check that rejects an answer to a dictated
// question, and the short reasons shown for engine errors.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "polish_engine/traits.h"

namespace murmex::services {

class ProcessingEventTarget;

struct PolishProcessingResult {
  std::optional<uint64_t> model_load_ms;
  std::optional<uint64_t> context_create_ms;
  std::optional<uint64_t> prefill_ms;
  std::optional<uint64_t> inference_ms;
  std::optional<uint64_t> time_to_first_token_ms;
  std::optional<uint64_t> generation_ms;
  // What to deliver, polished or raw, without one trailing sentence period.
  std::string text;
  uint64_t polish_ms = 0;
  uint64_t polish_wall_ms = 0;
  uint64_t polish_queue_ms = 0;
  // Absent exactly when the polished text is used.
  std::optional<std::string> failure_reason;
  // The preview already typed `text` into the focused application.
  bool direct_typed = false;

  static PolishProcessingResult skipped(std::string_view text, std::string reason);
  static PolishProcessingResult using_original(std::string_view text, uint64_t polish_wall_ms,
                                               uint64_t polish_queue_ms, std::string reason);
  static PolishProcessingResult from_polish_result(const PolishResult& result, uint64_t polish_wall_ms,
                                                   uint64_t polish_queue_ms, bool direct_typed);
};

// 20 s up to 500 characters, 10 s more per started 800, at most 60 s.
std::chrono::seconds local_polish_timeout(std::string_view text);
uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

bool has_question_mark(std::string_view text);
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles);
// The raw text asks something and the polished text reads as an answer.
bool should_reject_question_answer_polish(std::string_view raw, std::string_view polished);

// Why an answer may be neither typed nor stored (it repeats a configured key,
// or is longer than a polish of `raw` can be); nothing when it may.
std::optional<std::string> unusable_polish_answer(std::string_view raw, std::string_view answer);

// Uses the polished text unless it is unusable or answers a dictated question; after direct
// typing the answer is already in place and is only logged.
PolishProcessingResult accept_polish_result(const ProcessingEventTarget& target, uint64_t task_id,
                                            std::string_view raw, const PolishResult& result,
                                            std::string_view context, uint64_t polish_wall_ms,
                                            uint64_t polish_queue_ms, bool direct_typed);

std::string classify_polish_failure_reason(std::string_view error);
bool is_local_polish_timeout_error(std::string_view error);

}  // namespace murmex::services
