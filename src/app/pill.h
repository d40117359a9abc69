#pragma once
// Where the pill window sits and whether it is on screen.
//
//   position_pill_window(preset)  moves the pill to a named spot ("top-left",
//                                 "top-center", "top-right", "bottom-left",
//                                 "bottom-right", anything else: bottom centre)
//                                 on the display that holds the pointer.
//   update_pill_visibility()      shows or hides it by `pill_indicator_mode`
//                                 and the recording flags (queued on the main
//                                 thread, not waited for).
//
// Both may be called from any thread and never fail: problems are logged and
// the pill stays as it was.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/types.h"

namespace murmex::pill {

inline constexpr double kPillWidth = 240;
inline constexpr double kPillHeight = 140;
inline constexpr double kMargin = 4;

// A display in logical pixels, in the same coordinates as the pointer.
struct ScreenFrame {
  double x = 0, y = 0, width = 0, height = 0;
};

// The desktop as the placement sees it (a fake in tests).
class PillDisplay {
 public:
  virtual ~PillDisplay() = default;
  // Pointer position in logical pixels; nothing when unknown.
  virtual std::optional<std::pair<double, double>> mouse_location() = 0;
  virtual std::vector<ScreenFrame> screens() = 0;
  virtual std::expected<std::vector<fw::Monitor>, std::string> monitors() = 0;
  // The monitor that holds the pill window now.
  virtual std::expected<std::optional<fw::Monitor>, std::string> current_monitor() = 0;
  virtual std::expected<std::optional<fw::Monitor>, std::string> primary_monitor() = 0;
};

// The physical top-left corner for the preset on this monitor.
fw::PhysicalPosition preset_position(const fw::Monitor& monitor, std::string_view preset);

// Chooses the monitor (pointer's display, then the pill's current one, then
// the primary) and returns where the pill goes; nothing when no monitor is
// known. Writes the placement's log records.
std::optional<fw::PhysicalPosition> compute_pill_position(PillDisplay& display, std::string_view preset);

void position_pill_window(const std::string& preset);

enum class VisibilityAction { Show, Hide, Leave };
// "never" hides; "when_recording" shows while recording or transcribing and
// otherwise leaves the pill alone; any other mode shows.
VisibilityAction visibility_action(std::string_view mode, bool is_recording, bool is_transcribing);

void update_pill_visibility();

// Where the pill's own body sits in its window (logical pixels), for screens
// without a compositor where the window is cut to that shape: bottom centre,
// as the pill page draws it at this `pill_size` (1-5).
struct PillShape {
  int x = 0, y = 0, width = 0, height = 0, radius = 0;
};
PillShape pill_shape(int pill_size);

// Hands the services the two calls above.
void install_pill_port();

}  // namespace murmex::pill
