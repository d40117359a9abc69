/*
 * Turns the end of a polish attempt into the text to deliver, its timings and, when the raw text
 * is used instead, a short reason. An answer is first checked for being usable, then for answering
 * a dictated question, and the verdict picks the builder of the result. Other functions compute
 * the local time limit and reduce engine errors to the reasons shown to the user. Nothing here
 * keeps state between calls.
 */
#include "services/polish_outcome.h"

#include <algorithm>

#include "text_processing/postprocess.h"
#include "logging/log.h"
#include "services/processing_target.h"
#include "utils/http_status.h"
#include "utils/secrets.h"
#include "utils/unicode.h"

namespace murmex::services {

namespace {

std::string deliverable(std::string_view text) { return strip_trailing_sentence_period(text).first; }

}  // namespace

// The durations stay 0, which marks the text as not polished; using_original builds on this and
// adds the wall and queue times.
PolishProcessingResult PolishProcessingResult::skipped(std::string_view text, std::string reason) {
  PolishProcessingResult r;
  r.text = deliverable(text);
  r.failure_reason = std::move(reason);
  return r;
}

PolishProcessingResult PolishProcessingResult::using_original(std::string_view text, uint64_t polish_wall_ms,
                                                              uint64_t polish_queue_ms, std::string reason) {
  PolishProcessingResult r = skipped(text, std::move(reason));
  r.polish_wall_ms = polish_wall_ms;
  r.polish_queue_ms = polish_queue_ms;
  return r;
}

PolishProcessingResult PolishProcessingResult::from_polish_result(const PolishResult& result,
                                                                  uint64_t polish_wall_ms, uint64_t polish_queue_ms,
                                                                  bool direct_typed) {
  PolishProcessingResult r;
  r.model_load_ms = result.timings.model_load_ms;
  r.context_create_ms = result.timings.context_create_ms;
  r.prefill_ms = result.timings.prefill_ms;
  r.inference_ms = result.timings.inference_ms;
  r.time_to_first_token_ms = result.time_to_first_token_ms;
  r.generation_ms = result.generation_ms;
  r.text = deliverable(result.text);
  // A polish that answered counts as applied even when it took under a
  // millisecond (a zero duration reads as "not polished" further on).
  r.polish_ms = std::max<uint64_t>(result.duration_ms, 1);
  r.polish_wall_ms = polish_wall_ms;
  r.polish_queue_ms = polish_queue_ms;
  r.direct_typed = direct_typed;
  return r;
}

std::chrono::seconds local_polish_timeout(std::string_view text) {
  const size_t n = unicode::char_count(text);
  const size_t extra = n > 500 ? n - 500 : 0;
  // Rounds up to started steps: 501 characters leave an extra of 1, one step and 30 s; 1301 leave
  // 801, two steps and 40 s. From 2901 characters on, four steps reach the cap of 60 s.
  const size_t steps = (extra + 799) / 800;
  return std::chrono::seconds(std::min<size_t>(20 + 10 * steps, 60));
}

uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  // A start later than now gives a negative span, which the unsigned cast would turn into a huge
  // number; it counts as 0.
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool has_question_mark(std::string_view text) {
  return text.find('?') != std::string_view::npos || text.find("\xEF\xBC\x9F") != std::string_view::npos;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

bool should_reject_question_answer_polish(std::string_view raw, std::string_view polished) {
  const std::string raw_lower = unicode::to_lower(raw);
  // Matching is by substring, so "show" counts through "how". A hit here rejects nothing by
  // itself, since the answer must match below as well.
  const bool question =
      has_question_mark(raw) ||
      contains_any(raw_lower, {"吗", "是不是", "是否", "哪些", "哪个", "哪里", "哪儿", "为什么", "怎么", "如何", "有没有",
                               "能不能", "可不可以", "what", "why", "how", "should", "could", "would"});
  if (!question || has_question_mark(polished)) return false;

  // Decoded to code points so that the loop can compare full-width punctuation as single
  // characters. A leading space or comma would otherwise hide the opener from starts_with.
  std::u32string chars = unicode::decode(polished);
  size_t start = 0;
  while (start < chars.size() && (unicode::is_whitespace(chars[start]) || chars[start] == U',' ||
                                  chars[start] == U'.' || chars[start] == U'。' || chars[start] == U'，'))
    ++start;
  const std::string answer = unicode::to_lower(unicode::encode(std::u32string_view(chars).substr(start)));
  for (std::string_view opener : {"我觉得", "我认为", "是的", "不是", "可以", "不可以", "不能", "还不", "还没", "需要", "不需要"})
    if (answer.starts_with(opener)) return true;
  return contains_any(answer, {"不够完整", "还没到", "还不是", "不是所有", "not ready", "is ready", "is not ready",
                               "i think", "i believe"});
}

// The key test runs first, so an overlong answer that also holds a key is reported for the key.
// The length is compared in bytes, not characters.
std::optional<std::string> unusable_polish_answer(std::string_view raw, std::string_view answer) {
  if (secrets::contains_configured(answer)) return "answer repeated a configured API key";
  if (answer.size() > max_polish_answer_bytes(raw)) return "answer was too long";
  return std::nullopt;
}

// An unusable answer gives the raw text and a reason whether or not anything was typed. An
// answered question gives the raw text only while nothing was typed; afterwards, returning raw
// would describe text that does not stand in the application.
PolishProcessingResult accept_polish_result(const ProcessingEventTarget& target, uint64_t task_id,
                                            std::string_view raw, const PolishResult& result,
                                            std::string_view context, uint64_t polish_wall_ms,
                                            uint64_t polish_queue_ms, bool direct_typed) {
  // Never typed or stored: an answer that repeats a configured key (an
  // endpoint or the window's text can steer it) or is longer than any polish
  // of this text could be. After direct typing only what was typed stays.
  if (auto why = unusable_polish_answer(raw, result.text)) {
    target.emit_polish_error_tooltip(task_id, *why);
    log::warn("polish_answer_refused-using_raw", {{"task_id", task_id},
                                                  {"context", context},
                                                  {"reason", *why},
                                                  {"input_chars", raw.size()},
                                                  {"output_chars", result.text.size()}});
    PolishProcessingResult r = PolishProcessingResult::using_original(raw, polish_wall_ms, polish_queue_ms, *why);
    // using_original leaves this flag false, so it is carried over here. The result still holds
    // the raw text; keep_typed in the polish step replaces it with what was typed, if anything.
    r.direct_typed = direct_typed;
    return r;
  }
  const bool reject = should_reject_question_answer_polish(raw, result.text);
  if (direct_typed) {
    if (reject)
      log::warn("polish_policy_rejection_skipped-direct_stream_inserted", {{"task_id", task_id},
                                                                           {"context", context},
                                                                           {"input_chars", raw.size()},
                                                                           {"output_chars", result.text.size()}});
    return PolishProcessingResult::from_polish_result(result, polish_wall_ms, polish_queue_ms, true);
  }
  if (reject) {
    target.emit_processing_tooltip(task_id, "Polish result was rejected. Using original transcription.");
    log::warn("polish_rejected_answered_question-using_raw", {{"task_id", task_id},
                                                              {"context", context},
                                                              {"input_chars", raw.size()},
                                                              {"output_chars", result.text.size()}});
    return PolishProcessingResult::using_original(raw, polish_wall_ms, polish_queue_ms,
                                                  "polish answered dictated question");
  }
  return PolishProcessingResult::from_polish_result(result, polish_wall_ms, polish_queue_ms, false);
}

bool is_local_polish_timeout_error(std::string_view error) {
  return unicode::to_lower(error).find("local polish timed out") != std::string::npos;
}

// The first matching test wins, so the order of the tests is part of the result. Needles must be
// lower case, because they are compared with the lowered error.
std::string classify_polish_failure_reason(std::string_view error) {
  const std::string e = unicode::to_lower(error);
  if (contains_any(e, {"incomplete"})) return "model download looks incomplete";
  if (contains_any(e, {"too large", "larger than"})) return "answer was too long";
  // Must come before the general timeout test below, whose "timed out" also matches this message
  // and would blame the cloud.
  if (is_local_polish_timeout_error(e)) return "local polish timed out";
  if (contains_any(e, {"not downloaded", "not found"})) return "model file is missing";
  if (contains_any(e, {"model load", "context", "null reference", "out of memory", "memory"}))
    return "model could not be loaded, likely low memory";
  if (contains_any(e, {"backend init"})) return "polish runtime failed to start";
  if (contains_any(e, {"tokenize", "tokenization"})) return "input could not be tokenized";
  if (contains_any(e, {"decode", "inference"})) return "model inference failed";
  // "panic" also matches the "polish task panicked: " prefix that call_with_limit puts before an
  // exception's text. If that text holds an earlier needle, such as "out of memory", the earlier
  // reason is returned.
  if (contains_any(e, {"task join", "panic"})) return "polish worker crashed";
  if (contains_any(e, {"local polish server unavailable"})) return "local polish server unavailable";
  // Statuses only where they stand as one, not inside a port or an address.
  if (mentions_http_status(e, "401") || contains_any(e, {"unauthorized", "api key"}))
    return "cloud polish authentication failed";
  if (mentions_http_status(e, "429") || contains_any(e, {"rate limit"})) return "cloud polish was rate limited";
  // Stands before the network test, so "connection timed out" is reported as a timeout and not as
  // a network failure.
  if (contains_any(e, {"timeout", "timed out"})) return "cloud polish timed out";
  if (contains_any(e, {"network", "connection", "dns", "resolve"})) return "cloud polish network failed";
  return "unexpected polish error";
}

}  // namespace murmex::services
