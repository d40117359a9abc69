#pragma once
// The four capabilities the program needs from the desktop, how to read them
// and how to ask for them, and the start-up/poll reports written to the log.
//
// On Linux/X11 there is no per-application privacy database: keyboard access
// (accessibility, input monitoring) and window capture are available when an
// X11 display with the XTest and XInput2 extensions is reachable, and the
// microphone when the audio layer has an input device that opens.
#include <array>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace murmex::permissions {

enum class PermissionKind { Accessibility = 0, InputMonitoring = 1, Microphone = 2, ScreenRecording = 3 };
enum class PermissionStatus { Granted = 0, Denied = 1, NotDetermined = 2 };

inline constexpr std::array<PermissionKind, 4> kAllKinds = {
    PermissionKind::Accessibility, PermissionKind::InputMonitoring, PermissionKind::Microphone,
    PermissionKind::ScreenRecording};

// Exact, case-sensitive text form; nothing for anything else.
std::optional<PermissionKind> parse_kind(std::string_view text);
std::string_view as_str(PermissionKind kind);
std::string_view as_str(PermissionStatus status);

struct PermissionSnapshot {
  PermissionStatus accessibility = PermissionStatus::NotDetermined;
  PermissionStatus input_monitoring = PermissionStatus::NotDetermined;
  PermissionStatus microphone = PermissionStatus::NotDetermined;
  PermissionStatus screen_recording = PermissionStatus::NotDetermined;

  PermissionStatus status(PermissionKind kind) const;
  bool operator==(const PermissionSnapshot&) const = default;
};

using ApplyResult = std::expected<void, std::string>;

// The platform probes and requests.
class PermissionProvider {
 public:
  virtual ~PermissionProvider() = default;
  virtual PermissionStatus check_accessibility() = 0;
  virtual PermissionStatus check_input_monitoring() = 0;
  virtual PermissionStatus check_microphone() = 0;
  virtual PermissionStatus check_screen_recording() = 0;
  virtual ApplyResult apply_accessibility() = 0;
  virtual ApplyResult apply_input_monitoring() = 0;
  virtual ApplyResult apply_microphone() = 0;
  virtual ApplyResult apply_screen_recording() = 0;
};

// X11 and the audio layer. A display's extensions cannot change while it
// runs, so what it offers is asked once per display name; the microphone
// comes from what the sound server last announced where it can tell.
class LinuxPermissions : public PermissionProvider {
 public:
  LinuxPermissions();
  ~LinuxPermissions() override;
  PermissionStatus check_accessibility() override;
  PermissionStatus check_input_monitoring() override;
  PermissionStatus check_microphone() override;
  PermissionStatus check_screen_recording() override;
  ApplyResult apply_accessibility() override;
  ApplyResult apply_input_monitoring() override;
  ApplyResult apply_microphone() override;
  ApplyResult apply_screen_recording() override;

};

// Replaces how providers are made (tests); null restores LinuxPermissions.
void set_provider_factory(std::function<std::unique_ptr<PermissionProvider>()> factory);

PermissionSnapshot read_permission_snapshot();
// Calls `listener` (on any thread; keep it short) whenever a status of the
// snapshot may have changed; the handle keeps it registered. Only the
// microphone announces changes (through the sound server's connection); the
// display's statuses hold for the session. Null when nothing can announce.
std::shared_ptr<void> watch_permission_changes(std::function<void()> listener);
PermissionStatus check_permission(PermissionKind kind);
ApplyResult apply_permission(PermissionKind kind);

// The capability table row of a kind.
struct CapabilityInfo {
  std::string_view capability;
  std::string_view check_method;
  bool core_flow;
};
CapabilityInfo capability_info(PermissionKind kind);

// Remembers the last snapshot logged in full.
class PermissionReporter {
 public:
  void report_snapshot(std::string_view trigger, const PermissionSnapshot& snapshot, bool force);
  std::optional<PermissionSnapshot> last() const { return last_; }
  void reset() { last_.reset(); }

 private:
  std::optional<PermissionSnapshot> last_;
};

// The process-wide reporter, used under its lock.
void with_reporter(const std::function<void(PermissionReporter&)>& fn);

PermissionSnapshot report_startup_permission_snapshot();
PermissionSnapshot report_permission_snapshot_if_changed(std::string_view trigger);
// True once any full report has been written in this process.
bool startup_snapshot_reported();
// Writes the start-up report on a thread of its own unless one was written:
// probing the microphone initialises the audio library, which must not hold
// up the window.
void start_startup_snapshot_thread();

// The body of the start-up microphone request, after its delay.
void microphone_request_step();
// Starts the request thread (waits 500 ms and for the start-up report, then
// microphone_request_step).
void start_microphone_request_thread();

}  // namespace murmex::permissions
