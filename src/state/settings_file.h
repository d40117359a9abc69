#pragma once
// The settings file: settings.json in the data directory, loaded once when
// AppState is built (migrating older layouts) and rewritten whole on every
// change. Writes go to a temporary file in the same folder that is flushed
// and renamed over the old one, mode 0600 (the file holds API keys); a link
// to a file elsewhere is written through. A file that cannot be read is moved
// aside as settings.json.bad-<UTC time>, so a later save never overwrites it.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "state/settings.h"

namespace murmex {

class AppState;

// The reader refuses a larger settings file, so none is ever written.
inline constexpr size_t kMaxSettingsBytes = 4 * 1024 * 1024;
std::string settings_too_large_error(size_t bytes);
inline constexpr std::string_view kSettingsTooLargePrefix = "settings would take ";
// Far above any real object (the record itself has under 50 members), low
// enough that the order-keeping parser, slow per member, stays quick.
inline constexpr size_t kMaxSettingsObjectMembers = 10000;

// Hands the record's API keys to the log and error masking.
void register_configured_keys(const AppSettings& settings);

// AppPaths::data_dir() / "settings.json".
std::filesystem::path get_settings_path();

// Never fails: a missing or unreadable file yields the default record (the
// file set aside). Of a file that reads only in part (or holds values the
// setting rules refuse) a copy is kept aside and what read well is written
// in its place; when that cannot be written the file stays as it is and the
// program runs on what read well. Either is a start-up notice. Runs the
// migrations and writes the file back when one of them changed it.
AppSettings load_settings_from_disk();

// The record in a settings file's text, migrated; the error text otherwise.
// direct: read as it stands without the migrations (text the DOM parser
// refused but the settings reader accepts). salvaged: the whole record did
// not read (strict_error says why); what did is kept and `reset` names the
// settings that took their defaults, the entries dropped and the members
// left out for a name that does not read: the first kNamedResets, with
// `reset_more` counting the rest.
inline constexpr size_t kNamedResets = 5;
struct ParsedSettings {
  AppSettings settings{};
  bool migrated = false;
  bool direct = false;
  bool salvaged = false;
  std::vector<std::string> reset{};
  size_t reset_more = 0;
  std::string strict_error{};
};
std::expected<ParsedSettings, std::string> parse_settings_text(std::string_view text);
// "a, b and 3 more": the start-up notice's detail.
std::string reset_summary(const ParsedSettings& parsed);

// Creates the folder, serialises the record pretty-printed and replaces the
// file atomically. No log record. For writers that already hold the settings
// mutex (update_settings, the template commands).
std::expected<void, std::string> write_settings_file(const AppSettings& settings);

// Takes the settings mutex itself and writes the record as it stands; call it
// without holding that mutex. Logs "settings_saved_to_disk" on success.
std::expected<void, std::string> save_settings_internal(AppState& state);

}  // namespace murmex
