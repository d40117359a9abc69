#pragma once
// How the dictation pipeline records a finished dictation. The caller carries
// the facts of its own recording (engine and model actually used, the
// recording's length, its WAV file) so a newer recording or a settings change
// made meanwhile cannot leak into this entry. None of these report an error:
// a database failure is logged and the dictation goes on.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace murmex {

class AppState;

// Which recognizer produced a dictation.
struct HistorySource {
  std::string stt_engine;                // engine id, "cloud-<provider>" or "unknown"
  std::optional<std::string> stt_model;
  std::optional<std::string> language;   // absent rather than empty
  bool is_cloud = false;

  // A local engine; an empty engine id is stored as "unknown".
  static HistorySource local(std::string_view engine_id, std::string model, std::string_view language);
  // A cloud provider ("cloud-" + provider id) with the provider's model.
  static HistorySource cloud(std::string_view provider_id, std::string model, std::string_view language);
};

// One dictation as its task knows it.
struct DictationRecord {
  HistorySource source;
  // Length of the recorded audio; absent when unknown (no gate then).
  std::optional<int64_t> audio_duration_ms;
  std::optional<std::string> audio_path;  // the recording's WAV file
};

// Length in milliseconds of `samples` interleaved device samples.
int64_t recording_duration_ms(uint64_t samples, uint32_t sample_rate, uint32_t channels);

// Failed dictations shorter than this are not kept (and their WAV is deleted).
inline constexpr int64_t kMinFailedRecordingMs = 500;

// A delivered dictation ("success"). The caller deletes the WAV afterwards;
// the path stays in the entry. False (and logged) when the row could not be
// written, so the user can be told.
bool save_to_history(AppState& state, const DictationRecord& record, std::string raw_text, std::string final_text,
                     std::optional<uint64_t> stt_duration_ms, std::optional<uint64_t> polish_duration_ms,
                     bool polish_applied, std::optional<std::string> not_polished = std::nullopt);
// A failed dictation ("error"), kept with its WAV for a retry unless it is
// shorter than kMinFailedRecordingMs.
void save_failed_history(AppState& state, const DictationRecord& record, std::string error);
// A failure of the recognition infrastructure: kept whatever its length.
void save_infrastructure_failed_history(AppState& state, const DictationRecord& record, std::string error);
void save_failed_history_with_duration_gate(AppState& state, const DictationRecord& record, std::string error,
                                            bool gate);

// Start-up housekeeping: entries (and their recordings) older than 90 days.
void cleanup_history_at_startup(AppState& state);

// Removes a kept recording through the confined helper: only a file inside
// the recordings folder is ever deleted. A missing file is not a failure;
// anything else is logged under event.
void remove_kept_recording(AppState& state, const std::string& path, std::string_view event);
// The file to read for a kept recording the history names, confined the same
// way; nothing when it is missing or lies outside the recordings folder.
std::optional<std::string> readable_kept_recording(AppState& state, const std::string& path);

}  // namespace murmex
