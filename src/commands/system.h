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
// Opens the log folder with the desktop's file browser (xdg-open).
std::expected<void, std::string> open_log_folder();
std::string get_platform();

// Starts `program` with `args` (no shell), output discarded, not waited for;
// the child is reaped in the background. Error: the OS error text.
std::expected<void, std::string> spawn_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace murmex::commands::system

namespace murmex::commands {
void register_system_commands();
}
