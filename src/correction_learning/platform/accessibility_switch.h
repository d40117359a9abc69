#pragma once
// The desktop's accessibility switch: the "IsEnabled" property that the
// accessibility bus launcher keeps (org.a11y.Status on the session bus).
// Browsers and Qt applications publish their text fields to AT-SPI only
// while it is on, so correction learning needs it.
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace murmex {

class AccessibilitySwitch {
 public:
  virtual ~AccessibilitySwitch() = default;
  // Blocking, each call bounded by a short timeout.
  virtual std::expected<bool, std::string> is_enabled() = 0;
  virtual std::expected<void, std::string> set_enabled(bool on) = 0;
  // A screen reader says it runs; its switch is never turned off under it.
  virtual std::expected<bool, std::string> screen_reader_enabled() = 0;
};

// Over the session bus at `address`, or the one the environment names;
// never starts a bus itself.
std::shared_ptr<AccessibilitySwitch> make_session_accessibility_switch(std::optional<std::string> address = {});

}  // namespace murmex
