#pragma once
// What a settings file holds that still reads well, when the strict read of
// the whole record fails: each value that does not read as its setting takes
// the setting's default, a template or provider entry that cannot be read is
// dropped, and everything else is kept.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "state/settings.h"
#include "state/settings_json.h"

namespace murmex {

// Where a value sits: member names and element indices from the top.
using ValuePath = std::vector<std::variant<std::string, size_t>>;

// For people: "key", "key.member", "key[index]" ("settings" for the whole
// record). Each name is cut short and shows a control character as U+FFFD,
// and the whole is cut short too, so a hostile file cannot make it long.
std::string value_path_name(const ValuePath& path);

struct SalvagedSettings {
  AppSettings settings;
  // The settings given up or entries dropped, in the order met.
  std::vector<ValuePath> reset;
};

// Nothing when the value is no object (nothing in it can be told apart).
std::optional<SalvagedSettings> salvage_settings(const SettingsJson& value);

// Text the JSON parser refuses for single values or member names it cannot
// take (a number beyond a double; a string with a byte that is not UTF-8, a
// raw control character or a bad escape), made readable: such an array
// element becomes null (and fails its own read), such a member of an object
// is left out with its value (so a setting takes its default). Nothing when
// there was none or the whole text is one; the result may still be malformed
// in other ways. One pass, linear in the text.
struct NeutralisedText {
  std::string text;
  // Where each value or member name given up begins in the original text, in
  // order (none inside a member already left out for its name).
  std::vector<size_t> where;
};
std::optional<NeutralisedText> neutralise_unreadable_values(std::string_view text);

// Of the values and members given up (`where` of the same text), those
// that lie in none of the `covered` paths (already named by the salvage):
// the paths of the first `limit` (each name cut to what value_path_name
// shows), and how many more. One pass over the text.
struct UnreadableValues {
  std::vector<ValuePath> named;
  size_t more = 0;
};
UnreadableValues find_unreadable(std::string_view text, std::span<const size_t> where,
                                 std::span<const ValuePath> covered, size_t limit);

}  // namespace murmex
