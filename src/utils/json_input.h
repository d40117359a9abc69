#pragma once
// Parsing JSON that comes from outside the program (files, IPC arguments,
// page messages, server answers): nesting is bounded before anything is
// built, and error texts carry positions only, never what was read (a
// damaged file or an answer can hold an API key).
#include <cstddef>
#include <exception>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace murmex::json_input {

// Deep enough for any real document, shallow enough that copying or
// destroying a value never exhausts the stack.
inline constexpr std::size_t kMaxDepth = 256;

// True when no array or object in text is nested deeper than max_depth
// (brackets inside strings do not count). Linear, stops at the first excess.
bool nesting_within(std::string_view text, std::size_t max_depth = kMaxDepth);

// True when no object in text has more than max_members members, counted by its
// commas outside strings. Linear: the order-keeping parser looks up each new
// member among those before it, so a huge object must be refused first.
bool object_members_within(std::string_view text, std::size_t max_members);

// The text refused for nesting.
std::string too_deep_error(std::size_t max_depth = kMaxDepth);

// A parser exception's text without its "[json.exception…]" tag and
// without the "last read" excerpt of the input.
std::string error_text(const std::exception& e);

// True when the value's text form is at most about max_bytes long (strings
// and keys by their bytes, every other value a few bytes). Stops at the
// first excess, so a huge value costs no more than the limit.
template <typename J>
bool size_within(const J& value, std::size_t max_bytes) {
  std::size_t total = 0;
  auto walk = [&](auto& self, const J& v) -> bool {
    if (v.is_string()) {
      total += v.template get_ref<const typename J::string_t&>().size() + 2;
    } else if (v.is_object()) {
      total += 2;
      for (auto it = v.begin(); it != v.end(); ++it) {
        total += it.key().size() + 4;
        if (total > max_bytes || !self(self, it.value())) return false;
      }
    } else if (v.is_array()) {
      total += 2;
      for (const auto& item : v)
        if (++total > max_bytes || !self(self, item)) return false;
    } else {
      total += 8;
    }
    return total <= max_bytes;
  };
  return walk(walk, value);
}

template <typename J = nlohmann::json>
std::expected<J, std::string> parse(std::string_view text, std::size_t max_depth = kMaxDepth) {
  if (!nesting_within(text, max_depth)) return std::unexpected(too_deep_error(max_depth));
  try {
    return J::parse(text);
  } catch (const std::exception& e) {
    return std::unexpected(error_text(e));
  }
}

}  // namespace murmex::json_input
