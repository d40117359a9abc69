#pragma once
// JSON form of the settings record and its sub-records.
//
// Writing: every key, in declaration order (the provider maps in no fixed
// order). Reading is strict: unknown keys are skipped and missing keys take
// their defaults, but a known key with a value of the wrong JSON type, an
// integer out of range or with a fraction, or a failing nested record fails
// the whole read. Records are also accepted as an array of their field values
// in declaration order. Error texts name what was found and what was
// expected; string values are described by their length only, never quoted,
// so an error can be logged without leaking a key or dictated text.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "state/settings.h"

namespace murmex {

using SettingsJson = nlohmann::ordered_json;

SettingsJson to_json(TriggerMode v);
SettingsJson to_json(const ShortcutAction& v);
SettingsJson to_json(const ShortcutProfile& v);
SettingsJson to_json(const ShortcutProfilesMap& v);
SettingsJson to_json(const CloudSttConfig& v);
SettingsJson to_json(const CloudProviderConfig& v);
SettingsJson to_json(const LocalPolishRuntimeSettings& v);
SettingsJson to_json(const CustomPolishTemplate& v);
SettingsJson to_json(const CloudSttConfigs& v);
SettingsJson to_json(const CloudPolishConfigs& v);
SettingsJson to_json(const CustomPolishTemplates& v);
SettingsJson to_json(const AppSettings& v);

// The settings file's layout: two-space indentation, no final line feed.
// Throws nlohmann::json::exception only for text that is not UTF-8.
std::string to_pretty_json(const AppSettings& v);
// No white space at all (IPC results, event payloads).
std::string to_compact_json(const AppSettings& v);

// Reads a parsed JSON value. A parsed value holds each key once (the parser
// kept the last occurrence).
template <typename T>
std::expected<T, std::string> from_json(const SettingsJson& value);

// Reads JSON text. Beyond from_json: the text must be well-formed JSON with
// nothing but white space after the value, and a record's known key given
// twice in one object is a "duplicate field" error.
template <typename T>
std::expected<T, std::string> from_json_text(std::string_view text);

// Supported T for both readers.
#define MURMEX_SETTINGS_JSON_TYPES(X) \
  X(TriggerMode)                      \
  X(ShortcutAction)                   \
  X(ShortcutProfile)                  \
  X(ShortcutProfilesMap)              \
  X(CloudSttConfig)                   \
  X(CloudProviderConfig)              \
  X(LocalPolishRuntimeSettings)       \
  X(CustomPolishTemplate)             \
  X(LegacyCloudSttConfig)             \
  X(LegacyCloudProviderConfig)        \
  X(CloudSttConfigs)                  \
  X(CloudPolishConfigs)               \
  X(CustomPolishTemplates)            \
  X(AppSettings)

#define MURMEX_SETTINGS_JSON_EXTERN(T)                                          \
  extern template std::expected<T, std::string> from_json<T>(const SettingsJson&); \
  extern template std::expected<T, std::string> from_json_text<T>(std::string_view);
MURMEX_SETTINGS_JSON_TYPES(MURMEX_SETTINGS_JSON_EXTERN)
#undef MURMEX_SETTINGS_JSON_EXTERN

}  // namespace murmex
