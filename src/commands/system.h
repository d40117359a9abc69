#pragma once
// Small commands about the machine and the program's log files.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace murmex {
class AppState;
}

namespace murmex::commands::system {

// "default" first, then the input devices the recorder reports.
std::vector<std::string> get_audio_devices(AppState& state);
// The last `lines` lines across the rolled log files, oldest first, joined by "\n".
std::string get_log_content(uint64_t lines);
// Opens the log folder with the desktop's file browser (xdg-open). Blocks up
// to a few seconds to learn whether that worked: call it off the main thread.
std::expected<void, std::string> open_log_folder();
std::string get_platform();

}  // namespace murmex::commands::system

namespace murmex::commands {
void register_system_commands();
}
