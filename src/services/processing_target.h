#pragma once
// Where the progress of one polish step goes: a dictation (its status event,
// pill tooltips with its task id, and the streamed preview may be typed into
// the focused application) or the retry of a history entry (retry status,
// tooltips without task id, never typed).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "polish_engine/traits.h"

namespace murmex {
class AppState;
}

namespace murmex::services {

inline constexpr uint64_t kPolishTooltipMs = 4000;
inline constexpr uint64_t kPreviewTooltipMs = 1600;
inline constexpr size_t kPreviewTooltipChars = 220;

// What the preview typed into the focused application during one call.
struct PreviewTyping {
  std::mutex mutex;
  size_t typed_count = 0;  // characters
  std::string typed_text;  // exactly what was typed, in order
  bool closed = false;     // the step is done with the engine: type nothing more
};

struct PolishPreviewHandle {
  PolishPreviewCallback callback;
  std::shared_ptr<std::atomic<bool>> direct_typed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<PreviewTyping> typing = std::make_shared<PreviewTyping>();

  // Stops all further typing and returns what was typed (empty: nothing).
  std::string close() const;
  // Types what the final answer has beyond what the preview typed (no
  // trailing sentence period), then stops typing; returns everything typed.
  // Types nothing when the preview typed nothing or may not type now.
  std::string complete(std::string_view final_answer) const;

  // Set by ProcessingEventTarget: whether and for which dictation it may type.
  std::shared_ptr<AppState> state;
  uint64_t task_id = 0;
  bool typing_enabled = false;
};

class ProcessingEventTarget {
 public:
  static ProcessingEventTarget recording(std::shared_ptr<AppState> state);
  static ProcessingEventTarget retry(std::shared_ptr<AppState> state, std::string entry_id);

  bool is_retry() const { return entry_id_.has_value(); }
  const std::shared_ptr<AppState>& state() const { return state_; }

  // "polishing" as the recording state or the retry state.
  void emit_polishing(uint64_t task_id) const;
  // The pill tooltip for 4000 ms.
  void emit_processing_tooltip(uint64_t task_id, std::string message) const;
  // "Polish failed: {reason}. Using original transcription." (no reason: "Polish failed. …").
  void emit_polish_error_tooltip(uint64_t task_id, std::optional<std::string_view> reason) const;
  void emit_local_polish_timeout_tooltip(uint64_t task_id) const;
  // The preview types nothing past `max_visible` bytes of answer (longer is
  // no polish of the dictated text) and nothing that may be a configured key.
  PolishPreviewHandle polish_preview_callback(uint64_t task_id,
                                              std::size_t max_visible = std::numeric_limits<std::size_t>::max()) const;

 private:
  std::optional<uint64_t> tooltip_task(uint64_t task_id) const;
  std::shared_ptr<AppState> state_;
  std::optional<std::string> entry_id_;
};

// The part of a model's answer that may be shown or typed: trimmed, after the
// first "</think>"; nothing while a think block is open or nothing remains.
std::optional<std::string> sanitize_polish_preview_text(std::string_view text);

}  // namespace murmex::services
