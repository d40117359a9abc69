#pragma once
// Compiling the registered hotkeys, and the cancel and end keys of a running
// recording, into the matcher snapshot that the keyboard runners read.
#include <expected>
#include <map>
#include <set>
#include <string>

#include "shortcut/matcher.h"

namespace murmex {
class AppState;
}

namespace murmex::shortcut {

// Profile id -> hotkey text. Empty hotkeys are left out (the profile is off).
using ProfileHotkeys = std::map<std::string, std::string>;

// `state` may be null (no application handle yet). `hold_profiles` names the
// profiles in hold mode. Fails with the first parse error.
std::expected<MatcherSnapshot, std::string> build_matcher_snapshot(const ProfileHotkeys& profiles, AppState* state,
                                                                   bool cancel_registered, bool capture_active,
                                                                   const std::set<std::string>& hold_profiles = {});

}  // namespace murmex::shortcut
