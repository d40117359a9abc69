#pragma once
// Hotkey text format: "+"-joined tokens, modifiers first (Ctrl, Opt, Shift,
// Cmd, Fn; sided forms such as CmdLeft allowed), then at most one key.
// Pure functions: parsing, the canonical text, matching a pattern against the
// held modifiers and key, and turning a captured key sequence into a hotkey.
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace murmex::shortcut {

// Which key of a modifier pair a pattern requires.
enum class ModifierSide : uint8_t { Any = 0, LeftOnly = 1, RightOnly = 2 };

struct HotkeyPattern {
  std::string canonical;
  std::optional<ModifierSide> ctrl;
  std::optional<ModifierSide> opt;
  std::optional<ModifierSide> shift;
  std::optional<ModifierSide> cmd;
  bool function = false;
  std::optional<std::string> key;
  bool operator==(const HotkeyPattern&) const = default;
};

// The modifiers held at one moment; the matcher numbers them 0 to 8.
struct ModifierState {
  bool ctrl_left = false;
  bool ctrl_right = false;
  bool opt_left = false;
  bool opt_right = false;
  bool shift_left = false;
  bool shift_right = false;
  bool cmd_left = false;
  bool cmd_right = false;
  bool function = false;
  bool operator==(const ModifierState&) const = default;
};

// One input recorded during a hotkey capture: a modifier name or a key token.
struct PressedModifier {
  std::string name;
  bool operator==(const PressedModifier&) const = default;
};
struct PressedKey {
  std::string token;
  bool operator==(const PressedKey&) const = default;
};
using PressedInput = std::variant<PressedModifier, PressedKey>;

struct NormalizedModifier {
  std::string name;  // canonical, e.g. "CmdLeft"
  ModifierSide side;
  bool operator==(const NormalizedModifier&) const = default;
};

inline constexpr std::string_view kErrEmptyHotkey = "Hotkey cannot be empty.";
inline constexpr std::string_view kErrMultipleKeys = "Multiple keys not supported. Use modifiers + single key.";
inline constexpr std::string_view kErrModifierOnly =
    "Modifier-only hotkey not supported. Press a key after modifiers.";
inline constexpr std::string_view kErrSingleKey =
    "Single key requires a modifier (e.g., Cmd+A, Shift+Space). F1-F20 and Fn are exceptions.";

std::expected<HotkeyPattern, std::string> parse_hotkey_pattern(std::string_view text);
std::expected<std::string, std::string> canonicalize_hotkey_string(std::string_view text);
bool pattern_matches_state(const HotkeyPattern& pattern, const ModifierState& modifiers,
                           const std::optional<std::string>& key);
std::expected<std::string, std::string> analyze_pressed_sequence(const std::vector<PressedInput>& inputs);
std::expected<NormalizedModifier, std::string> normalize_modifier_token(std::string_view token);
std::string normalize_key_token(std::string_view token);
// Names ordered by their bytes; grouped Ctrl, Opt, Shift, Cmd, Fn, then the key.
std::string build_hotkey_string(const std::set<std::string>& names, const std::optional<std::string>& key);
bool modifier_matches(std::optional<ModifierSide> requirement, bool left, bool right);
bool is_function_key_name(std::string_view text);
// A global hotkey is withheld from every application, so a key that types
// something needs a modifier with it; function keys, Fn and modifier-only
// hotkeys may stand alone. An empty text (no hotkey) passes; a text that
// does not parse gives its parse error.
std::expected<void, std::string> check_global_hotkey(std::string_view text);

}  // namespace murmex::shortcut
