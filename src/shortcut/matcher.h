#pragma once
// The shortcut matcher: a pure step function that turns modifier and key
// presses and releases into profile, cancel, end and capture events, and says
// whether an input belongs to a shortcut (the tap then withholds it).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "shortcut/hotkey_codec.h"

namespace murmex::shortcut {

enum class ModifierKey : uint8_t {
  CtrlLeft = 0,
  CtrlRight = 1,
  OptLeft = 2,
  OptRight = 3,
  ShiftLeft = 4,
  ShiftRight = 5,
  CmdLeft = 6,
  CmdRight = 7,
  Function = 8,
};

// "CtrlLeft" ... "CmdRight", "Fn".
std::string_view modifier_capture_name(ModifierKey key);
bool modifier_flag(const ModifierState& state, ModifierKey key);
void set_modifier_state(ModifierState& state, ModifierKey key, bool value);

struct ModifierPressed {
  ModifierKey key;
};
struct ModifierReleased {
  ModifierKey key;
};
struct KeyPressed {
  std::string token;
};
struct KeyReleased {
  std::string token;
};
using MatcherInput = std::variant<ModifierPressed, ModifierReleased, KeyPressed, KeyReleased>;

struct ProfilePressed {
  std::string profile_id;
  bool operator==(const ProfilePressed&) const = default;
};
struct ProfileReleased {
  std::string profile_id;
  bool operator==(const ProfileReleased&) const = default;
};
struct CancelPressed {
  bool operator==(const CancelPressed&) const = default;
};
struct CancelReleased {
  bool operator==(const CancelReleased&) const = default;
};
struct EndPressed {
  bool operator==(const EndPressed&) const = default;
};
struct EndReleased {
  bool operator==(const EndReleased&) const = default;
};
struct CapturePressed {
  PressedInput input;
  bool operator==(const CapturePressed&) const = default;
};
struct CaptureReleased {
  bool operator==(const CaptureReleased&) const = default;
};
using MatcherEvent = std::variant<ProfilePressed, ProfileReleased, CancelPressed, CancelReleased, EndPressed,
                                  EndReleased, CapturePressed, CaptureReleased>;

// Short text for logs and test failures, e.g. "ProfilePressed(dictate)".
std::string describe(const MatcherEvent& event);
std::string describe(const MatcherInput& input);

// Compiled patterns, published whole by the manager's owner thread.
struct MatcherSnapshot {
  std::vector<HotkeyPattern> cancel_patterns;
  std::vector<HotkeyPattern> end_patterns;
  std::unordered_map<std::string, HotkeyPattern> profiles;
  // Hold profiles: profile id -> the cancel patterns its recording will
  // register (Escape, and Escape with its modifiers). Escape pressed while
  // such a profile is held cancels, even before that recording has
  // registered its cancel key.
  std::unordered_map<std::string, std::vector<HotkeyPattern>> held_cancel;
  bool capture_active = false;
};

// Per-runner state; starts empty.
struct MatcherState {
  std::optional<std::string> held_key;
  std::optional<std::string> active_key;
  std::optional<std::string> active_profile;
  ModifierState modifiers;
  bool cancel_active = false;
  bool end_active = false;
};

struct MatcherOutcome {
  std::vector<MatcherEvent> events;
  bool consumed = false;
};

MatcherOutcome handle_input(MatcherState& state, const MatcherSnapshot& snapshot, const MatcherInput& input);
bool input_can_activate_pattern(const HotkeyPattern& pattern, const MatcherState& previous, const MatcherInput& input);
// The narrower list of modifier words used for cancel/end prefixes.
bool is_modifier_token(std::string_view token);

}  // namespace murmex::shortcut
