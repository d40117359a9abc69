#include "correction_learning/platform/focused_text.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <set>

#include "utils/unicode.h"

namespace murmex {

std::optional<TextRange> bounded_text_range(int32_t total, std::optional<int32_t> caret) {
  if (total < 1) return std::nullopt;
  if (total <= kMaxFocusedTextRead) return TextRange{0, total};
  int64_t c = std::clamp<int64_t>(caret.value_or(total), 0, total);
  int64_t hi = std::min<int64_t>(total, c + kMaxFocusedTextRead / 2);
  int64_t start = std::max<int64_t>(0, hi - kMaxFocusedTextRead);
  int64_t end = std::min<int64_t>(total, start + kMaxFocusedTextRead);
  return TextRange{int32_t(start), int32_t(end)};
}

std::optional<std::string> non_empty_text(std::optional<std::string> text) {
  if (!text || unicode::trim(*text).empty()) return std::nullopt;
  return text;
}

std::optional<std::string> read_primary_text_from_element(AccessibleNode& element) {
  if (element.is_password_field()) return std::nullopt;
  auto count = element.character_count();
  if (!count || *count < 1 || *count > std::numeric_limits<int32_t>::max()) return std::nullopt;
  std::optional<int32_t> caret;
  // The caret only places a read of a longer text; a negative offset means
  // the element has none.
  if (*count > kMaxFocusedTextRead)
    if (auto c = element.caret_offset(); c && *c >= 0 && *c <= std::numeric_limits<int32_t>::max()) caret = int32_t(*c);
  auto range = bounded_text_range(int32_t(*count), caret);
  if (!range) return std::nullopt;
  return non_empty_text(element.text_range(range->start, range->end));
}

std::optional<std::string> read_text_of_focused_element(AccessibleNode& focused) {
  if (focused.is_password_field()) return std::nullopt;
  auto text = read_primary_text_from_element(focused);
  if (!text) text = non_empty_text(focused.selected_text());
  if (text) {
    auto placeholder = focused.placeholder();
    bool shows_placeholder = placeholder && !unicode::trim(*placeholder).empty() &&
                             unicode::trim(*placeholder) == unicode::trim(*text);
    if (!shows_placeholder) return text;
  }

  std::deque<std::unique_ptr<AccessibleNode>> queue;
  for (auto& c : focused.children(kMaxAccessibleVisits)) queue.push_back(std::move(c));
  std::set<std::string> visited;
  while (!queue.empty()) {
    if (visited.size() >= kMaxAccessibleVisits) return std::nullopt;
    std::unique_ptr<AccessibleNode> node = std::move(queue.front());
    queue.pop_front();
    if (!visited.insert(node->identity()).second) continue;
    if (auto t = read_primary_text_from_element(*node)) return t;
    for (auto& c : node->children(kMaxAccessibleVisits)) queue.push_back(std::move(c));
  }
  return std::nullopt;
}

}  // namespace murmex
