#pragma once
// Start on login: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/<name>.desktop.
#include <expected>
#include <filesystem>
#include <string>

namespace murmex::fw {

// The entry's path for a program name.
std::filesystem::path autostart_entry_path(const std::string& name);

// Writes (enabled) or removes (disabled) the entry that starts `executable`
// at login. Removing an absent entry succeeds.
std::expected<void, std::string> set_autostart(const std::string& name, const std::filesystem::path& executable,
                                               bool enabled);

}  // namespace murmex::fw
