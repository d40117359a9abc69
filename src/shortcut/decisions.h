#pragma once
// What a profile press or release does: start a recording, stop it, arm a
// double tap, or nothing. Pure apart from one atomic read of the state.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "state/shortcut_profile.h"

namespace murmex {
class AppState;
}

namespace murmex::shortcut {

enum class TriggerPhase { Pressed, Released };

struct ShortcutDecisionContext {
  bool capture_active = false;
  bool recording_active = false;
  TriggerMode trigger_mode = TriggerMode::Hold;
};

enum class PrimaryShortcutAction { None = 0, Start = 1, Stop = 2 };
enum class DoubleTapShortcutAction { None = 0, Arm = 1, Start = 2, Stop = 3 };

// The first press of a double-tap profile, waiting for its second press.
struct PendingDoubleTap {
  std::string profile_id;
  std::chrono::steady_clock::time_point armed_at;
};

inline constexpr std::chrono::milliseconds kDoubleTapWindow{500};

// "dictate", "riff", "custom" (when present); exact, case-sensitive.
const ShortcutProfile* get_profile_by_key(const ShortcutProfilesMap& map, std::string_view key);

ShortcutDecisionContext primary_shortcut_context(const AppState& state, bool capture_active,
                                                 const std::optional<ShortcutProfile>& profile);

PrimaryShortcutAction primary_shortcut_action(const ShortcutDecisionContext& context, TriggerPhase phase);

DoubleTapShortcutAction double_tap_shortcut_action(const ShortcutDecisionContext& context, TriggerPhase phase,
                                                   std::string_view profile_id,
                                                   const std::optional<std::string>& pending_profile_id,
                                                   std::optional<std::chrono::steady_clock::duration> elapsed,
                                                   std::chrono::steady_clock::duration window);

}  // namespace murmex::shortcut
