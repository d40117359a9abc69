#pragma once
// The end of a dictation: the history entry, the recording file kept only
// for failures, the completion event, the insertion 100 ms later, and the
// failure path with its tooltip and the return to idle.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "history/saving.h"

namespace murmex {
class AppState;
}

namespace murmex::services {

inline constexpr std::string_view kFailureTooltip = "Transcription failed. Please try again.";
inline constexpr uint64_t kFailureTooltipMs = 4000;

inline constexpr std::string_view kHistoryNotSavedTooltip = "Typed, but not saved to history: the disk may be full.";

// What the pill says when a dictation fails: what went wrong and, where the
// user can act, what to do. The page words the failures with a reason code
// itself, in the user's language; other messages it shows as they are.
struct FailureNotice {
  std::string message = std::string(kFailureTooltip);
  std::string reason;
};
inline constexpr std::string_view kCloudTimeoutNotice =
    "The cloud service sent no result in time. The recording is kept for a retry in History.";
inline constexpr std::string_view kCloudDroppedNotice =
    "Lost the connection to the cloud service. The recording is kept for a retry in History.";
inline constexpr std::string_view kCloudConnectTimeoutNotice =
    "Could not connect to the cloud service in time. The recording is kept for a retry in History.";
inline constexpr std::string_view kCloudUnauthorizedNotice =
    "The cloud service did not accept the API key. Check it under Cloud; the recording is kept in History.";
inline constexpr std::string_view kCloudForbiddenNotice =
    "The API key has no access to this cloud service. Check its permissions with the provider; the recording is kept "
    "in History.";
inline constexpr std::string_view kNoModelNotice =
    "No speech model is downloaded. Download one under Models, then retry in History.";
inline constexpr std::string_view kNoAudioNotice =
    "The microphone delivered no sound. Check the input device under Settings, then try again.";

struct FinalizeResult {
  enum class Kind { Deliver, AlreadyInserted, Nothing, Failed };
  Kind kind = Kind::Nothing;
  std::string text;
  // Shown in the pill once the text is delivered (a history row that could not be written).
  std::string notice;
  FailureNotice failure;  // for Failed

  static FinalizeResult deliver(std::string t) { return {Kind::Deliver, std::move(t), {}, {}}; }
  static FinalizeResult already_inserted(std::string t) { return {Kind::AlreadyInserted, std::move(t), {}, {}}; }
  static FinalizeResult nothing() { return {Kind::Nothing, {}, {}, {}}; }
  static FinalizeResult failed(FailureNotice why = {}) { return {Kind::Failed, {}, {}, std::move(why)}; }
};

// Writes the success entry (with why it was not polished, when a polish
// was asked for and failed) and deletes the recording file.
FinalizeResult finalize_successful_transcription_with_delivery(AppState& state, const DictationRecord& record,
                                                               std::string recognised_text, std::string final_text,
                                                               uint64_t polish_ms, bool already_typed,
                                                               std::optional<std::string> not_polished = std::nullopt);
// The failed entry "Empty transcription result"; the recording stays for a retry.
FinalizeResult finalize_empty_transcription(AppState& state, const DictationRecord& record);
FinalizeResult finalize_silent_recording(const std::optional<std::string>& wav_path);
void cleanup_audio_file(const std::optional<std::string>& wav_path);

boost::asio::awaitable<void> apply_finalize_result(std::shared_ptr<AppState> state, uint64_t task_id,
                                                   FinalizeResult result);
// "transcription-complete", then "idle".
void emit_recording_complete(uint64_t task_id, std::string_view text);
// Inserts synchronously and returns the time it took, in milliseconds.
uint64_t insert_text_with_metrics(std::string_view text, uint64_t task_id, std::string_view context,
                                  const std::optional<std::string>& entry_id);
// "error", the failure tooltip, then "idle" 2 s later unless a newer
// dictation or this recording still runs.
// (No default for `why`: g++ 12 destroys a coroutine's defaulted argument twice.)
boost::asio::awaitable<void> emit_recording_error_then_idle(std::shared_ptr<AppState> state, uint64_t task_id,
                                                            FailureNotice why);
void emit_failure_notice(const FailureNotice& why, uint64_t task_id);
void discard_canceled_result(AppState& state, uint64_t task_id, const std::optional<std::string>& saved_audio);

}  // namespace murmex::services
