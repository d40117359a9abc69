#include "utils/json_input.h"

namespace murmex::json_input {

bool nesting_within(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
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
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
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
    text = text.substr(0, p) + (expected == std::string::npos || expected < p ? std::string() : text.substr(expected + 1));
  }
  return text;
}

}  // namespace murmex::json_input
