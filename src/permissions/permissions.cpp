/*
 * Reads the state of four desktop capabilities, asks for them, and logs what it finds. The free
 * functions take a new provider from make_provider on every call, so a factory set later counts
 * from the next call on. A snapshot goes from read_permission_snapshot to one process-wide
 * PermissionReporter, which compares it with the last one under g_reporter_mutex and decides how
 * much to log. At start-up two detached threads meet through g_startup_report: the request thread
 * waits on the report's future only if start_startup_snapshot_thread has published it by the time
 * the request thread wakes.
 */
#include "permissions/permissions.h"

#include <cstdlib>
#include <mutex>
#include <future>
#include <thread>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include "audio/platform/audio_host.h"
#include "audio/platform/pulse_host.h"
#include "logging/log.h"

namespace murmex::permissions {

namespace {

// Given by hand because the target derived from this file's path would be
// "murmex_lib::permissions::permissions".
constexpr std::string_view kReportTarget = "murmex_lib::permissions";
constexpr std::string_view kRequestTarget = "murmex_lib";

std::mutex g_factory_mutex;
// The function is allocated once and never freed, so a detached thread that is still running while
// the process exits does not find it destroyed. Hold g_factory_mutex around every access.
std::function<std::unique_ptr<PermissionProvider>()>& factory() {
  static auto* f = new std::function<std::unique_ptr<PermissionProvider>()>();
  return *f;
}

std::unique_ptr<PermissionProvider> make_provider() {
  // The factory is copied under the lock and called after it is released. A slow factory then
  // blocks nobody, and one that calls set_provider_factory itself does not deadlock.
  std::function<std::unique_ptr<PermissionProvider>()> f;
  {
    std::lock_guard lock(g_factory_mutex);
    f = factory();
  }
  if (f) return f();
  return std::make_unique<LinuxPermissions>();
}

std::mutex g_reporter_mutex;
// Never freed, for the same reason as factory(). Reach it through with_reporter, which holds the
// lock.
PermissionReporter& reporter() {
  static auto* r = new PermissionReporter();
  return *r;
}

// Stands in for log::info and its siblings where the target must be a fixed one instead of the one
// derived from the file.
void write(log::Level level, std::string_view target, std::string_view message, log::Fields fields) {
  if (log::enabled(level, target)) log::write(level, message, std::move(fields), target);
}

}  // namespace

// Compares against as_str for each kind, so the two directions cannot drift apart. "microphone"
// gives Microphone; "Microphone" and the empty string give nothing.
std::optional<PermissionKind> parse_kind(std::string_view text) {
  for (auto k : kAllKinds)
    if (as_str(k) == text) return k;
  return std::nullopt;
}

std::string_view as_str(PermissionKind kind) {
  switch (kind) {
    case PermissionKind::Accessibility: return "accessibility";
    case PermissionKind::InputMonitoring: return "input_monitoring";
    case PermissionKind::Microphone: return "microphone";
    case PermissionKind::ScreenRecording: return "screen_recording";
  }
  // Reached only by a value that is no enumerator, such as a cast integer.
  return "";
}

std::string_view as_str(PermissionStatus status) {
  switch (status) {
    case PermissionStatus::Granted: return "granted";
    case PermissionStatus::Denied: return "denied";
    case PermissionStatus::NotDetermined: return "not_determined";
  }
  return "";
}

PermissionStatus PermissionSnapshot::status(PermissionKind kind) const {
  switch (kind) {
    case PermissionKind::Accessibility: return accessibility;
    case PermissionKind::InputMonitoring: return input_monitoring;
    case PermissionKind::Microphone: return microphone;
    case PermissionKind::ScreenRecording: return screen_recording;
  }
  return PermissionStatus::NotDetermined;
}

// These strings are labels for the log. LinuxPermissions does not call anything by the
// check_method names; it asks X11 and the audio host.
CapabilityInfo capability_info(PermissionKind kind) {
  switch (kind) {
    case PermissionKind::Accessibility: return {"global_hotkey", "ax_is_process_trusted", true};
    case PermissionKind::InputMonitoring: return {"global_key_capture", "iohid_check_access", true};
    case PermissionKind::Microphone: return {"audio_capture", "av_capture_device_authorization", true};
    case PermissionKind::ScreenRecording: return {"window_context_capture", "screen_capture_authorization", false};
  }
  return {"", "", false};
}

// ---- Linux probes ------------------------------------------------------------------

namespace {

// Returned inside an optional, so "no display" stays distinct from "a display with neither
// extension". check_screen_recording depends on that difference.
struct DisplayOffers {
  bool xtest = false;
  bool xinput2 = false;
};

// Nothing while no display can be opened (asked again next time).
std::optional<DisplayOffers> display_offers() {
  static std::mutex mutex;
  static std::optional<std::pair<std::string, DisplayOffers>> known;
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return std::nullopt;
  // Held through the whole probe, so threads asking at the same moment do not each open a
  // connection: the second finds the answer of the first, if there was one.
  std::lock_guard lock(mutex);
  // One name is remembered. Going from ":0" to ":1" probes again and replaces the entry, and going
  // back to ":0" probes once more.
  if (known && known->first == name) return known->second;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return std::nullopt;
  DisplayOffers offers;
  int event_base, error_base, major, minor;
  offers.xtest = XTestQueryExtension(d, &event_base, &error_base, &major, &minor);
  int opcode;
  if (XQueryExtension(d, "XInputExtension", &opcode, &event_base, &error_base)) {
    // These go in as the version wanted, 2.0, and come back as the one the server supports. They
    // must be set here because the XTest query has just left its own version in them.
    major = 2;
    minor = 0;
    offers.xinput2 = XIQueryVersion(d, &major, &minor) == Success && major >= 2;
  }
  XCloseDisplay(d);
  known.emplace(name, offers);
  return offers;
}

// Yields Granted or Denied, never NotDetermined, and so do all the Linux probes built on it.
PermissionStatus granted_if(bool ok) { return ok ? PermissionStatus::Granted : PermissionStatus::Denied; }

}  // namespace

LinuxPermissions::LinuxPermissions() = default;
LinuxPermissions::~LinuxPermissions() = default;

PermissionStatus LinuxPermissions::check_accessibility() {
  const auto offers = display_offers();
  return granted_if(offers && offers->xtest);
}

PermissionStatus LinuxPermissions::check_input_monitoring() {
  const auto offers = display_offers();
  return granted_if(offers && offers->xinput2);
}

PermissionStatus LinuxPermissions::check_microphone() {
  auto host = audio::default_host();
  if (!host) return PermissionStatus::Denied;
  // An answer from the sound server, yes or no, settles the matter. Only when it cannot tell is
  // the default device looked up and asked for its input configuration.
  if (auto present = audio::pulse_input_present(*host)) return granted_if(*present);
  auto device = host->default_input_device();
  if (!device) return PermissionStatus::Denied;
  return granted_if(device->default_input_config().has_value());
}

// A display that opens is enough here; no extension is needed.
PermissionStatus LinuxPermissions::check_screen_recording() { return granted_if(display_offers().has_value()); }

// There are no privacy panes to open here: a granted capability needs
// nothing, a missing one is explained.
ApplyResult LinuxPermissions::apply_accessibility() {
  // Probes again instead of relying on an earlier snapshot, so a display that has become reachable
  // since then counts.
  if (check_accessibility() == PermissionStatus::Granted) return {};
  return std::unexpected(std::string(
      "Keyboard control needs an X11 session with the XTest extension (Wayland is not supported yet)"));
}

ApplyResult LinuxPermissions::apply_input_monitoring() {
  if (check_input_monitoring() == PermissionStatus::Granted) return {};
  return std::unexpected(std::string(
      "Global shortcuts need an X11 session with the XInput2 extension (Wayland is not supported yet)"));
}

ApplyResult LinuxPermissions::apply_microphone() {
  if (check_microphone() == PermissionStatus::Granted) return {};
  return std::unexpected(std::string(
      "No microphone could be opened: connect an input device and check the system's sound settings"));
}

ApplyResult LinuxPermissions::apply_screen_recording() {
  if (check_screen_recording() == PermissionStatus::Granted) return {};
  return std::unexpected(std::string("Reading the focused window needs an X11 session (Wayland is not supported yet)"));
}

// ---- Operations ----------------------------------------------------------------------

void set_provider_factory(std::function<std::unique_ptr<PermissionProvider>()> f) {
  std::lock_guard lock(g_factory_mutex);
  factory() = std::move(f);
}

// Runs all four probes through one provider, so the caller also waits for the microphone's.
PermissionSnapshot read_permission_snapshot() {
  auto p = make_provider();
  PermissionSnapshot s;
  s.accessibility = p->check_accessibility();
  s.input_monitoring = p->check_input_monitoring();
  s.microphone = p->check_microphone();
  s.screen_recording = p->check_screen_recording();
  return s;
}

std::shared_ptr<void> watch_permission_changes(std::function<void()> listener) {
  auto host = audio::default_host();
  return host ? audio::watch_pulse_input(*host, std::move(listener)) : nullptr;
}

// One probe only: the microphone's initialises the audio system, which callers
// asking for the keyboard must not wait for.
PermissionStatus check_permission(PermissionKind kind) {
  auto p = make_provider();
  switch (kind) {
    case PermissionKind::Accessibility: return p->check_accessibility();
    case PermissionKind::InputMonitoring: return p->check_input_monitoring();
    case PermissionKind::Microphone: return p->check_microphone();
    case PermissionKind::ScreenRecording: return p->check_screen_recording();
  }
  return PermissionStatus::NotDetermined;
}

ApplyResult apply_permission(PermissionKind kind) {
  auto p = make_provider();
  switch (kind) {
    case PermissionKind::Accessibility: return p->apply_accessibility();
    case PermissionKind::InputMonitoring: return p->apply_input_monitoring();
    case PermissionKind::Microphone: return p->apply_microphone();
    case PermissionKind::ScreenRecording: return p->apply_screen_recording();
  }
  return {};
}

// A snapshot equal to the last one gives a single Debug record unless force is set. Otherwise
// there is one Info record for the whole, one for each kind, and one more for each kind that
// changed: if only the microphone goes from denied to granted, that makes 1 + 4 + 1 = 6 records.
void PermissionReporter::report_snapshot(std::string_view trigger, const PermissionSnapshot& snapshot, bool force) {
  if (last_ && *last_ == snapshot && !force) {
    write(log::Level::Debug, kReportTarget, "app_permission_snapshot_unchanged", {{"trigger", trigger}});
    return;
  }
  write(log::Level::Info, kReportTarget, "app_permission_snapshot",
        {{"trigger", trigger},
         {"accessibility", as_str(snapshot.accessibility)},
         {"input_monitoring", as_str(snapshot.input_monitoring)},
         {"microphone", as_str(snapshot.microphone)},
         {"screen_recording", as_str(snapshot.screen_recording)},
         {"permission_count", 4}});
  for (auto kind : kAllKinds) {
    auto info = capability_info(kind);
    write(log::Level::Info, kReportTarget, "app_permission_status",
          {{"trigger", trigger},
           {"permission", as_str(kind)},
           {"status", as_str(snapshot.status(kind))},
           {"capability", info.capability},
           {"check_method", info.check_method},
           {"core_flow", info.core_flow}});
    // The first report has nothing to compare with, so it writes no change records.
    if (last_ && last_->status(kind) != snapshot.status(kind))
      write(log::Level::Info, kReportTarget, "app_permission_status_changed",
            {{"trigger", trigger},
             {"permission", as_str(kind)},
             {"from", as_str(last_->status(kind))},
             {"to", as_str(snapshot.status(kind))}});
  }
  // Stored after the loop, which still needs the old statuses for its "from" values.
  last_ = snapshot;
}

// The lock is held while fn runs and is not recursive: fn must not call with_reporter,
// startup_snapshot_reported or a report function, and must not keep the reference.
void with_reporter(const std::function<void(PermissionReporter&)>& fn) {
  std::lock_guard lock(g_reporter_mutex);
  fn(reporter());
}

PermissionSnapshot report_startup_permission_snapshot() {
  // Probed before the reporter's lock is taken, so a slow microphone probe does not hold up other
  // users of the reporter.
  auto s = read_permission_snapshot();
  with_reporter([&](PermissionReporter& r) { r.report_snapshot("startup", s, true); });
  return s;
}

PermissionSnapshot report_permission_snapshot_if_changed(std::string_view trigger) {
  auto s = read_permission_snapshot();
  with_reporter([&](PermissionReporter& r) { r.report_snapshot(trigger, s, false); });
  return s;
}

// The reporter holds a snapshot only after a full report, so its presence is the answer; reset()
// makes it false again.
bool startup_snapshot_reported() {
  bool reported = false;
  with_reporter([&](PermissionReporter& r) { reported = r.last().has_value(); });
  return reported;
}

namespace {
std::mutex g_startup_mutex;
std::shared_future<void> g_startup_report;
}  // namespace

void start_startup_snapshot_thread() {
  std::packaged_task<void()> task([] {
    // If a full report was written earlier, nothing is logged, yet the future still becomes ready.
    if (!startup_snapshot_reported()) report_startup_permission_snapshot();
  });
  {
    // The future has to be taken before the task moves into the thread. An exception in the task
    // ends up in this future instead of ending the process.
    std::lock_guard lock(g_startup_mutex);
    g_startup_report = task.get_future().share();
  }
  std::thread(std::move(task)).detach();
}

// LinuxPermissions answers Granted or Denied, so with it this step logs the skip. The request
// branch serves providers that can answer NotDetermined.
void microphone_request_step() {
  auto snapshot = read_permission_snapshot();
  if (snapshot.microphone == PermissionStatus::NotDetermined) {
    write(log::Level::Info, kRequestTarget, "app_permission_requesting",
          {{"permission", "microphone"}, {"status", "not_determined"}});
    if (auto r = apply_permission(PermissionKind::Microphone); !r)
      write(log::Level::Warn, kRequestTarget, "app_permission_request_failed",
            {{"permission", "microphone"}, {"error", r.error()}});
    // Probes afresh, so the outcome of the request is logged if it changed a status.
    report_permission_snapshot_if_changed("microphone_permission_request");
    return;
  }
  write(log::Level::Info, kRequestTarget, "app_permission_request_skipped",
        {{"permission", "microphone"}, {"status", as_str(snapshot.microphone)}});
}

void start_microphone_request_thread() {
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Copied under the lock so that the wait happens outside it. It stays invalid when no start-up
    // report was started, and waiting on an invalid future is undefined, hence the valid() test.
    std::shared_future<void> startup;
    {
      std::lock_guard lock(g_startup_mutex);
      startup = g_startup_report;
    }
    // The start-up report comes first; a probe stuck in the audio server
    // must not keep the request back for ever.
    if (startup.valid()) startup.wait_for(std::chrono::seconds(5));
    microphone_request_step();
  }).detach();
}

}  // namespace murmex::permissions
