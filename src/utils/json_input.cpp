/*
 * Bounds the shape of JSON text before it is parsed and shortens the parser's messages after a
 * failure. Both limit checks share structure_within, a single pass that tracks string state; their
 * callbacks keep the counters and end the scan by returning false. Neither check validates, so
 * malformed text can pass them and is left to the parser.
 */
#include "utils/json_input.h"

#include <vector>

namespace murmex::json_input {

namespace {

// Calls on_char for each character outside strings; stops when it returns false.
template <typename F>
bool structure_within(std::string_view text, F on_char) {
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (!on_char(c))
      return false;
  }
  return true;
}

}  // namespace

bool nesting_within(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  return structure_within(text, [&](char c) {
    if (c == '[' || c == '{') return ++depth <= max_depth;
    // A stray closer leaves depth at zero; otherwise the unsigned count would wrap and later
    // openers be undercounted.
    if ((c == ']' || c == '}') && depth > 0) --depth;
    return true;
  });
}

bool object_members_within(std::string_view text, std::size_t max_members) {
  // One entry per open bracket: the commas so far in an object, or kNotObject.
  constexpr std::size_t kNotObject = static_cast<std::size_t>(-1);
  std::vector<std::size_t> open;
  // n commas mean n + 1 members: with max_members 3 the second comma passes (2 < 3) and the third
  // ends the scan.
  return structure_within(text, [&](char c) {
    if (c == '{')
      open.push_back(0);
    else if (c == '[')
      open.push_back(kNotObject);
    else if ((c == '}' || c == ']') && !open.empty())
      open.pop_back();
    else if (c == ',' && !open.empty() && open.back() != kNotObject)
      return ++open.back() < max_members;
    return true;
  });
}

std::string too_deep_error(std::size_t max_depth) {
  return "JSON nested deeper than " + std::to_string(max_depth) + " levels";
}

std::string error_text(const std::exception& e) {
  std::string text = e.what();
  if (text.starts_with("[json.exception")) {
    if (auto p = text.find("] "); p != std::string::npos) text.erase(0, p + 2);
  }
  if (auto p = text.find("; last read:"); p != std::string::npos) {
    // Keep what the parser expected, drop the excerpt.
    auto expected = text.rfind("'; expected ");
    // The search runs from the end, so the same words inside the excerpt are not taken for its
    // end; + 1 skips the closing quote.
    text = text.substr(0, p) + (expected == std::string::npos || expected < p ? std::string() : text.substr(expected + 1));
  }
  return text;
}

}  // namespace murmex::json_input
