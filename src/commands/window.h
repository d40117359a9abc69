#pragma once
// The seven window commands: show/hide the main window, show/hide/move/query
// the pill, and the snapshot command that only end-to-end builds answer.
#include <cstdint>

namespace murmex::commands {

void register_window_commands();

// A JSON number as a signed 32-bit pixel: truncated toward zero, clamped to
// the 32-bit range, NaN as 0.
int32_t pixel_from_double(double v);

}  // namespace murmex::commands
