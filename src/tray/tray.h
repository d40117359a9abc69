#pragma once
// The tray icon "murmex-tray" with its menu (Show Settings, Toggle Recording,
// Quit). It is shown while the `stay_in_tray` setting is on.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "framework/tray_icon.h"

namespace murmex::tray {

inline constexpr const char* kTrayId = "murmex-tray";

// The 32 x 32 RGBA picture: a black disc with a small cut-out mark.
std::vector<uint8_t> tray_picture();
// The same shape as a symbolic SVG the panel recolours.
std::string tray_symbolic_svg();

std::expected<void, std::string> create_tray();
// Makes the icon visible, creating it when it does not exist yet.
std::expected<void, std::string> show_tray();
// Hides the icon when it exists.
void remove_tray();

void handle_menu_event(const std::string& item_id);
void handle_tray_icon_event(const fw::TrayIconEvent& event);
// The tray's way of bringing the main window forward.
void show_main_window();

// How the tray starts and stops a dictation (installed by the recording
// pipeline). While unset, "Toggle Recording" reports that it is unavailable.
struct RecordingControl {
  std::function<std::expected<void, std::string>()> start;  // no shortcut profile
  std::function<std::expected<void, std::string>()> stop;
};
void set_recording_control(RecordingControl control);

}  // namespace murmex::tray
