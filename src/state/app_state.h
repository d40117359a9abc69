#pragma once
// The one shared state object of the program. Fields are used directly by the
// modules that own them; only the session and cancellation operations live here.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "state/settings.h"
#include "utils/channel.h"
#include "utils/guarded.h"

namespace murmex {

class AudioRecorder;
class UnifiedEngineManager;
class UnifiedPolishManager;
class HistoryStore;
struct WindowContextBundle;
struct StreamingSttState;

struct SessionState {
  std::shared_ptr<WindowContextBundle> window_context;  // filled by the session task
  std::optional<std::string> cancel_hotkey;
  uint64_t task_id = 0;
  std::optional<TriggerMode> cancel_trigger;
};

class AppState {
 public:
  // Loads the settings, builds the managers and opens the history store.
  // Throws std::runtime_error("failed to initialize history store: <reason>") when the
  // history database cannot be opened.
  static std::shared_ptr<AppState> create();

  AppState();
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  void request_cancellation(uint64_t task_id);
  void clear_cancellation(uint64_t task_id);
  bool is_cancellation_requested(uint64_t task_id);

  void start_session(uint64_t task_id, const std::optional<ShortcutProfile>& cancel_profile);
  std::optional<std::pair<std::string, TriggerMode>> current_cancel_profile();
  bool finish_session(uint64_t task_id);
  void clear_session();

  // Next task id (the first is 1); recordings and retries share it.
  uint64_t next_task_id() { return task_counter.fetch_add(1, std::memory_order_acq_rel) + 1; }
  bool is_latest_task(uint64_t task_id) const { return task_counter.load(std::memory_order_acquire) == task_id; }

  Guarded<std::set<uint64_t>> cancellation_requests;
  Guarded<AppSettings> settings;
  // Start, stop and cancel change the recording's state under this lock. A
  // stop or cancel that arrives while a start is under way is left for that
  // start to carry out when it ends. Never held while waiting for the main
  // or the shortcut thread.
  enum class RequestDuringStart { None, Stop, Cancel };
  std::mutex recording_control_mutex;
  bool recording_starting = false;                                  // guarded by recording_control_mutex
  RequestDuringStart request_during_start = RequestDuringStart::None;  // guarded by recording_control_mutex
  // When the user asked for the latest cancel (steady clock). A start the
  // user asked for before that moment but that reaches us later (queued
  // behind other calls, or still on its way from a page) opens nothing.
  std::chrono::steady_clock::time_point last_cancel_issued{};  // guarded by recording_control_mutex
  std::mutex recorder_mutex;
  std::shared_ptr<AudioRecorder> recorder;  // guarded by recorder_mutex
  std::shared_ptr<UnifiedEngineManager> engine_manager;
  std::shared_ptr<UnifiedPolishManager> polish_manager;
  Guarded<std::optional<std::string>> current_output_path;
  Guarded<std::shared_ptr<Channel<bool>>> level_monitor_tx;
  Guarded<std::shared_ptr<Channel<bool>>> level_monitor_rx;
  Guarded<std::set<std::string>> downloading_models;
  Guarded<std::map<std::string, std::shared_ptr<std::atomic<bool>>>> download_cancel_flags;
  Guarded<std::map<std::string, std::shared_ptr<std::atomic<bool>>>> polish_download_cancel_flags;
  Guarded<std::optional<SessionState>> session;
  Guarded<std::shared_ptr<StreamingSttState>> streaming;
  std::mutex history_mutex;
  std::shared_ptr<HistoryStore> history;  // guarded by history_mutex

  std::atomic<uint64_t> task_counter{0};
  std::atomic<uint64_t> recording_started_at_ms{0};
  std::atomic<uint32_t> audio_level{0};
  std::atomic<bool> is_recording{false};
  std::atomic<bool> is_transcribing{false};
};

}  // namespace murmex
