#pragma once
// Every event the backend sends, with its payload. Callers use these instead of
// events::emit so names, key order and failed-emit handling stay in one place.
//
// Payload records are written with their keys in declared order; payloads built
// on the spot (download progress, shortcut events) list their keys sorted.
// Unless a function returns the emit result, a failed emit is dropped (or
// logged where noted) and never reaches the caller.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace murmex {
struct AppSettings;
}

namespace murmex::events {

using Json = nlohmann::ordered_json;

enum class RecordingStatus { Recording, Transcribing, Polishing, Idle, Error };
enum class RetryStatus { Transcribing, Polishing, Completed, Error };

std::string_view to_text(RecordingStatus status);
std::string_view to_text(RetryStatus status);

// ---- Payload records ----------------------------------------------------------

struct RecordingStateEvent {
  std::string status;
  uint64_t task_id = 0;
  Json to_json() const;
};

struct PillTooltipEvent {
  std::string message;
  uint64_t duration_ms = 0;
  std::optional<uint64_t> task_id;
  // A failure the page words itself, in the user's language ("cloud_timeout",
  // "cloud_connect_timeout", "cloud_unauthorized", "cloud_forbidden",
  // "cloud_dropped", "no_model", "no_audio"); sent only when set.
  std::string reason;
  Json to_json() const;
};

struct RetryStateEvent {
  std::string entry_id;
  std::string status;
  uint64_t task_id = 0;
  Json to_json() const;
};

struct TranscriptionCompleteEvent {
  std::string text;
  uint64_t task_id = 0;
  Json to_json() const;
};

struct RetryCompleteEvent {
  std::string entry_id;
  std::string text;
  uint64_t task_id = 0;
  Json to_json() const;
};

struct TranscriptionPartialEvent {
  std::string text;
  bool is_definite = false;
  uint64_t task_id = 0;
  Json to_json() const;
};

struct RetryErrorEvent {
  std::string entry_id;
  std::string error;
  uint64_t task_id = 0;
  Json to_json() const;
};

struct ModelLoadedEvent {
  std::string model;
  Json to_json() const;
};

struct ModelResolvedEvent {
  std::string requested;
  std::string resolved;
  Json to_json() const;
};

RecordingStateEvent recording_state_event(RecordingStatus status, uint64_t task_id);
RetryStateEvent retry_state_event(std::string_view entry_id, RetryStatus status, uint64_t task_id);

// ---- Dictation pipeline, retry, polishing -------------------------------------

// "recording-state-changed"
void emit_recording_state(RecordingStatus status, uint64_t task_id);
// "pill-tooltip"; task_id null when absent.
void emit_pill_tooltip(std::string_view message, uint64_t duration_ms, std::optional<uint64_t> task_id);
void emit_pill_tooltip(std::string&& message, uint64_t duration_ms, std::optional<uint64_t> task_id);
// Same, with the failure's reason code.
void emit_pill_tooltip(std::string message, std::string reason, uint64_t duration_ms, std::optional<uint64_t> task_id);
// "retry-state-changed", "retry-complete", "retry-error"
void emit_retry_state(std::string_view entry_id, RetryStatus status, uint64_t task_id);
void emit_retry_complete(std::string_view entry_id, uint64_t task_id, std::string_view text);
void emit_retry_error(std::string_view entry_id, uint64_t task_id, std::string_view error);
// "recording-live" {"task_id"}
void emit_recording_live(uint64_t task_id);
// "audio-level" (0-100) and "audio-activity"
void emit_audio_level(uint32_t level);
void emit_audio_activity(bool active);
// "transcription-partial", "transcription-complete", "model-resolved"
void emit_transcription_partial(std::string_view text, bool is_definite, uint64_t task_id);
void emit_transcription_complete(std::string_view text, uint64_t task_id);
void emit_model_resolved(std::string_view requested, std::string_view resolved);

// ---- Settings -----------------------------------------------------------------

// "settings-changed" with the whole record; each sender decides what a failure means.
std::expected<void, std::string> emit_settings_changed(const Json& settings);
std::expected<void, std::string> emit_settings_changed(const AppSettings& settings);
// "model-loaded"
void emit_model_loaded(std::string_view model);

// ---- Correction learning, shortcuts, single instance --------------------------

// "correction-learned" with the record of the correction store.
void emit_correction_learned(const Json& payload);
// "shortcut-triggered" {"profile_id", "state"}; state is "pressed" or "released".
void emit_shortcut_triggered(std::string_view profile_id, std::string_view state);
// "hotkey-captured" with the hotkey text.
void emit_hotkey_captured(std::string_view hotkey);
// "hotkey-capture-rejected" with the reason a pressed combination cannot be a
// hotkey; the capture goes on.
void emit_hotkey_capture_rejected(std::string_view error);
// "shortcut-registration-failed" {"error", "profile_id"}; a failed emit is
// logged as "event_emit_failed-shortcut_registration".
void emit_shortcut_registration_failed(std::string_view error, std::string_view profile_id);
// "single-instance" with null.
void emit_single_instance();

// ---- Model downloads ----------------------------------------------------------
// A failed emit is logged as "<event_in_snake_case>_emit_failed" with `error`.

// "model-download-progress" {"downloaded", "model", "progress", "total"}
void emit_model_download_progress(std::string_view model, uint64_t downloaded, uint64_t total, uint64_t progress);
void emit_model_download_complete(std::string_view model);
void emit_model_download_cancelled(std::string_view model);
void emit_model_deleted(std::string_view model);
// "polish-model-download-progress" {"downloaded", "model_id", "progress", "total"}
void emit_polish_model_download_progress(std::string_view model_id, uint64_t downloaded, uint64_t total,
                                         uint64_t progress);
void emit_polish_model_download_complete(std::string_view model_id);
void emit_polish_model_download_cancelled(std::string_view model_id);
void emit_polish_model_deleted(std::string_view model_id);

}  // namespace murmex::events
