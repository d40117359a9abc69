#pragma once
// Shortcut profiles as the settings record stores them: one hotkey per slot
// ("dictate", "riff", optional "custom") with its trigger mode and action.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace murmex {

// How a profile's hotkey drives a recording. JSON: "hold", "toggle",
// "double_tap" ("doubletap" is read as an alias, never written).
enum class TriggerMode { Hold = 0, Toggle = 1, DoubleTap = 2 };
using ShortcutTriggerMode = TriggerMode;

std::string_view trigger_mode_name(TriggerMode mode);
// Exact text, "doubletap" included; the error lists the accepted texts.
std::expected<TriggerMode, std::string> parse_trigger_mode(std::string_view text);

// What a profile does when it fires. There is one kind of action, a
// recording, written as {"Record":{"polish_template_id":<string|null>}}.
struct ShortcutAction {
  std::optional<std::string> polish_template_id;

  static ShortcutAction record(std::optional<std::string> template_id = std::nullopt) {
    return ShortcutAction{std::move(template_id)};
  }
  bool operator==(const ShortcutAction&) const = default;
};

struct ShortcutProfile {
  std::string hotkey;  // empty: no hotkey set
  TriggerMode trigger_mode = TriggerMode::Hold;
  ShortcutAction action;

  static ShortcutProfile default_dictate();  // "Cmd+Slash", hold, no template
  static ShortcutProfile default_riff();     // "Opt+Slash", toggle, template "filler"
  bool operator==(const ShortcutProfile&) const = default;
};

struct ShortcutProfilesMap {
  ShortcutProfile dictate = ShortcutProfile::default_dictate();
  ShortcutProfile riff = ShortcutProfile::default_riff();
  std::optional<ShortcutProfile> custom;

  // Same as a default-constructed map.
  static ShortcutProfilesMap defaults() { return {}; }
  bool operator==(const ShortcutProfilesMap&) const = default;
};

}  // namespace murmex
