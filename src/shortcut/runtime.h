#pragma once
// What the shortcut manager's owner thread shares with the keyboard runners:
// the published matcher snapshot, the channel runners report on, and the
// platform interfaces (runner start, tap probe, permission reads).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shortcut/matcher.h"
#include "utils/channel.h"

namespace murmex::shortcut {

enum class RunnerMode { Main = 0, CaptureOnly = 1 };
std::string_view runner_mode_name(RunnerMode mode);  // "main", "capture"

// A runner that ended on its own.
struct RunnerExit {
  uint64_t generation = 0;
  RunnerMode mode = RunnerMode::Main;
};
// A key that no hotkey can hold (no token, not a modifier) went down;
// `key` is what the current layout calls it.
struct KeyRefused {
  std::string key;
};
// The profiles whose hotkeys another client (the window manager) holds
// already, after the runner applied snapshot `version`: those keys reach
// that client and not us. Each profile id comes with the hotkey whose grab
// was refused, which a later registration may have replaced. Sent whenever
// the list is not empty, and once more when it becomes empty.
struct GrabsRefused {
  uint64_t generation = 0;
  std::map<std::string, std::string> refused;  // profile id -> hotkey
  uint64_t version = 0;
};
using RuntimeEvent = std::variant<MatcherEvent, RunnerExit, KeyRefused, GrabsRefused>;

// Wakes a waiting thread early; wait returns after the timeout otherwise
// (never without a notify when there is no timeout).
class Wakeup {
 public:
  void notify();
  void wait(std::optional<std::chrono::steady_clock::duration> timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signaled_ = false;
};

// The sending end every runner gets a copy of. Never blocks.
class RuntimeEventSender {
 public:
  RuntimeEventSender() = default;
  RuntimeEventSender(std::shared_ptr<Channel<RuntimeEvent>> channel, std::shared_ptr<Wakeup> wake)
      : channel_(std::move(channel)), wake_(std::move(wake)) {}
  bool send(RuntimeEvent event) const;
  // Wakes the receiving thread without sending anything.
  void wake() const;

 private:
  std::shared_ptr<Channel<RuntimeEvent>> channel_;
  std::shared_ptr<Wakeup> wake_;
};

// The matcher snapshot behind a reader-writer lock, replaced whole. Runners
// may listen for replacements (to update what they withhold).
class SharedSnapshot {
 public:
  MatcherSnapshot copy() const;
  void publish(MatcherSnapshot snapshot);
  uint64_t version() const;
  // Called after every publish, on the publishing thread; keep it short.
  int add_listener(std::function<void()> listener);
  void remove_listener(int id);

 private:
  mutable std::shared_mutex mutex_;
  MatcherSnapshot snapshot_;
  uint64_t version_ = 0;
  std::mutex listeners_mutex_;
  std::vector<std::pair<int, std::function<void()>>> listeners_;
  int next_listener_ = 1;
};

// ---- Platform -------------------------------------------------------------------

enum class PermissionStatus { Granted, Denied, NotDetermined };
std::string_view permission_status_name(PermissionStatus status);  // "granted", "denied", "not_determined"

struct ShortcutPermissions {
  PermissionStatus accessibility = PermissionStatus::NotDetermined;
  PermissionStatus input_monitoring = PermissionStatus::NotDetermined;
  bool granted() const {
    return accessibility == PermissionStatus::Granted && input_monitoring == PermissionStatus::Granted;
  }
};

class PermissionProvider {
 public:
  virtual ~PermissionProvider() = default;
  virtual ShortcutPermissions read() = 0;
  // Reads, logs the full snapshot under `reason` when it changed, returns it.
  virtual ShortcutPermissions report_if_changed(std::string_view reason) = 0;
  // Calls `listener` (on any thread; keep it short) whenever the snapshot
  // may have changed; the handle keeps it registered. Null when this
  // provider cannot tell: it is then only polled.
  virtual std::shared_ptr<void> watch(std::function<void()> listener) {
    (void)listener;
    return nullptr;
  }
};

inline constexpr std::string_view kErrAccessibility = "Accessibility permission not granted";
inline constexpr std::string_view kErrInputMonitoring = "Input Monitoring permission not granted";
inline constexpr std::string_view kErrProbe = "Failed to create fresh event tap probe";

class PlatformRunner {
 public:
  virtual ~PlatformRunner() = default;
  // Ends the runner thread and waits for it; a stopped runner reports no exit.
  virtual void stop() = 0;
};

class ShortcutPlatform {
 public:
  virtual ~ShortcutPlatform() = default;
  virtual std::expected<std::unique_ptr<PlatformRunner>, std::string> start_runner(
      RunnerMode mode, std::shared_ptr<SharedSnapshot> snapshot, RuntimeEventSender events, uint64_t generation) = 0;
  // Whether a key tap can be created at all.
  virtual std::expected<void, std::string> probe() = 0;
  // Set when no runner can ever work in this session (for example Wayland).
  virtual std::optional<std::string> unavailable_reason() { return std::nullopt; }
};

}  // namespace murmex::shortcut
