#pragma once
// Reading the settings record and changing it one key at a time.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/settings.h"

namespace murmex {
class AppState;
}

namespace murmex::commands::settings {

AppSettings get_settings(AppState& state);

// Applies one key, saves the file and emits "settings-changed" under the
// settings mutex, then runs the change's side effects. A value the key does
// not accept is refused with an error and nothing is saved or emitted; when
// the file cannot be written the record in memory is left as it was.
std::expected<void, std::string> update_settings(AppState& state, std::string_view key,
                                                 const nlohmann::ordered_json& value);

std::vector<std::string> get_available_subdomains(std::string_view domain);

// Resident memory of this process in MiB; 0 when unknown.
uint64_t get_process_rss_mb();

}  // namespace murmex::commands::settings

namespace murmex::commands {
void register_settings_commands();
}
