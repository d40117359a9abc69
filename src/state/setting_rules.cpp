/*
 * Checks single settings values and repairs a whole record. reset_refused applies the three checks
 * in place, and parse_settings_text adds the names it returns to its list of reset values.
 */
#include "state/setting_rules.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace murmex::setting_rules {

// Taking 64 bits lets a number be tested before it is narrowed to the record's uint8_t, where 258
// would become 2.
bool pill_size_allowed(uint64_t size) { return size >= 1 && size <= 5; }

std::optional<std::string> pill_colour(std::string_view text) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return std::nullopt;
  // For " #1D1D1D " b is 1 and the last kept index 7, so 7 characters remain; "#fff" then fails
  // the length test.
  std::string colour(text.substr(b, text.find_last_not_of(ws) - b + 1));
  if (colour.size() != 7 || colour[0] != '#') return std::nullopt;
  if (!std::all_of(colour.begin() + 1, colour.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  std::transform(colour.begin(), colour.end(), colour.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return colour;
}

bool server_command_form_allowed(std::string_view command) {
  // An empty path is not absolute, so the empty command needs its own test.
  return command.empty() || std::filesystem::path(std::string(command)).is_absolute();
}

std::vector<std::string> reset_refused(AppSettings& s) {
  // The defaults pass all three checks, so a second call on the same record resets nothing.
  const AppSettings defaults = AppSettings::defaults();
  std::vector<std::string> reset;
  if (!pill_size_allowed(s.pill_size)) {
    s.pill_size = defaults.pill_size;
    reset.emplace_back("pill_size");
  }
  if (!pill_colour(s.pill_background_color)) {
    s.pill_background_color = defaults.pill_background_color;
    reset.emplace_back("pill_background_color");
  }
  if (!server_command_form_allowed(s.local_polish_runtime.server_command)) {
    s.local_polish_runtime.server_command = defaults.local_polish_runtime.server_command;
    reset.emplace_back("local_polish_runtime.server_command");
  }
  return reset;
}

}  // namespace murmex::setting_rules
