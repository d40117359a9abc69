#pragma once
// What a settings file holds that still reads well, when the strict read of
// the whole record fails: each value that does not read as its setting takes
// the setting's default, a template or provider entry that cannot be read is
// dropped, and everything else is kept.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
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

// Where a value sits: member names and element indices from the top.
using ValuePath = std::vector<std::variant<std::string, size_t>>;
// "key", "key.member", "key[index]".
std::string value_path_name(const ValuePath& path);

// Text the JSON parser refuses for single values it cannot take (a number
// beyond a double; a string with a byte that is not UTF-8, a raw control
// character or a bad escape), with each such value replaced by null, and
// where each was. Nothing when there was no such value; the text may still
// be malformed in other ways.
struct NeutralisedText {
  std::string text;
  std::vector<ValuePath> where;
};
std::optional<NeutralisedText> neutralise_unreadable_values(std::string_view text);

// Removes each of those members from the parsed value, so that it takes its
// default (an array element stays null and fails its own read); returns
// their names. Nothing when the top-level value itself was one.
std::optional<std::vector<std::string>> drop_neutralised(SettingsJson& value, const std::vector<ValuePath>& where);

}  // namespace murmex
