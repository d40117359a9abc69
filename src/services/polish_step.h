#pragma once
// The polish step as the dictation pipeline and the retry call it. Polishing
// with a language model is not part of the program yet, so no template ever
// applies and every call takes the skipped path: the text comes back with
// one trailing sentence period removed.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace murmex {
class AppState;
}

namespace murmex::services {

struct PolishProcessingResult {
  std::string text;
  uint64_t polish_ms = 0;
  uint64_t polish_wall_ms = 0;
  uint64_t polish_queue_ms = 0;
  std::optional<uint64_t> model_load_ms;
  std::optional<uint64_t> context_create_ms;
  std::optional<uint64_t> prefill_ms;
  std::optional<uint64_t> inference_ms;
  std::optional<uint64_t> time_to_first_token_ms;
  std::optional<uint64_t> generation_ms;
  std::optional<std::string> fallback_reason;
  // The polish preview already typed the text into the application.
  bool already_inserted = false;

  static PolishProcessingResult skipped(std::string_view text, std::string reason);
};

// Where the polish step reports progress.
struct ProcessingEventTarget {
  enum class Kind { None, Recording, Retry } kind = Kind::None;
  std::string entry_id;  // retries
  static ProcessingEventTarget recording() { return {Kind::Recording, {}}; }
  static ProcessingEventTarget retry(std::string entry_id) { return {Kind::Retry, std::move(entry_id)}; }
  void emit_polishing(uint64_t task_id) const;
};

boost::asio::awaitable<PolishProcessingResult> maybe_polish_transcription_text(
    std::string text, std::optional<std::string> polish_template_id, ProcessingEventTarget target,
    std::shared_ptr<AppState> state, uint64_t task_id);

}  // namespace murmex::services
