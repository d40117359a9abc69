/*
 * Reports the progress of one polish step through status events and pill tooltips and, for a
 * dictation that allows it, types the streamed answer into the focused application. A set entry id
 * marks the target as a retry, and that alone decides which status event goes out, whether
 * tooltips carry a task id and whether typing is possible. The preview callback and the handle
 * returned with it share one PreviewTyping, whose mutex guards the count, the typed text and the
 * closed flag. Each update is cleaned, checked for configured keys, claimed by character count and
 * only then inserted, outside the lock. The caller finishes with complete() or close(), after
 * which no further piece can be claimed.
 */
#include "services/processing_target.h"

#include "text_processing/postprocess.h"
#include "events/emitters.h"
#include "services/finalize.h"
#include "state/app_state.h"
#include "utils/secrets.h"
#include "utils/unicode.h"

namespace murmex::services {

namespace {

constexpr std::string_view kStreamContext = "recording-polish-stream";

// The characters of `text` after the first `skip`.
std::string chars_after(std::string_view text, size_t skip) {
  // Decoding first makes `skip` count characters, not bytes, so a cut can't fall inside a
  // multi-byte character.
  std::u32string chars = unicode::decode(text);
  if (skip >= chars.size()) return "";
  return unicode::encode(std::u32string_view(chars).substr(skip));
}

// Asked again before each insertion, because a newer dictation or a cancel can arrive while the
// answer is still streaming.
bool may_type_now(AppState& state, uint64_t task_id) {
  return state.is_latest_task(task_id) && !state.is_cancellation_requested(task_id);
}

// Advances the typed count to `visible` under the lock; returns the new piece.
std::optional<std::string> claim_piece(PreviewTyping& typing, std::string_view visible, bool close) {
  std::lock_guard lock(typing.mutex);
  if (typing.closed) return std::nullopt;
  if (close) typing.closed = true;
  const size_t n = unicode::char_count(visible);
  // Only growth is typed: with 5 characters typed and "Hello world" visible, the piece is " world"
  // and the count becomes 11. An update that is no longer than the count yields nothing, so
  // repeats are harmless.
  if (n <= typing.typed_count) return std::nullopt;
  std::string piece = chars_after(visible, typing.typed_count);
  typing.typed_count = n;
  typing.typed_text += piece;
  return piece;
}

// What of the streamed answer may be typed now: nothing once it echoes a
// configured key, and never its last characters that may yet grow into one.
std::string without_key_tail(std::string shown) {
  // Cuts bytes only from the end, so what remains is still a prefix of the answer and the typed
  // count stays valid for it.
  shown.resize(secrets::echo_safe_prefix(shown));
  return shown;
}

// An answer over `max_visible` bytes or one holding a configured key closes typing for the rest of
// the call, not just for this update. A later complete() then adds nothing and returns what was
// typed before.
std::optional<std::string> typeable_now(PreviewTyping& typing, std::string shown, std::size_t max_visible) {
  if (shown.size() > max_visible || secrets::contains_configured(shown)) {
    std::lock_guard lock(typing.mutex);
    typing.closed = true;
    return std::nullopt;
  }
  return without_key_tail(std::move(shown));
}

}  // namespace

std::optional<std::string> sanitize_polish_preview_text(std::string_view text) {
  std::string trimmed = unicode::trim(text);
  if (trimmed.empty()) return std::nullopt;
  // The closing tag is looked for first, so a finished think block doesn't count as open:
  // "<think>a</think> Hi" gives "Hi". The 8 is the length of "</think>".
  if (auto end = trimmed.find("</think>"); end != std::string::npos) {
    std::string after = unicode::trim(std::string_view(trimmed).substr(end + 8));
    if (after.empty()) return std::nullopt;
    return after;
  }
  if (trimmed.find("<think>") != std::string::npos) return std::nullopt;
  return trimmed;
}

std::string PolishPreviewHandle::close() const {
  std::lock_guard lock(typing->mutex);
  typing->closed = true;
  return typing->typed_text;
}

std::string PolishPreviewHandle::complete(std::string_view final_answer) const {
  {
    // The lock is confined to this block because claim_piece and close() take the same
    // non-recursive mutex further down; holding it until then would deadlock.
    std::lock_guard lock(typing->mutex);
    if (typing->typed_count == 0 || typing->closed) {
      typing->closed = true;
      return typing->typed_text;
    }
  }
  std::optional<std::string> piece;
  if (typing_enabled && state && may_type_now(*state, task_id)) {
    auto visible = sanitize_polish_preview_text(final_answer);
    if (visible && !secrets::contains_configured(*visible))
      piece = claim_piece(*typing, strip_trailing_sentence_period(*visible).first, true);
  }
  if (piece) {
    insert_text_with_metrics(*piece, task_id, kStreamContext, std::nullopt);
    direct_typed->store(true, std::memory_order_release);
  }
  // Also closes typing on the paths that claimed nothing, such as a cancelled task or a final
  // answer that holds a key.
  return close();
}

ProcessingEventTarget ProcessingEventTarget::recording(std::shared_ptr<AppState> state) {
  ProcessingEventTarget t;
  t.state_ = std::move(state);
  return t;
}

ProcessingEventTarget ProcessingEventTarget::retry(std::shared_ptr<AppState> state, std::string entry_id) {
  ProcessingEventTarget t;
  t.state_ = std::move(state);
  t.entry_id_ = std::move(entry_id);
  return t;
}

std::optional<uint64_t> ProcessingEventTarget::tooltip_task(uint64_t task_id) const {
  if (is_retry()) return std::nullopt;
  return task_id;
}

void ProcessingEventTarget::emit_polishing(uint64_t task_id) const {
  if (is_retry())
    events::emit_retry_state(*entry_id_, events::RetryStatus::Polishing, task_id);
  else
    events::emit_recording_state(events::RecordingStatus::Polishing, task_id);
}

void ProcessingEventTarget::emit_processing_tooltip(uint64_t task_id, std::string message) const {
  events::emit_pill_tooltip(std::move(message), kPolishTooltipMs, tooltip_task(task_id));
}

void ProcessingEventTarget::emit_polish_error_tooltip(uint64_t task_id, std::optional<std::string_view> reason) const {
  // A reason of blanks only counts as no reason. "timeout" gives "Polish failed: timeout. Using
  // original transcription."
  std::string r = reason ? unicode::trim(*reason) : std::string();
  emit_processing_tooltip(task_id, r.empty() ? std::string("Polish failed. Using original transcription.")
                                             : "Polish failed: " + r + ". Using original transcription.");
}

void ProcessingEventTarget::emit_local_polish_timeout_tooltip(uint64_t task_id) const {
  emit_processing_tooltip(task_id, "Local polish timed out. Using original transcription.");
}

PolishPreviewHandle ProcessingEventTarget::polish_preview_callback(uint64_t task_id, std::size_t max_visible) const {
  PolishPreviewHandle handle;
  handle.state = state_;
  handle.task_id = task_id;
  handle.typing_enabled = !is_retry() && state_ && state_->settings.lock()->polish_stream_direct_typing_enabled;
  const std::optional<uint64_t> tooltip_id = tooltip_task(task_id);
  handle.callback = make_preview_callback(
      [state = state_, typing = handle.typing, direct_typed = handle.direct_typed, enabled = handle.typing_enabled,
       task_id, tooltip_id, max_visible](PolishPreviewUpdate update) {
        // The final update isn't typed here; complete() adds the remainder from the final answer.
        if (enabled && !update.is_final && state && may_type_now(*state, task_id)) {
          auto visible = sanitize_polish_preview_text(update.text);
          auto shown = visible ? typeable_now(*typing, strip_trailing_sentence_period(*visible).first, max_visible)
                               : std::nullopt;
          if (shown) {
            if (auto piece = claim_piece(*typing, *shown, false)) {
              insert_text_with_metrics(*piece, task_id, kStreamContext, std::nullopt);
              direct_typed->store(true, std::memory_order_release);
            }
          }
        }
        const std::string trimmed = unicode::trim(update.text);
        if (trimmed.empty()) return;
        std::string message;
        // The tooltip runs its own key check, since it is also shown when typing is disabled or
        // already closed.
        if (auto visible = sanitize_polish_preview_text(update.text); visible && secrets::contains_configured(*visible)) {
          message = "Polishing...";
        } else if (visible) {
          std::u32string chars = unicode::decode(without_key_tail(strip_trailing_sentence_period(*visible).first));
          // Cuts by characters: an answer of 300 shows its first 220 followed by "...". If holding
          // back a possible key start leaves nothing, the neutral message is shown instead.
          const bool longer = chars.size() > kPreviewTooltipChars;
          if (longer) chars.resize(kPreviewTooltipChars);
          message = chars.empty() ? std::string("Polishing...") : unicode::encode(chars) + (longer ? "..." : "");
        } else if (trimmed.find("<think>") != std::string::npos) {
          message = "Polishing...";
        } else {
          // Reached when the text ends in "</think>" without any opening tag: there is nothing to
          // show yet, so the current tooltip stays.
          return;
        }
        events::emit_pill_tooltip(std::move(message), kPreviewTooltipMs, tooltip_id);
      });
  return handle;
}

}  // namespace murmex::services
