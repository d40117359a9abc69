/*
 * Brings a built application to life: setup() obtains the shared AppState, hands it to the
 * application, and then starts background threads, the pill window, shortcuts and the tray, in
 * that order. Callbacks that run later hold no state of their own as a rule but look it up through
 * fw::Application::current(), so the state has to be managed before they can fire. A missing data
 * directory, state, pill window or shortcut manager goes to crash::fatal; other failures are
 * logged and start-up goes on. One recording control, kept in a mutex-guarded slot, serves both
 * the shortcuts and the tray.
 */
#include "app/setup.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "app/context.h"
#include "app/crash.h"
#include "app/headless_setup.h"
#include "app/pill.h"
#include "app/startup_threads.h"
#include "commands/dispatcher.h"
#include "correction_learning/accessibility_keeper.h"
#include "events/sink.h"
#include "framework/assets.h"
#include "framework/plugins.h"
#include "history/store.h"
#include "logging/log.h"
#include "permissions/permissions.h"
#include "services/recording.h"
#include "shortcut/manager.h"
#include "state/app_state.h"
#include "tray/tray.h"

namespace murmex::app {

namespace fs = std::filesystem;

namespace {

// Guards the pointer inside control_slot(). That function does no locking itself, so its callers
// must hold this mutex.
std::mutex g_control_mutex;
// Allocated once and never deleted, so the slot outlives static destruction and a thread still
// running at exit cannot meet a destroyed pointer.
std::shared_ptr<shortcut::RecordingControl>& control_slot() {
  static auto* c = new std::shared_ptr<shortcut::RecordingControl>();
  return *c;
}

// Bridges the backend's event calls to the windows. The application is looked up on each emit
// instead of being stored, because run() installs the sink before it builds the application; an
// event emitted while there is none gets an error back.
class WindowEventSink : public events::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view event, const events::Json& payload) override {
    auto app = fw::Application::current();
    if (!app) return std::unexpected(std::string("no application"));
    return app->emit_all(event, payload);
  }
};

}  // namespace

void set_recording_control(std::shared_ptr<shortcut::RecordingControl> control) {
  std::lock_guard lock(g_control_mutex);
  control_slot() = std::move(control);
}

// Returns a copy of the pointer, so the caller's control stays alive even if another one is
// installed meanwhile. Null until one has been set.
std::shared_ptr<shortcut::RecordingControl> recording_control() {
  std::lock_guard lock(g_control_mutex);
  return control_slot();
}

// State is fetched for each call and may be null, in which case the dispatcher still receives the
// request. The responder moves into the result callback, so the answer can be given after this
// handler has returned.
fw::InvokeHandler make_invoke_handler() {
  return [](const fw::InvokeRequest& request, fw::Responder responder) {
    auto app = fw::Application::current();
    auto state = app ? app->try_state<AppState>() : nullptr;
    // The dispatcher answers every call itself, unknown names included.
    commands::dispatch(
        std::move(state), request.command, request.args,
        [responder = std::move(responder)](commands::Result r) { responder(std::move(r)); }, request.issued);
    return true;
  };
}

void install_event_sink() { events::set_sink(std::make_shared<WindowEventSink>()); }

// These strings must match the emitted event names exactly. The transparent comparator lets a
// string_view be looked up without building a std::string.
std::set<std::string, std::less<>> events_held_while_hidden() {
  return {"audio-level", "audio-activity", "transcription-partial", "model-download-progress",
          "polish-model-download-progress"};
}

void show_main_window_best_effort(fw::Application& app, const std::string& reason) {
  auto window = app.get_window("main");
  if (!window) {
    log::warn("main_window_not_found", {{"reason", reason}});
    return;
  }
  // Each of the three calls is tried even when the one before it failed, since a window may be
  // visible but minimized or merely behind others. The closing info line records the attempt,
  // whatever the warnings before it say.
  if (auto r = window->show(); !r) log::warn("main_window_show_failed", {{"error", r.error()}, {"reason", reason}});
  if (auto r = window->unminimize(); !r)
    log::warn("main_window_unminimize_failed", {{"error", r.error()}, {"reason", reason}});
  if (auto r = window->set_focus(); !r) log::warn("main_window_focus_failed", {{"error", r.error()}, {"reason", reason}});
  log::info("main_window_shown", {{"reason", reason}});
}

// The second launch's arguments and working directory are not used. Pages get an event with a null
// payload, and the running instance's window comes forward.
void on_second_launch(fw::Application& app, std::vector<std::string>, std::string) {
  (void)app.emit_all("single-instance", nullptr);
  show_main_window_best_effort(app, "single_instance");
}

void on_run_event(fw::Application& app, fw::RunEvent event) {
  if (event == fw::RunEvent::Reopen) show_main_window_best_effort(app, "dock_reopen");
}

void install_main_window_close_handler(fw::Application& app) {
  auto window = app.get_window("main");
  if (!window) return;
  // The window stores this handler, so a shared pointer captured in it would make the window own
  // itself and never be freed.
  std::weak_ptr<fw::WebviewWindow> weak = window;
  window->on_window_event([weak](fw::WindowEvent& event) {
    if (event.kind != fw::WindowEventKind::CloseRequested) return;
    auto app = fw::Application::current();
    auto state = app ? app->try_state<AppState>() : nullptr;
    // Read at close time, so a changed setting applies without reinstalling the handler. It can be
    // true only when an application was found, which the tray check below relies on.
    bool stay_in_tray = state ? state->settings.lock()->stay_in_tray : false;
    // Called before the early returns, so a close request never destroys the window, whichever
    // path follows.
    event.prevent_close();
    // The tray may be missing although the setting is on. If show_tray() fails, the second lookup
    // below still finds no icon and the window is minimized; if it succeeds, the window is hidden.
    if (stay_in_tray && !app->tray_by_id(tray::kTrayId)) {
      if (auto r = tray::show_tray(); !r) log::warn("tray_show_failed-main_window_close", {{"error", r.error()}});
    }
    auto w = weak.lock();
    if (!w) return;
    // Without a tray icon a hidden window could not be reached again: keep it
    // on the task bar instead.
    if (!app->tray_by_id(tray::kTrayId)) {
      if (auto r = w->minimize(); !r) log::warn("main_window_minimize_failed", {{"error", r.error()}});
      log::info("main_window_minimized-no_tray");
      return;
    }
    if (auto r = w->hide(); !r) log::warn("Failed to hide main window on close request", {{"error", r.error()}});
  });
}

// An empty hotkey means the profile is unbound and is skipped silently. A refused one is logged
// and also sent to the pages with its profile id, so the interface can point at the right profile.
// Nothing is returned: one refusal does not stop the caller from registering the rest.
void register_profile(shortcut::ShortcutManager& manager, const std::string& id, const ShortcutProfile& profile) {
  if (profile.hotkey.empty()) return;
  if (auto r = manager.register_profile(id, profile); r) {
    log::info("shortcut_registered", {{"key", id}, {"hotkey", profile.hotkey}});
    return;
  } else {
    log::warn("shortcut_registration_failed", {{"key", id}, {"error", r.error()}});
    events::Json payload = events::Json::object();
    payload["error"] = r.error();
    payload["profile_id"] = id;
    if (auto e = events::emit("shortcut-registration-failed", payload); !e)
      log::warn("event_emit_failed-shortcut_registration", {{"error", e.error()}});
  }
}

void setup(fw::Application& app) {
  // 1. The per-user data directory.
  auto data_dir = app.local_data_dir();
  if (!data_dir) crash::fatal("failed to resolve app data directory");

  // 2-7. Paths, logging, the shared state and the command table (shared with
  // the headless harness).
  auto state = headless_setup(HeadlessOptions{.console_log = true});
  if (!state) crash::fatal(state.error());
  // The threads started below and the window handlers find the state with try_state, so it must be
  // managed before them.
  app.manage<AppState>(*state);
  // Gives a crash exit the clean-up that run() does after its loop: restore the accessibility
  // switch, then flush the log so the last lines are kept.
  crash::set_before_exit([] {
    restore_accessibility_before_exit(std::chrono::milliseconds(1000));
    log::flush();
  });
  // Browsers and Qt publish their text fields only while the desktop's
  // accessibility switch is on.
  keep_accessibility_for_correction_learning((*state)->settings.lock()->correction_memory_enabled);

  // 8. The local polish server's Metal resources exist only on Apple
  // hardware; a Linux build has nothing to point it at. Say which web UI this
  // build carries: the stand-in page means ui/ could not be built.
  if (fw::embedded_ui_kind() == "dist")
    log::info("web_ui_embedded", {{"kind", "dist"}});
  else
    log::warn("web_ui_embedded", {{"kind", std::string(fw::embedded_ui_kind())}});
  if (const auto& reason = fw::prepare_web_renderer(); !reason.empty())
    log::info("web_renderer_cpu", {{"reason", reason}});

  // 9. History older than 90 days.
  {
    // Held across both the null check and the clean-up, so the store cannot be swapped by another
    // holder of the mutex in between. Without a store the step is skipped.
    std::lock_guard lock((*state)->history_mutex);
    if ((*state)->history) {
      if (auto r = (*state)->history->cleanup_old_entries(90); !r)
        log::warn("history_cleanup_failed", {{"error", r.error()}});
    }
  }

  // 10.
  start_model_check_thread();

  // 11. Start-up analytics, only when the user opted in.
  if ((*state)->settings.lock()->analytics_opt_in) {
    if (auto analytics = app.plugin<fw::AnalyticsPlugin>()) {
      analytics->set_opted_in(true);
      // Failure can show up in two places: in the returned value when the event is not accepted,
      // and in the callback once its outcome is known. Both are only debug lines, because
      // analytics must not disturb start-up.
      auto sent = analytics->track("desktop_app_started", fw::Json::object(), [](fw::Outcome r) {
        if (!r) log::debug("Analytics tracking failed for app startup event", {{"error", r.error()}});
      });
      if (!sent) log::debug("Analytics tracking failed for app startup event", {{"error", sent.error()}});
    }
  }

  // 12.
  install_main_window_close_handler(app);

  // 13.
  start_level_monitor_thread();
  start_idle_unload_thread();
  start_warmup_thread();

  // 14-15. The pill: hidden, then a floating panel that never takes focus.
  auto pill = app.create_window(pill_window_config());
  if (!pill) crash::fatal("Failed to create pill window");
  if (auto r = fw::PanelPlugin::to_panel(**pill); r)
    log::info("pill_window_converted_to_panel");
  else
    log::warn("pill_panel_conversion_failed", {{"error", r.error()}});

  // 16. Placed and shown once the loop runs.
  std::string position = (*state)->settings.lock()->pill_position;
  (void)app.run_on_main([position] {
    // Position first, visibility second, so the pill does not appear in one place and then jump.
    // The position is captured by value because this job may run after setup() has returned.
    pill::position_pill_window(position);
    pill::update_pill_visibility();
  });

  // 17.
  permissions::start_microphone_request_thread();

  // 18. Global shortcuts.
  ShortcutProfilesMap profiles = (*state)->settings.lock()->shortcut_profiles;
  auto manager = shortcut::ShortcutManager::create();
  if (!manager) crash::fatal("shortcut manager creation should succeed");
  // A control installed earlier is kept; the default is made only for an empty slot. Reading it
  // back through the slot gives the shortcuts and the tray the same object.
  if (!recording_control()) set_recording_control(services::make_recording_control(*state));
  auto control = recording_control();
  // Profiles are registered only on a manager that has started, and it is installed for the rest
  // of the program only then. If the start fails, the program runs on without global shortcuts.
  if (auto r = manager->start(shortcut::ShortcutApp{*state, control}); r) {
    register_profile(*manager, "dictate", profiles.dictate);
    register_profile(*manager, "riff", profiles.riff);
    if (profiles.custom) register_profile(*manager, "custom", *profiles.custom);
    shortcut::install_shortcut_manager(manager);
  } else {
    log::warn("shortcut_manager_start_failed", {{"error", r.error()}});
  }
  if (control) {
    // The start action holds the state weakly, so the tray does not keep it alive; the stop action
    // shares ownership of the control. Stopping drops the successful result and passes on only the
    // error.
    tray::set_recording_control(tray::RecordingControl{
        // The tray registers the cancel key itself (the shortcut path does not).
        .start = [weak = std::weak_ptr<AppState>(*state)]() -> std::expected<void, std::string> {
          return services::start_recording_sync(weak.lock(), std::nullopt);
        },
        .stop = [control]() -> std::expected<void, std::string> {
          if (auto r = control->stop_recording(); !r) return std::unexpected(r.error());
          return {};
        }});
  }

  // 19. The tray icon.
  if ((*state)->settings.lock()->stay_in_tray) {
    // Created after the recording control was handed over above, so the icon's actions have
    // something to call from the first click.
    if (auto r = tray::create_tray(); r)
      log::info("tray_created");
    else
      log::warn("tray_creation_failed", {{"error", r.error()}});
  } else {
    log::info("tray_creation_skipped-stay_in_tray_disabled");
  }
}

}  // namespace murmex::app
