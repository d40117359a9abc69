#pragma once
// What a stored setting may hold, beyond its JSON type. The same rules hold
// for a value the user sets and for one read from the settings file, so a
// value refused on one path never arrives by another.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/settings.h"

namespace murmex::setting_rules {

bool pill_size_allowed(uint64_t size);
// The colour as stored ("#" and six lower-case hex digits), or nothing.
std::optional<std::string> pill_colour(std::string_view text);
// Empty (found on its own) or an absolute path: a relative one would be run
// from whatever folder the program was started in.
bool server_command_form_allowed(std::string_view command);

// Resets each value of the record these rules refuse to its default and
// names it ("pill_size", "local_polish_runtime.server_command").
std::vector<std::string> reset_refused(AppSettings& settings);

}  // namespace murmex::setting_rules
