#pragma once
// Placeholder: the settings record arrives with the settings module.
#include <optional>
#include <string>

namespace murmex {

enum class TriggerMode { Hold, Toggle, DoubleTap };

struct ShortcutProfile {
  std::string hotkey;
  TriggerMode trigger_mode = TriggerMode::Hold;
};

struct AppSettings {};

}  // namespace murmex
