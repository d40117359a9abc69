/*
 * Brings a dictation to its end: history, audio cleanup, text insertion and the events that report
 * the outcome. The finalize functions do the history and file work and return a FinalizeResult;
 * apply_finalize_result then acts on its kind. A failure shows an error state first and returns to
 * idle after a delay, unless another task has taken over by then. Events carry the task id, which
 * ties them to their dictation.
 */
#include "services/finalize.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>

#include "events/emitters.h"
#include "logging/log.h"
#include "history/recording_files.h"
#include "history/saving.h"
#include "services/pipeline.h"
#include "state/app_state.h"
#include "text_injector/injector.h"
#include "text_processing/insertion_text.h"
#include "utils/paths.h"
#include "utils/runtime.h"

namespace murmex::services {

namespace asio = boost::asio;

namespace {

// Suspends the coroutine without blocking its thread; a cancelled wait surfaces as an exception at
// the co_await.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> observe_if_enabled(AppState& state, const std::string& text) {
  // What lock() returns is a temporary that ends with the condition, so it is not held while the
  // edit is observed.
  if (state.settings.lock()->correction_memory_enabled) observe_post_delivery_edit(text);
  co_return;
}

}  // namespace

FinalizeResult finalize_successful_transcription_with_delivery(AppState& state, const DictationRecord& record,
                                                               std::string recognised_text, std::string final_text,
                                                               uint64_t polish_ms, bool already_typed,
                                                               std::optional<std::string> not_polished) {
  // Zero stands for "not polished": history then gets no duration and a false flag, while 850
  // gives 850 and true.
  std::optional<uint64_t> polish = polish_ms > 0 ? std::optional<uint64_t>(polish_ms) : std::nullopt;
  // final_text is passed without a move because the result still needs it; recognised_text has no
  // later use here.
  const bool saved = save_to_history(state, record, std::move(recognised_text), final_text, std::nullopt, polish,
                                     polish_ms > 0, std::move(not_polished));
  cleanup_audio_file(record.audio_path);
  // The kind decides whether the text is inserted later, so text already typed must not come back
  // as Deliver or it would appear twice.
  auto result = already_typed ? FinalizeResult::already_inserted(std::move(final_text))
                              : FinalizeResult::deliver(std::move(final_text));
  // A failed save does not hold back the text; the user gets it together with a notice.
  if (!saved) result.notice = std::string(kHistoryNotSavedTooltip);
  return result;
}

// Records the attempt as failed, and the Nothing result later leads only to an idle event.
FinalizeResult finalize_empty_transcription(AppState& state, const DictationRecord& record) {
  save_failed_history(state, record, "Empty transcription result");
  return FinalizeResult::nothing();
}

// Unlike an empty transcription, a silent recording leaves no history entry; just its audio file
// is removed.
FinalizeResult finalize_silent_recording(const std::optional<std::string>& wav_path) {
  cleanup_audio_file(wav_path);
  return FinalizeResult::nothing();
}

void cleanup_audio_file(const std::optional<std::string>& wav_path) {
  if (!wav_path) return;
  // Recordings are only ever deleted inside the recordings folder.
  auto outcome = history::remove_recording_file(*wav_path, AppPaths::recordings_dir());
  // A file that is already gone is the wanted end state, so it gives no warning.
  if (!outcome.removed() && outcome.kind != history::RemoveOutcome::Kind::Missing)
    log::warn("audio_cleanup_failed", {{"error", outcome.error}, {"path", log::dbg(*wav_path)}});
}

// The text is announced before the idle state.
void emit_recording_complete(uint64_t task_id, std::string_view text) {
  events::emit_transcription_complete(text, task_id);
  events::emit_recording_state(events::RecordingStatus::Idle, task_id);
}

// Blocks until the insertion is over, so call it from a thread that may wait. The logged length is
// that of the text as passed in, before make_insertion_safe.
uint64_t insert_text_with_metrics(std::string_view text, uint64_t task_id, std::string_view context,
                                  const std::optional<std::string>& entry_id) {
  const auto start = std::chrono::steady_clock::now();
  if (text_injector::insert_text(make_insertion_safe(text)) == text_injector::InsertOutcome::FocusChanged)
    events::emit_pill_tooltip(text_injector::kFocusChangedNotice, 4000, task_id);
  const auto ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  log::info("text_injection_completed", {{"task_id", task_id},
                                         {"context", context},
                                         {"entry_id", entry_id.value_or("")},
                                         {"text_len", text.size()},
                                         {"injection_ms", ms}});
  return ms;
}

// Holding the state by shared pointer keeps it alive across the suspensions below.
asio::awaitable<void> apply_finalize_result(std::shared_ptr<AppState> state, uint64_t task_id, FinalizeResult result) {
  switch (result.kind) {
    case FinalizeResult::Kind::Deliver: {
      // Completion and idle are reported before the insertion starts, so the interface does not
      // wait for the typing.
      emit_recording_complete(task_id, result.text);
      co_await sleep_for(pipeline_timings().insert_delay);
      // The insertion blocks (typing pauses, clipboard round trips): keep it
      // off the runtime's worker threads.
      // A named callable: g++ 12 mishandles temporaries inside co_await.
      std::string text = result.text;
      // The job owns its copy of the text; result.text is still needed after the insertion.
      auto work = [text, task_id] { insert_text_with_metrics(text, task_id, "recording", std::nullopt); };
      co_await rt::spawn_blocking(std::move(work));
      if (!result.notice.empty()) events::emit_pill_tooltip(std::move(result.notice), kFailureTooltipMs, task_id);
      co_await observe_if_enabled(*state, result.text);
      break;
    }
    case FinalizeResult::Kind::AlreadyInserted:
      emit_recording_complete(task_id, result.text);
      // The text reached its target while it was streamed, so only events and the edit observation
      // remain.
      log::info("text_injection_skipped-direct_stream_already_inserted",
                {{"task_id", task_id}, {"text_len", result.text.size()}});
      if (!result.notice.empty()) events::emit_pill_tooltip(std::move(result.notice), kFailureTooltipMs, task_id);
      co_await observe_if_enabled(*state, result.text);
      break;
    case FinalizeResult::Kind::Nothing:
      events::emit_recording_state(events::RecordingStatus::Idle, task_id);
      break;
    case FinalizeResult::Kind::Failed:
      co_await emit_recording_error_then_idle(state, task_id, std::move(result.failure));
      break;
  }
}

void emit_failure_notice(const FailureNotice& why, uint64_t task_id) {
  events::emit_pill_tooltip(why.message, why.reason, kFailureTooltipMs, task_id);
}

asio::awaitable<void> emit_recording_error_then_idle(std::shared_ptr<AppState> state, uint64_t task_id,
                                                     FailureNotice why) {
  events::emit_recording_state(events::RecordingStatus::Error, task_id);
  emit_failure_notice(why, task_id);
  co_await sleep_for(pipeline_timings().error_idle_delay);
  // Read after the wait, because a new task may have begun meanwhile. If task 7 failed and the
  // counter is now 8, the idle event for 7 is skipped, as it would hide the state of task 8.
  const uint64_t current = state->task_counter.load(std::memory_order_acquire);
  const bool recording = state->is_recording.load(std::memory_order_acquire);
  const bool transcribing = state->is_transcribing.load(std::memory_order_acquire);
  if (!transcribing && current == task_id && !recording) {
    events::emit_recording_state(events::RecordingStatus::Idle, task_id);
  } else {
    log::info("error_recovery_idle_skipped_for_stale_task", {{"task_id", task_id},
                                                             {"current_task_id", current},
                                                             {"is_recording", recording},
                                                             {"is_transcribing", transcribing}});
  }
}

// Removes the kept audio, if there is one, before the task is marked as over; the cancellation
// mark goes last.
void discard_canceled_result(AppState& state, uint64_t task_id, const std::optional<std::string>& saved_audio) {
  log::info("recording_canceled_discarding_result", {{"task_id", task_id}});
  if (saved_audio) remove_kept_recording(state, *saved_audio, "canceled_audio_cleanup_failed");
  // Pairs with the acquire load in emit_recording_error_then_idle.
  state.is_transcribing.store(false, std::memory_order_release);
  state.finish_session(task_id);
  state.clear_cancellation(task_id);
}

}  // namespace murmex::services
