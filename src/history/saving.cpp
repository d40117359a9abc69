/*
 * Turns a finished or failed dictation into one history row. Facts common to both go through
 * base_entry, the save functions add texts, timings, status or error, and insert writes the row
 * under history_mutex, which also covers the check that a store exists. A failed recording that is
 * too short gets no row and is removed instead. Reading and removing recordings first ask the
 * store for its folder, fall back to the application's own, and leave the confinement check to the
 * recording-file helpers.
 */
#include "history/saving.h"

#include <limits>
#include <mutex>

#include "history/recording_files.h"
#include "history/store.h"
#include "logging/log.h"
#include "state/app_state.h"
#include "utils/paths.h"

namespace murmex {

namespace {
std::optional<std::string> non_empty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// Values above the signed 64-bit maximum are capped there, so a huge duration cannot turn negative
// in the database.
std::optional<int64_t> to_i64(std::optional<uint64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<int64_t>(std::min<uint64_t>(*v, std::numeric_limits<int64_t>::max()));
}

// Copies the facts that do not depend on the outcome. The fallbacks are repeated here because a
// HistorySource can also be filled in without local() or cloud(): an empty engine becomes
// "unknown" and an empty language becomes absent.
NewTranscriptionEntry base_entry(const DictationRecord& r) {
  NewTranscriptionEntry e;
  e.stt_engine = r.source.stt_engine.empty() ? "unknown" : r.source.stt_engine;
  e.stt_model = r.source.stt_model;
  e.language = r.source.language && !r.source.language->empty() ? r.source.language : std::nullopt;
  e.is_cloud = r.source.is_cloud;
  e.audio_duration_ms = r.audio_duration_ms;
  e.audio_path = r.audio_path;
  return e;
}

// Returns the new row's id, or nothing with the reason in error; the save functions only test for
// success and log that reason.
std::optional<std::string> insert(AppState& state, NewTranscriptionEntry entry, std::string& error) {
  std::lock_guard lock(state.history_mutex);
  if (!state.history) {
    error = "history store not available";
    return std::nullopt;
  }
  auto id = state.history->insert(std::move(entry));
  if (!id) {
    error = id.error();
    return std::nullopt;
  }
  return *id;
}
}  // namespace

HistorySource HistorySource::local(std::string_view engine_id, std::string model, std::string_view language) {
  return {engine_id.empty() ? "unknown" : std::string(engine_id), std::move(model), non_empty(language), false};
}

HistorySource HistorySource::cloud(std::string_view provider_id, std::string model, std::string_view language) {
  return {"cloud-" + std::string(provider_id), std::move(model), non_empty(language), true};
}

int64_t recording_duration_ms(uint64_t samples, uint32_t sample_rate, uint32_t channels) {
  // Avoids a division by zero. The 0 is still a known length, so the duration gate would treat it
  // as too short.
  if (sample_rate == 0 || channels == 0) return 0;
  const uint64_t per_second = uint64_t{sample_rate} * channels;
  const uint64_t secs = samples / per_second;
  // Only the remainder is multiplied by 1000, not the whole sample count. For 40,000 samples at
  // 16,000 Hz stereo, per_second is 32,000: 1 second plus 8,000 * 1000 / 32,000 = 250 ms, so 1250.
  const uint64_t rest_ms = (samples % per_second) * 1000 / per_second;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (secs > (kMax - rest_ms) / 1000) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(secs * 1000 + rest_ms);
}

bool save_to_history(AppState& state, const DictationRecord& record, std::string raw_text, std::string final_text,
                     std::optional<uint64_t> stt_duration_ms, std::optional<uint64_t> polish_duration_ms,
                     bool polish_applied, std::optional<std::string> not_polished) {
  NewTranscriptionEntry e = base_entry(record);
  e.raw_text = std::move(raw_text);
  e.final_text = std::move(final_text);
  e.stt_duration_ms = to_i64(stt_duration_ms);
  e.polish_duration_ms = to_i64(polish_duration_ms);
  // The total exists only when the recognition time is known; a missing polish time counts as 0.
  // Both values are non-negative after to_i64, so the subtraction in the overflow test cannot
  // itself overflow.
  if (e.stt_duration_ms) {
    int64_t polish = e.polish_duration_ms.value_or(0);
    int64_t stt = *e.stt_duration_ms;
    e.total_duration_ms = stt > std::numeric_limits<int64_t>::max() - polish ? std::numeric_limits<int64_t>::max()
                                                                             : stt + polish;
  }
  e.polish_applied = polish_applied;
  e.status = "success";
  // A delivered dictation keeps why it was not polished beside its text.
  e.error = std::move(not_polished);
  std::string error;
  if (insert(state, std::move(e), error)) return true;
  log::warn("failed_to_save_history", {{"error", error}});
  return false;
}

void save_failed_history_with_duration_gate(AppState& state, const DictationRecord& record, std::string error,
                                            bool gate) {
  // With the gate on, 499 ms is dropped and 500 ms is kept; an unknown length passes through and
  // is saved.
  if (gate && record.audio_duration_ms && *record.audio_duration_ms < kMinFailedRecordingMs) {
    log::info("recording_to_short-skipping_history_save", {{"duration_ms", *record.audio_duration_ms}});
    // Nothing will ever point at this recording again: do not leave it behind.
    if (record.audio_path) remove_kept_recording(state, *record.audio_path, "audio_file_deletion_failed");
    return;
  }
  NewTranscriptionEntry e = base_entry(record);
  e.status = "error";
  e.error = std::move(error);
  std::string failure;
  if (!insert(state, std::move(e), failure)) log::warn("failed_to_save_failed_history", {{"error", failure}});
}

void save_failed_history(AppState& state, const DictationRecord& record, std::string error) {
  save_failed_history_with_duration_gate(state, record, std::move(error), true);
}

void save_infrastructure_failed_history(AppState& state, const DictationRecord& record, std::string error) {
  save_failed_history_with_duration_gate(state, record, std::move(error), false);
}

void cleanup_history_at_startup(AppState& state) {
  std::lock_guard lock(state.history_mutex);
  if (!state.history) return;
  auto deleted = state.history->cleanup_old_entries(90);
  if (!deleted) log::warn("history_cleanup_failed", {{"error", deleted.error()}});
}

namespace {
// Returns a copy of the path and releases history_mutex on return, so the file work of the callers
// runs without holding up history writes.
std::filesystem::path kept_recordings_dir(AppState& state) {
  {
    std::lock_guard lock(state.history_mutex);
    if (state.history && !state.history->recordings_dir().empty()) return state.history->recordings_dir();
  }
  return AppPaths::recordings_dir();
}
}  // namespace

std::optional<std::string> readable_kept_recording(AppState& state, const std::string& path) {
  auto file = history::readable_recording_file(path, kept_recordings_dir(state));
  if (!file) return std::nullopt;
  return file->string();
}

void remove_kept_recording(AppState& state, const std::string& path, std::string_view event) {
  auto outcome = history::remove_recording_file(path, kept_recordings_dir(state));
  if (!outcome.removed() && outcome.kind != history::RemoveOutcome::Kind::Missing)
    log::warn(event, {{"error", outcome.error}, {"path", log::dbg(path)}});
}

}  // namespace murmex
