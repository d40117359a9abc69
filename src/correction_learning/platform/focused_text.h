#pragma once
// Reading the text of the focused editable field of whatever application has
// the keyboard focus. The reader never changes the field; every failure
// (no accessibility bus, no focused element, no text, a password field) is
// simply no text.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace murmex {

class FocusedTextReader {
 public:
  virtual ~FocusedTextReader() = default;
  // Blocking; run it off the runtime's threads.
  virtual std::optional<std::string> read_focused_editable_text() = 0;
};

// The AT-SPI 2 reader shared by the process (thread-safe).
std::shared_ptr<FocusedTextReader> atspi_focused_text_reader();
// A reader with a connection of its own.
std::shared_ptr<FocusedTextReader> make_atspi_focused_text_reader();

// One element of the accessibility tree, as the reading algorithm sees it.
class AccessibleNode {
 public:
  virtual ~AccessibleNode() = default;
  // Equal for two handles of the same element.
  virtual std::string identity() const = 0;
  // Password fields are never read.
  virtual bool is_password_field() = 0;
  // Text interface; nothing when the element has none.
  virtual std::optional<int64_t> character_count() = 0;
  virtual std::optional<int64_t> caret_offset() = 0;
  virtual std::optional<std::string> text_range(int32_t start, int32_t end) = 0;
  virtual std::optional<std::string> selected_text() = 0;
  virtual std::optional<std::string> placeholder() = 0;
  // At most `limit` children, in order.
  virtual std::vector<std::unique_ptr<AccessibleNode>> children(size_t limit) = 0;
};

inline constexpr int32_t kMaxFocusedTextRead = 50'000;
inline constexpr size_t kMaxAccessibleVisits = 128;

struct TextRange {
  int32_t start = 0;
  int32_t end = 0;
  bool operator==(const TextRange&) const = default;
};

// At most 50,000 characters around the caret (the end of the text without one).
std::optional<TextRange> bounded_text_range(int32_t total, std::optional<int32_t> caret);
// The text when it is non-empty after trimming Unicode white space.
std::optional<std::string> non_empty_text(std::optional<std::string> text);

std::optional<std::string> read_primary_text_from_element(AccessibleNode& element);
// The focused element's text; when it has none (or shows only its
// placeholder), the first text found among its descendants, breadth first.
std::optional<std::string> read_text_of_focused_element(AccessibleNode& focused);

}  // namespace murmex
