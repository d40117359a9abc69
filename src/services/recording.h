#pragma once
// Starting, stopping and cancelling a dictation. Every entry point is
// synchronous on its caller's thread (an IPC task, the tray on the main
// thread, the shortcut owner thread) and answers ok or an error text; the
// session task it spawns does the rest on the async runtime.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "state/settings.h"
#include "state/shortcut_profile.h"

namespace murmex {
class AppState;
}

namespace murmex::shortcut {
class RecordingControl;
}

namespace murmex::services {

inline constexpr const char* kCancelHint = "ESC to cancel, Enter to confirm";
inline constexpr uint64_t kCancelHintMs = 3200;

struct PreparedRecordingStart {
  CloudSttConfig cloud_config;
  std::string language;
  std::optional<std::string> polish_template_id;
  uint64_t task_id = 0;
  bool streaming = false;
};

struct RecordingState {
  bool is_recording = false;
  bool is_transcribing = false;
  uint32_t audio_level = 0;
  std::optional<std::string> output_path;
  nlohmann::ordered_json to_json() const;
};

// Undoes a half-made start unless disarmed.
class RecordingStartGuard {
 public:
  RecordingStartGuard(std::shared_ptr<AppState> state, uint64_t task_id) : state_(std::move(state)), task_id_(task_id) {}
  ~RecordingStartGuard();
  RecordingStartGuard(const RecordingStartGuard&) = delete;
  RecordingStartGuard& operator=(const RecordingStartGuard&) = delete;
  void disarm() { disarmed_ = true; }

 private:
  std::shared_ptr<AppState> state_;
  uint64_t task_id_;
  bool disarmed_ = false;
};

using Outcome = std::expected<void, std::string>;
using Clock = std::chrono::steady_clock;

// What a start answers when a cancel the user asked for after it got there first.
inline constexpr const char* kStartCancelled = "Recording was cancelled before it started";

// `issued` is when the user asked (a call that waited in a queue keeps the
// time it was made): a start issued before the latest cancel opens nothing,
// and a cancel covers every start issued before it.
// The IPC command and the tray: no profile, the cancel key is registered.
Outcome start_recording_sync(std::shared_ptr<AppState> state, const std::optional<ShortcutProfile>& profile,
                             Clock::time_point issued = Clock::now());
Outcome start_recording_sync_internal(std::shared_ptr<AppState> state, const std::optional<ShortcutProfile>& profile,
                                      bool register_cancel, Clock::time_point issued = Clock::now());
std::expected<std::optional<std::string>, std::string> stop_recording_sync(std::shared_ptr<AppState> state);
Outcome cancel_recording_sync(std::shared_ptr<AppState> state, Clock::time_point issued = Clock::now());
// The cancel key's own path: it does not unregister itself.
Outcome cancel_recording_from_hotkey_sync(std::shared_ptr<AppState> state);
// `issued` of the user's cancel; the epoch value when it carries out one
// already counted (a cancel that came during a start).
Outcome cancel_recording_internal(std::shared_ptr<AppState> state, bool unregister, Clock::time_point issued);

PreparedRecordingStart prepare_recording_start(AppState& state, const std::optional<ShortcutProfile>& profile);
std::optional<uint64_t> prepare_recording_stop(AppState& state);
std::optional<std::pair<uint64_t, bool>> prepare_recording_cancellation(AppState& state);

Outcome start_unified_recording(std::shared_ptr<AppState> state, uint64_t task_id, bool streaming,
                                CloudSttConfig cloud_config, std::string language,
                                std::optional<std::string> polish_template_id,
                                std::shared_ptr<std::atomic<bool>> announced = nullptr);

RecordingState get_recording_state(AppState& state);

// Start, stop and cancel as the shortcut owner thread calls them; the state
// is looked up at each call.
std::shared_ptr<shortcut::RecordingControl> make_recording_control(std::weak_ptr<AppState> state);

}  // namespace murmex::services
