#pragma once
// The pill as the services see it: placed and shown by the desktop layer,
// which installs its implementation at start-up. With none installed (tests,
// tools) the calls do nothing.
#include <memory>
#include <string>

namespace murmex::services {

class PillPort {
 public:
  virtual ~PillPort() = default;
  // Moves the pill to a named spot on the display that holds the pointer.
  virtual void position(const std::string& preset) = 0;
  // Shows or hides it by `pill_indicator_mode` and the recording flags.
  virtual void update_visibility() = 0;
};

void install_pill_port(std::shared_ptr<PillPort> port);

// Forward to the installed port; any thread, never fail.
void position_pill(const std::string& preset);
void update_pill_visibility();

}  // namespace murmex::services
