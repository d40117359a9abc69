#pragma once
// The hotkey and profile commands: read and change the shortcut profiles and
// capture a new hotkey from the keyboard, keeping the settings record, the
// shortcut manager's registrations and the web UI's copy in step.
#include <expected>
#include <string>
#include <string_view>

#include "state/shortcut_profile.h"

namespace murmex::commands {

// "dictate", "riff" and "custom" pass.
std::expected<void, std::string> validate_profile_key(std::string_view key);
// "hotkey_conflict:<key>" when another profile already uses the hotkey.
// Hotkeys are compared in their canonical form, so "cmd+/" conflicts with
// "Cmd+Slash"; an empty hotkey never conflicts.
std::expected<void, std::string> validate_hotkey_uniqueness(const ShortcutProfilesMap& map, std::string_view key,
                                                            std::string_view hotkey);
// Sets the profile of that key ("custom" is created when absent).
void update_profile_in_map(ShortcutProfilesMap& map, std::string_view key, ShortcutProfile profile);

void register_hotkey_commands();

}  // namespace murmex::commands
