#pragma once
// What a settings file holds that still reads well, when the strict read of
// the whole record fails: each value that does not read as its setting takes
// the setting's default, a template or provider entry that cannot be read is
// dropped, and everything else is kept.
#include <optional>
#include <string>
#include <vector>

#include "state/settings.h"
#include "state/settings_json.h"

namespace murmex {

struct SalvagedSettings {
  AppSettings settings;
  // The settings given up, as "key", "key.member" or "key[index]".
  std::vector<std::string> reset;
};

// Nothing when the value is no object (nothing in it can be told apart).
std::optional<SalvagedSettings> salvage_settings(const SettingsJson& value);

}  // namespace murmex
