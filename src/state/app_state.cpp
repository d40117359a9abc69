#include "state/app_state.h"

#include "audio/recorder.h"
#include "history/store.h"
#include "logging/log.h"
#include "polish_engine/manager.h"
#include "state/settings_file.h"
#include "stt_engine/unified_manager.h"
#include "utils/paths.h"
#include "utils/startup_notices.h"

namespace murmex {

AppState::AppState() = default;
AppState::~AppState() = default;

std::shared_ptr<AppState> AppState::create() {
  auto state = std::make_shared<AppState>();
  // 1. audio recorder
  state->recorder = AudioRecorder::create();
  // 2. settings (what a killed save left behind goes first)
  AppPaths::remove_stale_temporaries();
  *state->settings.lock() = load_settings_from_disk();
  // 3. level-monitor channel
  auto channel = std::make_shared<Channel<bool>>();
  *state->level_monitor_tx.lock() = channel;
  *state->level_monitor_rx.lock() = channel;
  // 4. speech engine manager
  state->engine_manager = std::make_shared<UnifiedEngineManager>(AppPaths::models_dir());
  bool gpu_acceleration = state->settings.lock()->gpu_acceleration;
  state->engine_manager->set_provider(provider_for_gpu_setting(gpu_acceleration));
  // 5. polish manager
  state->polish_manager = std::make_shared<UnifiedPolishManager>();
  if (auto r = state->polish_manager->configure_local_runtime(state->settings.lock()->local_polish_runtime); !r)
    log::warn("local_polish_runtime_configure_failed-startup", {{"error", r.error()}});
  // 7. history store: a damaged file is set aside and the user told where it
  // went; without any history the program still runs (nothing is saved).
  auto opened = HistoryStore::open_or_start_over(AppPaths::data_dir() / HistoryStore::kFileName,
                                                 AppPaths::recordings_dir());
  state->history = std::move(opened.store);
  if (opened.set_aside_to)
    startup_notices::add({"history_set_aside", opened.set_aside_to->string(), opened.error});
  if (!state->history) startup_notices::add({"history_unavailable", "", opened.error});
  return state;
}

void AppState::request_cancellation(uint64_t task_id) { cancellation_requests.lock()->insert(task_id); }

void AppState::clear_cancellation(uint64_t task_id) { cancellation_requests.lock()->erase(task_id); }

bool AppState::is_cancellation_requested(uint64_t task_id) {
  auto set = cancellation_requests.lock();
  return set->contains(task_id);
}

void AppState::start_session(uint64_t task_id, const std::optional<ShortcutProfile>& cancel_profile) {
  SessionState s;
  s.task_id = task_id;
  if (cancel_profile) {
    s.cancel_hotkey = cancel_profile->hotkey;
    s.cancel_trigger = cancel_profile->trigger_mode;
  }
  *session.lock() = std::move(s);
}

std::optional<std::pair<std::string, TriggerMode>> AppState::current_cancel_profile() {
  auto s = session.lock();
  if (!*s || !(*s)->cancel_hotkey || !(*s)->cancel_trigger) return std::nullopt;
  return std::make_pair(*(*s)->cancel_hotkey, *(*s)->cancel_trigger);
}

bool AppState::finish_session(uint64_t task_id) {
  std::optional<SessionState> taken;
  {
    auto s = session.lock();
    // A task that ends late must not take the session of a newer recording
    // (its cancel hotkey and window context).
    if (!*s || (*s)->task_id != task_id) return false;
    taken.swap(*s);
  }
  return true;
}

void AppState::clear_session() {
  std::optional<SessionState> taken;
  session.lock()->swap(taken);
}

}  // namespace murmex
