#pragma once
// Keeps the desktop's accessibility switch on while correction learning is
// on, and gives it back as it was found. Turning it on is remembered in a
// marker file next to the corrections, so a run that was killed before it
// could restore the switch is mended by the next start.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

#include "correction_learning/platform/accessibility_switch.h"

namespace murmex {

class AccessibilityKeeper {
 public:
  AccessibilityKeeper(std::shared_ptr<AccessibilitySwitch> sw, std::filesystem::path marker);

  // Learning on: the switch on; nothing changes when it already was.
  void hold();
  // Learning off or quitting: the switch back off when we turned it on
  // (in this run or a killed earlier one), unless a screen reader runs.
  void release();
  bool holding() const;

 private:
  bool marker_present() const;
  void write_marker() const;
  void remove_marker() const;

  std::shared_ptr<AccessibilitySwitch> switch_;
  std::filesystem::path marker_;
  mutable std::mutex mutex_;
  bool holding_ = false;
};

// The marker beside the corrections file.
std::filesystem::path accessibility_marker_file();

// The process's keeper over the session bus. The calls run in order on the
// blocking pool; the caller never waits for the bus.
void keep_accessibility_for_correction_learning(bool learning_on);
// Quitting: gives the switch back, waiting at most `limit`.
void restore_accessibility_before_exit(std::chrono::milliseconds limit = std::chrono::milliseconds(3000));

}  // namespace murmex
