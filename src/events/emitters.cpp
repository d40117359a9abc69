/*
 * Turns typed arguments into JSON payloads and hands them to the event sink under fixed event
 * names. Record-shaped payloads go through a struct and its to_json, while the others are built by
 * sorted_object, given as a bare JSON value or passed through ready-made. They then leave through
 * emit_ignoring, which drops a failure, or emit_logging, which writes a warning; the two
 * emit_settings_changed overloads call emit directly and return its result. No state is kept here,
 * so an event sent before a sink is installed is not delivered later.
 */
#include "events/emitters.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "events/sink.h"
#include "logging/log.h"
#include "state/settings_json.h"

namespace murmex::events {

namespace {

// The cast to void marks the dropped result as deliberate. A caller of the functions built on this
// cannot tell whether the event reached a sink.
void emit_ignoring(std::string_view event, const Json& payload) { (void)emit(event, payload); }

// Logs a failed emit as `log_event` with the error.
void emit_logging(std::string_view event, const Json& payload, std::string_view log_event) {
  if (auto r = emit(event, payload); !r) log::warn(log_event, {{"error", r.error()}});
}

// An ad-hoc object with its keys in ascending byte order.
Json sorted_object(std::vector<std::pair<std::string, Json>> members) {
  // Json is an ordered_json, which keeps keys in the order they were inserted, so the members are
  // sorted before insertion: total, model, downloaded goes out as downloaded, model, total. Keys
  // must be distinct, because a repeated key would overwrite the earlier value and std::sort does
  // not fix which of two equal keys comes first.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  for (auto& [k, v] : members) out[k] = std::move(v);
  return out;
}

}  // namespace

// The returned view points at a string literal, so it stays valid for the whole run. The switch
// has no default, which lets a compiler warn when a new enumerator is left out; the return after
// it catches a value cast from outside the enum.
std::string_view to_text(RecordingStatus status) {
  switch (status) {
    case RecordingStatus::Recording: return "recording";
    case RecordingStatus::Transcribing: return "transcribing";
    case RecordingStatus::Polishing: return "polishing";
    case RecordingStatus::Idle: return "idle";
    case RecordingStatus::Error: return "error";
  }
  return "error";
}

// Retries have a completed state and no idle one, so the two enums need separate tables even
// though three of their texts are the same.
std::string_view to_text(RetryStatus status) {
  switch (status) {
    case RetryStatus::Transcribing: return "transcribing";
    case RetryStatus::Polishing: return "polishing";
    case RetryStatus::Completed: return "completed";
    case RetryStatus::Error: return "error";
  }
  return "error";
}

// The order of the assignments is the order of the keys in the output, here and in the other
// to_json methods below. Moving a line changes the text that is sent.
Json RecordingStateEvent::to_json() const {
  Json j = Json::object();
  j["status"] = status;
  j["task_id"] = task_id;
  return j;
}

Json PillTooltipEvent::to_json() const {
  Json j = Json::object();
  j["message"] = message;
  j["duration_ms"] = duration_ms;
  // An absent task is sent as an explicit null, so the key is there in both cases, whereas an
  // empty reason leaves its key out altogether. A reader can test for the presence of reason but
  // must test the value of task_id.
  j["task_id"] = task_id ? Json(*task_id) : Json(nullptr);
  if (!reason.empty()) j["reason"] = reason;
  return j;
}

Json RetryStateEvent::to_json() const {
  Json j = Json::object();
  j["entry_id"] = entry_id;
  j["status"] = status;
  j["task_id"] = task_id;
  return j;
}

Json TranscriptionCompleteEvent::to_json() const {
  Json j = Json::object();
  j["text"] = text;
  j["task_id"] = task_id;
  return j;
}

Json RetryCompleteEvent::to_json() const {
  Json j = Json::object();
  j["entry_id"] = entry_id;
  j["text"] = text;
  j["task_id"] = task_id;
  return j;
}

Json TranscriptionPartialEvent::to_json() const {
  Json j = Json::object();
  j["text"] = text;
  j["is_definite"] = is_definite;
  j["task_id"] = task_id;
  return j;
}

Json RetryErrorEvent::to_json() const {
  Json j = Json::object();
  j["entry_id"] = entry_id;
  j["error"] = error;
  j["task_id"] = task_id;
  return j;
}

Json ModelLoadedEvent::to_json() const {
  Json j = Json::object();
  j["model"] = model;
  return j;
}

Json ModelResolvedEvent::to_json() const {
  Json j = Json::object();
  j["requested"] = requested;
  j["resolved"] = resolved;
  return j;
}

// The enum becomes text here, so the record holds a plain string and to_json needs no knowledge of
// RecordingStatus.
RecordingStateEvent recording_state_event(RecordingStatus status, uint64_t task_id) {
  return RecordingStateEvent{std::string(to_text(status)), task_id};
}

RetryStateEvent retry_state_event(std::string_view entry_id, RetryStatus status, uint64_t task_id) {
  return RetryStateEvent{std::string(entry_id), std::string(to_text(status)), task_id};
}

void emit_recording_state(RecordingStatus status, uint64_t task_id) {
  emit_ignoring("recording-state-changed", recording_state_event(status, task_id).to_json());
}

void emit_pill_tooltip(std::string_view message, uint64_t duration_ms, std::optional<uint64_t> task_id) {
  emit_ignoring("pill-tooltip", PillTooltipEvent{std::string(message), duration_ms, task_id, {}}.to_json());
}

// Chosen for a temporary or moved std::string, whose buffer passes into the event without a copy.
// A named std::string goes to the string_view overload, which copies it. In both cases to_json
// makes its own copy for the payload.
void emit_pill_tooltip(std::string&& message, uint64_t duration_ms, std::optional<uint64_t> task_id) {
  emit_ignoring("pill-tooltip", PillTooltipEvent{std::move(message), duration_ms, task_id, {}}.to_json());
}

// The reason comes second here but last in PillTooltipEvent, so the arguments are reordered. An
// empty reason gives the same payload as the shorter overloads.
void emit_pill_tooltip(std::string message, std::string reason, uint64_t duration_ms,
                       std::optional<uint64_t> task_id) {
  emit_ignoring("pill-tooltip", PillTooltipEvent{std::move(message), duration_ms, task_id, std::move(reason)}.to_json());
}

void emit_retry_state(std::string_view entry_id, RetryStatus status, uint64_t task_id) {
  emit_ignoring("retry-state-changed", retry_state_event(entry_id, status, task_id).to_json());
}

// The parameters run id, task, text while RetryCompleteEvent declares id, text, task; the braces
// follow the struct. Reordering the struct's members means changing this call too.
void emit_retry_complete(std::string_view entry_id, uint64_t task_id, std::string_view text) {
  emit_ignoring("retry-complete", RetryCompleteEvent{std::string(entry_id), std::string(text), task_id}.to_json());
}

// Same reordering as emit_retry_complete: the error text comes last in the parameters but before
// the task in RetryErrorEvent.
void emit_retry_error(std::string_view entry_id, uint64_t task_id, std::string_view error) {
  emit_ignoring("retry-error", RetryErrorEvent{std::string(entry_id), std::string(error), task_id}.to_json());
}

void emit_recording_live(uint64_t task_id) { emit_ignoring("recording-live", sorted_object({{"task_id", task_id}})); }

// The payload is a bare number, not an object, and it is passed on as given, so keeping it within
// range is up to the caller.
void emit_audio_level(uint32_t level) { emit_ignoring("audio-level", Json(level)); }

void emit_audio_activity(bool active) { emit_ignoring("audio-activity", Json(active)); }

void emit_transcription_partial(std::string_view text, bool is_definite, uint64_t task_id) {
  emit_ignoring("transcription-partial", TranscriptionPartialEvent{std::string(text), is_definite, task_id}.to_json());
}

void emit_transcription_complete(std::string_view text, uint64_t task_id) {
  emit_ignoring("transcription-complete", TranscriptionCompleteEvent{std::string(text), task_id}.to_json());
}

void emit_model_resolved(std::string_view requested, std::string_view resolved) {
  emit_ignoring("model-resolved", ModelResolvedEvent{std::string(requested), std::string(resolved)}.to_json());
}

// Takes a settings record that is already JSON and sends it unchanged, keys in the order they
// have.
std::expected<void, std::string> emit_settings_changed(const Json& settings) {
  return emit("settings-changed", settings);
}

// Serialises the whole record first, then sends it under the same event name, so listeners need
// not know which overload was used.
std::expected<void, std::string> emit_settings_changed(const AppSettings& settings) {
  return emit("settings-changed", to_json(settings));
}

void emit_model_loaded(std::string_view model) {
  emit_ignoring("model-loaded", ModelLoadedEvent{std::string(model)}.to_json());
}

// The payload is built by the caller and goes out untouched; neither sorting nor a record's key
// order is applied here.
void emit_correction_learned(const Json& payload) { emit_ignoring("correction-learned", payload); }

void emit_shortcut_triggered(std::string_view profile_id, std::string_view state) {
  emit_ignoring("shortcut-triggered", sorted_object({{"profile_id", profile_id}, {"state", state}}));
}

void emit_hotkey_captured(std::string_view hotkey) { emit_ignoring("hotkey-captured", Json(hotkey)); }

void emit_hotkey_capture_rejected(std::string_view error) { emit_ignoring("hotkey-capture-rejected", Json(error)); }

// A failed emit is logged here, because otherwise the user would miss the notice and no trace of
// it would be left.
void emit_shortcut_registration_failed(std::string_view error, std::string_view profile_id) {
  emit_logging("shortcut-registration-failed", sorted_object({{"error", error}, {"profile_id", profile_id}}),
               "event_emit_failed-shortcut_registration");
}

void emit_single_instance() { emit_ignoring("single-instance", Json(nullptr)); }

// All three numbers are sent as given. Nothing is divided here, so a total of 0 needs no special
// case, and progress is the caller's own calculation.
void emit_model_download_progress(std::string_view model, uint64_t downloaded, uint64_t total, uint64_t progress) {
  emit_logging("model-download-progress",
               sorted_object({{"downloaded", downloaded}, {"model", model}, {"progress", progress}, {"total", total}}),
               "model_download_progress_emit_failed");
}

void emit_model_download_complete(std::string_view model) {
  emit_logging("model-download-complete", sorted_object({{"model", model}}), "model_download_complete_emit_failed");
}

void emit_model_download_cancelled(std::string_view model) {
  emit_logging("model-download-cancelled", sorted_object({{"model", model}}), "model_download_cancelled_emit_failed");
}

void emit_model_deleted(std::string_view model) {
  emit_logging("model-deleted", sorted_object({{"model", model}}), "model_deleted_emit_failed");
}

// Differs from emit_model_download_progress in the event name and in the key model_id instead of
// model; a listener for one does not receive the other.
void emit_polish_model_download_progress(std::string_view model_id, uint64_t downloaded, uint64_t total,
                                         uint64_t progress) {
  emit_logging(
      "polish-model-download-progress",
      sorted_object({{"downloaded", downloaded}, {"model_id", model_id}, {"progress", progress}, {"total", total}}),
      "polish_model_download_progress_emit_failed");
}

void emit_polish_model_download_complete(std::string_view model_id) {
  emit_logging("polish-model-download-complete", sorted_object({{"model_id", model_id}}),
               "polish_model_download_complete_emit_failed");
}

void emit_polish_model_download_cancelled(std::string_view model_id) {
  emit_logging("polish-model-download-cancelled", sorted_object({{"model_id", model_id}}),
               "polish_model_download_cancelled_emit_failed");
}

void emit_polish_model_deleted(std::string_view model_id) {
  emit_logging("polish-model-deleted", sorted_object({{"model_id", model_id}}), "polish_model_deleted_emit_failed");
}

}  // namespace murmex::events
