/*
 * Places the pill window on a monitor and shows, hides or reshapes it according to the settings
 * and recording flags. Placement picks a monitor through the PillDisplay interface, works out a
 * physical corner for the preset and moves the window. Visibility takes a snapshot of mode and
 * flags on the calling thread, then queues the window work on the main thread. Services reach both
 * through the port installed at the end.
 */
#include "app/pill.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "framework/application.h"
#include "logging/log.h"
#include "services/pill_port.h"
#include "state/app_state.h"

namespace murmex::pill {

namespace {

// Casting a double that does not fit into int32_t is undefined behaviour, so NaN becomes 0 and
// values out of range stop at the nearest limit. Fractions are cut towards zero: 7.9 gives 7.
int32_t trunc_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

std::string monitor_name(const fw::Monitor& m) { return m.name.value_or("none"); }

// The real desktop, through the framework.
class FrameworkDisplay : public PillDisplay {
 public:
  FrameworkDisplay(std::shared_ptr<fw::Application> app, std::shared_ptr<fw::WebviewWindow> pill)
      : app_(std::move(app)), pill_(std::move(pill)) {}

  std::optional<std::pair<double, double>> mouse_location() override {
    auto p = app_->cursor_position();
    if (!p) return std::nullopt;
    return *p;
  }
  std::vector<ScreenFrame> screens() override {
    std::vector<ScreenFrame> out;
    auto list = app_->available_monitors();
    if (!list) return out;
    for (const auto& m : *list) {
      // Monitors come in physical pixels and the pointer is compared in logical ones, hence the
      // division: 3840 x 2160 at scale 2 becomes 1920 x 1080. A scale of zero or less counts as 1.
      double s = m.scale_factor > 0 ? m.scale_factor : 1.0;
      out.push_back({m.position.x / s, m.position.y / s, m.size.width / s, m.size.height / s});
    }
    return out;
  }
  std::expected<std::vector<fw::Monitor>, std::string> monitors() override { return app_->available_monitors(); }
  std::expected<std::optional<fw::Monitor>, std::string> current_monitor() override {
    return pill_->current_monitor();
  }
  std::expected<std::optional<fw::Monitor>, std::string> primary_monitor() override {
    return app_->primary_monitor();
  }

 private:
  std::shared_ptr<fw::Application> app_;
  std::shared_ptr<fw::WebviewWindow> pill_;
};

// The monitor of the screen under the pointer, or nothing.
std::optional<fw::Monitor> monitor_under_cursor(PillDisplay& display) {
  auto mouse = display.mouse_location();
  if (!mouse) {
    log::debug("monitor_not_found_cursor");
    return std::nullopt;
  }
  auto [mx, my] = *mouse;
  log::debug("mouse_cursor_position", {{"x", mx}, {"y", my}});
  auto screens = display.screens();
  for (size_t i = 0; i < screens.size(); ++i) {
    const auto& f = screens[i];
    // The right and bottom edges are exclusive, so a pointer on a shared border belongs to one
    // screen only: with screens at 0-1920 and 1920-3840, x = 1920 is in the second.
    if (!(f.x <= mx && mx < f.x + f.width && f.y <= my && my < f.y + f.height)) continue;
    log::debug("screen_contains_cursor", {{"screen", i}, {"x", f.x}, {"y", f.y}});
    auto first = display.monitors();
    if (!first) return std::nullopt;
    for (const auto& m : *first) {
      double s = m.scale_factor;
      double logical_x = m.position.x / s;
      // The screen frame carries no monitor identity, so the monitor is found again by its logical
      // left edge and width. The tolerance of 2 absorbs rounding from the scale division.
      if (std::abs(logical_x - f.x) < 2.0 && std::abs(m.size.width / s - f.width) < 2.0) {
        log::debug("monitor_matched_position_width",
                  {{"monitor", monitor_name(m)}, {"logical_x", logical_x}, {"screen_x", f.x}});
        return m;
      }
    }
    // Second try when no left edge and width agreed: size alone, with a wider tolerance of 10. If
    // this finds nothing either, the search goes on with the next screen.
    auto second = display.monitors();
    if (!second) return std::nullopt;
    for (const auto& m : *second) {
      double s = m.scale_factor;
      if (std::abs(m.size.width / s - f.width) < 10.0 && std::abs(m.size.height / s - f.height) < 10.0) {
        log::debug("monitor_matched_size_fallback", {{"monitor", monitor_name(m)}});
        return m;
      }
    }
  }
  log::debug("monitor_not_found_cursor");
  return std::nullopt;
}

}  // namespace

// Scales the logical margin and window size to physical pixels, finds the offset inside the
// monitor and adds the monitor's origin, which may be non-zero or negative on a multi-monitor
// desktop. For 3840 x 2160 at scale 2 and origin (0, 0), the margin is 8 and the window 480 x 280,
// so "bottom-right" gives (3352, 1872).
fw::PhysicalPosition preset_position(const fw::Monitor& monitor, std::string_view preset) {
  double s = monitor.scale_factor;
  int32_t g = trunc_i32(kMargin * s);
  int32_t pw = trunc_i32(kPillWidth * s);
  int32_t ph = trunc_i32(kPillHeight * s);
  auto w = static_cast<int32_t>(monitor.size.width);
  auto h = static_cast<int32_t>(monitor.size.height);
  int32_t ox, oy;
  if (preset == "top-left") {
    ox = g, oy = g;
  } else if (preset == "top-center") {
    ox = (w - pw) / 2, oy = g;
  } else if (preset == "top-right") {
    ox = w - pw - g, oy = g;
  } else if (preset == "bottom-left") {
    ox = g, oy = h - ph - g;
  } else if (preset == "bottom-right") {
    ox = w - pw - g, oy = h - ph - g;
  } else {
    // Bottom centre also serves unknown preset names, so a bad setting still yields a place. In
    // the example above it is (1680, 1872).
    ox = (w - pw) / 2, oy = h - ph - g;
  }
  return {monitor.position.x + ox, monitor.position.y + oy};
}

std::optional<fw::PhysicalPosition> compute_pill_position(PillDisplay& display, std::string_view preset) {
  auto monitor = monitor_under_cursor(display);
  if (!monitor) {
    log::debug("monitor_fallback_current");
    auto current = display.current_monitor();
    // Two checks in one: the query succeeded, and it found a monitor. A failed query is treated
    // like an empty answer and leads on to the primary monitor.
    if (current && *current) {
      monitor = **current;
    } else {
      log::debug("monitor_fallback_primary");
      auto primary = display.primary_monitor();
      if (primary && *primary) monitor = **primary;
    }
  }
  if (!monitor) {
    log::info("monitor_not_found");
    return std::nullopt;
  }
  log::debug("monitor_selected_positioning", {{"monitor", monitor_name(*monitor)}});
  return preset_position(*monitor, preset);
}

void position_pill_window(const std::string& preset) {
  log::debug("pill_position_requested", {{"preset", preset}});
  auto app = fw::Application::current();
  auto pill = app ? app->get_window("pill") : nullptr;
  if (!pill) {
    log::info("pill_window_not_found");
    return;
  }
  FrameworkDisplay display(app, pill);
  if (auto pos = compute_pill_position(display, preset)) (void)pill->set_outer_position(*pos);
}

VisibilityAction visibility_action(std::string_view mode, bool is_recording, bool is_transcribing) {
  if (mode == "never") return VisibilityAction::Hide;
  if (mode == "when_recording") return is_recording || is_transcribing ? VisibilityAction::Show : VisibilityAction::Leave;
  return VisibilityAction::Show;
}

PillShape pill_shape(int pill_size) {
  // The page's scale per size and its body: 34 px high, 14 px above the
  // window's bottom edge; wide enough for the recording bars.
  static constexpr double kScale[] = {0.8, 1.0, 1.15, 1.3, 1.45};
  // Sizes outside 1-5 are clamped before the lookup, so the index stays within the table: 0 is
  // drawn as 1 and 9 as 5.
  const double scale = kScale[std::clamp(pill_size, 1, 5) - 1];
  PillShape shape;
  shape.height = static_cast<int>(std::lround(34 * scale));
  shape.width = static_cast<int>(std::lround(112 * scale));
  // At size 5 (scale 1.45) the body is 162 x 49, which puts x at (240 - 162) / 2 = 39, y at 140 -
  // 14 - 49 = 77 and the radius at 24.
  shape.x = static_cast<int>(kPillWidth - shape.width) / 2;
  shape.y = static_cast<int>(kPillHeight) - 14 - shape.height;
  shape.radius = shape.height / 2;
  return shape;
}

namespace {
// Accepts "#rrggbb" and returns it as one number, so "#ff8000" gives 0xff8000. A wrong length, a
// missing '#' or trailing characters that are not hex give the default colour.
unsigned parse_rgb(const std::string& colour) {
  if (colour.size() == 7 && colour[0] == '#') {
    char* end = nullptr;
    unsigned long v = std::strtoul(colour.c_str() + 1, &end, 16);
    if (end && *end == '\0') return static_cast<unsigned>(v);
  }
  return 0x1d1d1d;
}

// On a screen without a compositor: cut the window to the pill's body until
// the page draws the shape of what it shows (the body and any message above it).
void shape_pill(fw::WebviewWindow& pill, AppState& state) {
  if (!pill.shaped()) return;
  auto settings = state.settings.copy();
  auto r = pill.set_shape_colour(parse_rgb(settings.pill_background_color));
  // Once the page has supplied a shape, only the colour is refreshed here; setting the computed
  // body again would cut off whatever else the page shows. A failed colour call skips this step
  // and is logged below.
  if (r && !pill.shape_from_page()) {
    auto shape = pill_shape(settings.pill_size);
    r = pill.set_shape({{shape.x, shape.y, shape.width, shape.height, shape.radius}});
  }
  if (!r) log::warn("pill_shape_failed", {{"error", r.error()}});
}
}  // namespace

void update_pill_visibility() {
  log::debug("update_pill_visibility_entered");
  auto app = fw::Application::current();
  auto state = app ? app->try_state<AppState>() : nullptr;
  if (!state) {
    log::error("update_pill_visibility_app_state_not_available");
    return;
  }
  log::debug("update_pill_visibility_state_acquired");
  // Mode and flags are copied now because the queued work runs later. It acts on the values as
  // they were at this call, not on those current when the main thread gets to it.
  std::string mode = state->settings.lock()->pill_indicator_mode;
  bool recording = state->is_recording.load(std::memory_order_seq_cst);
  bool transcribing = state->is_transcribing.load(std::memory_order_seq_cst);
  log::debug("update_pill_visibility_state",
            {{"indicator_mode", mode}, {"is_recording", recording}, {"is_transcribing", transcribing}});

  (void)app->run_on_main([app, state, mode, recording, transcribing] {
    log::debug("update_pill_visibility_main_thread");
    auto pill = app->get_window("pill");
    // Shaping comes before showing, so the window does not appear uncut first. Mode "never" skips
    // it, since the window is about to be hidden.
    if (pill && mode != "never") shape_pill(*pill, *state);
    if (!pill) {
      log::warn("update_pill_visibility_window_not_found");
    } else {
      log::debug("update_pill_visibility_window_found");
      if (mode == "never") {
        log::debug("update_pill_visibility_mode_never");
        (void)pill->hide();
        log::info("pill_visibility_hidden", {{"mode", "never"}});
      } else if (mode == "when_recording") {
        log::debug("update_pill_visibility_mode_when_recording");
        // In this mode the answer is either Show or Leave. Leave does nothing at all: when
        // recording ends, this function does not hide a pill that is already on screen.
        if (visibility_action(mode, recording, transcribing) == VisibilityAction::Show) {
          log::debug("update_pill_visibility_showing_window");
          log::debug("update_pill_visibility_macos_show");
          if (pill->native_handle()) {
            log::debug("update_pill_visibility_ns_window_ok");
            log::debug("update_pill_visibility_before_orderfront");
            (void)pill->show_without_focus();
            log::debug("update_pill_visibility_after_orderfront");
          } else {
            log::error("update_pill_visibility_ns_window_failed");
          }
          log::info("pill_visibility_shown",
                    {{"mode", "when_recording"}, {"is_recording", recording}, {"is_transcribing", transcribing}});
        }
      } else {
        log::debug("update_pill_visibility_mode_always");
        if (pill->native_handle()) (void)pill->show_without_focus();
        log::info("pill_visibility_shown", {{"mode", "always"}});
      }
    }
    log::debug("update_pill_visibility_completed");
  });
}

namespace {
// Lets the services move and refresh the pill through their own interface, without depending on
// the window code here.
class WindowPillPort final : public services::PillPort {
 public:
  void position(const std::string& preset) override { position_pill_window(preset); }
  void update_visibility() override { update_pill_visibility(); }
};
}  // namespace

void install_pill_port() { services::install_pill_port(std::make_shared<WindowPillPort>()); }

}  // namespace murmex::pill
