/*
 * Puts an icon with a menu in the system tray and turns its events into actions: showing the main
 * window, starting or stopping a recording, or quitting. The recording functions are handed in
 * through set_recording_control and kept behind a mutex; until then the recording item only logs
 * an error. When the icon cannot be created, the code watches for a tray host and tries again, as
 * long as g_wanted still holds. Removing the icon only hides it, so it can be shown again later.
 */
#include "tray/tray.h"

#include <atomic>
#include <cmath>
#include <mutex>

#include "framework/application.h"
#include "logging/log.h"
#include "state/app_state.h"

namespace murmex::tray {

namespace {

std::mutex g_control_mutex;
// The caller must hold g_control_mutex while using the reference. The object is never deleted, so
// a tray event during shutdown cannot meet a destroyed one.
RecordingControl& control() {
  static auto* c = new RecordingControl();
  return *c;
}

// Returns a copy so that start and stop run without the lock: a slow one does not block
// set_recording_control, and one that calls it does not deadlock.
RecordingControl current_control() {
  std::lock_guard lock(g_control_mutex);
  return control();
}

std::expected<void, std::string> unavailable() {
  return std::unexpected(std::string("the recording pipeline is not available"));
}

// Whether the icon should exist: asked for by create_tray or show_tray and not
// hidden since. A panel that starts after us (autostart order is arbitrary)
// then gets the icon that was refused for want of a host.
std::atomic<bool> g_wanted{false};

// Does nothing when the icon was removed in the meantime or already exists, so a repeated call
// does not add a second one.
void on_tray_host_appeared() {
  auto app = fw::Application::current();
  if (!g_wanted.load() || !app || app->tray_by_id(kTrayId)) return;
  log::info("tray_host_appeared");
  if (auto r = create_tray(); !r) log::warn("tray_creation_failed-host_appeared", {{"error", r.error()}});
}

// call_once keeps repeated failures of create_tray from registering a second watcher.
void watch_for_a_tray_host() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto app = fw::Application::current();
    if (!app || !app->run_on_main([] { fw::watch_tray_hosts(on_tray_host_appeared); }))
      log::warn("tray_host_watch_failed");
  });
}

}  // namespace

void set_recording_control(RecordingControl c) {
  std::lock_guard lock(g_control_mutex);
  control() = std::move(c);
}

// Draws a disc with a slot as 32 x 32 RGBA pixels, 4096 bytes. The colour bytes stay zero and
// alpha alone carries the shape. The centre lies at 15.5, between pixels, so the slot covers
// columns 14 to 17 and rows 10 to 21.
std::vector<uint8_t> tray_picture() {
  constexpr int kSize = 32;
  std::vector<uint8_t> rgba(kSize * kSize * 4, 0);
  const double c = (kSize - 1) / 2.0, radius = 14.0;
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      double d = std::hypot(x - c, y - c);
      // Smooths the edge over one pixel: a distance of 13.5 or less is full, 14.5 or more is
      // empty, and 14 gives 0.5, which is stored as alpha 128.
      double coverage = std::clamp(radius + 0.5 - d, 0.0, 1.0);
      // The cut-out: a short upright bar in the middle.
      if (std::abs(x - c) < 2.5 && std::abs(y - c) < 6.5) coverage = 0.0;
      rgba[(y * kSize + x) * 4 + 3] = static_cast<uint8_t>(std::lround(coverage * 255));
    }
  }
  return rgba;
}

// Disc and bar are parts of one path; the even-odd rule turns the inner bar into a hole, whatever
// colour the host fills in.
std::string tray_symbolic_svg() {
  // GTK hosts fill every path with the panel's foreground; Plasma reads the
  // ColorScheme-Text class; anything else draws it in the neutral grey.
  return R"(<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32">)"
         R"(<style id="current-color-scheme" type="text/css">.ColorScheme-Text { color:#bebebe; }</style>)"
         R"(<path class="ColorScheme-Text" fill="currentColor" fill-rule="evenodd" )"
         R"(d="M16 2a14 14 0 1 0 0 28a14 14 0 1 0 0-28zM13.5 9.5v13h5v-13z"/></svg>)"
         "\n";
}

std::expected<void, std::string> create_tray() {
  log::info("create_tray");
  auto app = fw::Application::current();
  if (!app) return std::unexpected(std::string("no application"));
  // Set before the attempt, so a refused icon still counts as wanted when a host appears later.
  g_wanted = true;
  fw::TrayConfig config;
  config.id = kTrayId;
  config.rgba = tray_picture();
  config.icon_as_template = true;
  config.symbolic_svg = tray_symbolic_svg();
  config.tooltip = "murmex";
  // The ids must match the strings compared in handle_menu_event; one without a match is only
  // logged as unknown.
  config.menu = {{"show-settings", "Show Settings"},
                 {"toggle-recording", "Toggle Recording"},
                 {"", "", true},
                 {"quit", "Quit"}};
  config.menu_on_left_click = true;
  config.on_menu_event = handle_menu_event;
  config.on_icon_event = handle_tray_icon_event;
  auto icon = app->add_tray(std::move(config));
  if (!icon) {
    watch_for_a_tray_host();
    return std::unexpected(icon.error());
  }
  log::info("tray_created");
  return {};
}

// A hidden icon is still found by its id and made visible again; a new one is built only when none
// is found.
std::expected<void, std::string> show_tray() {
  auto app = fw::Application::current();
  auto icon = app ? app->tray_by_id(kTrayId) : nullptr;
  if (!icon) return create_tray();
  (void)icon->set_visible(true);
  log::info("tray_shown");
  return {};
}

// The wish is cleared first, even when there is no icon, so a host that appears later does not
// bring it back.
void remove_tray() {
  g_wanted = false;
  auto app = fw::Application::current();
  auto icon = app ? app->tray_by_id(kTrayId) : nullptr;
  if (!icon) return;
  (void)icon->set_visible(false);
  log::info("tray_hidden");
}

void show_main_window() {
  auto app = fw::Application::current();
  auto window = app ? app->get_window("main") : nullptr;
  if (!window) {
    log::info("main_window_not_found");
    return;
  }
  // A failed show ends the attempt, while a failed unminimize or focus is logged and the remaining
  // steps still run.
  if (auto r = window->show(); !r) {
    log::error("main_window_show_failed", {{"error", r.error()}});
    return;
  }
  if (auto r = window->unminimize(); !r) log::error("main_window_unminimize_failed", {{"error", r.error()}});
  if (auto r = window->set_focus(); !r) log::error("main_window_focus_failed", {{"error", r.error()}});
  log::info("main_window_shown");
}

void handle_tray_icon_event(const fw::TrayIconEvent& event) {
  using Kind = fw::TrayIconEvent::Kind;
  // Acts on the release of the button only, so the press and release of one click do not both open
  // the window.
  if (event.kind == Kind::Click && event.state == fw::ButtonState::Up) {
    if (event.button == fw::MouseButton::Left) show_main_window();
    if (event.button == fw::MouseButton::Right) log::info("tray_right_clicked");
  } else if (event.kind == Kind::DoubleClick && event.button == fw::MouseButton::Left) {
    show_main_window();
  }
}

void handle_menu_event(const std::string& item_id) {
  log::info("handle_menu_event");
  log::info("tray_menu_clicked", {{"menu_item", item_id}});
  if (item_id == "show-settings") {
    show_main_window();
  } else if (item_id == "toggle-recording") {
    auto app = fw::Application::current();
    auto state = app ? app->try_state<AppState>() : nullptr;
    if (!state) {
      log::error("app_state_not_found");
      return;
    }
    auto c = current_control();
    // The flag is only read here; it decides whether the same menu item stops or starts.
    if (state->is_recording.load(std::memory_order_seq_cst)) {
      log::info("recording_stop_requested-tray");
      auto r = c.stop ? c.stop() : unavailable();
      if (!r)
        log::error("recording_stop_failed-tray", {{"error", r.error()}});
      else
        log::info("recording_stopped-tray");
    } else {
      log::info("recording_start_requested-tray");
      auto r = c.start ? c.start() : unavailable();
      if (!r)
        log::error("recording_start_failed-tray", {{"error", r.error()}});
      else
        log::info("recording_started-tray");
    }
  } else if (item_id == "quit") {
    log::info("quit_requested-tray_menu");
    if (auto app = fw::Application::current()) app->exit(0);
  } else {
    log::info("tray_menu_unknown", {{"menu_item", item_id}});
  }
}

}  // namespace murmex::tray
