/*
 * Tests permission checks, requests, reports and commands, first against a fake provider and then
 * against the real Linux probes. The FakeSystem tests change a snapshot held by the fixture, and
 * log captures show what was reported. The LinuxProbes tests vary the DISPLAY variable, the
 * default audio host or a PulseAudio daemon instead. Provider factory, reporter and default host
 * are shared by the whole process, so tests that set them must put them back for the next one.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "audio/platform/audio_host.h"
#include "support/session.h"
#include "audio/platform/pulse_host.h"
#include "audio/pulse_server.h"
#include "commands/dispatcher.h"
#include "commands/permissions.h"
#include "logging/log.h"
#include "permissions/permissions.h"
#include "shortcut/platform/x11_platform.h"

namespace murmex::permissions {
namespace {

using S = PermissionStatus;

// Kept outside the provider because the factory builds a new FakeProvider on every call, and the
// count must outlive it.
int g_microphone_probes = 0;

struct FakeProvider : PermissionProvider {
  // Points into the fixture instead of holding a copy, so a test can change a status and the next
  // check sees it.
  PermissionSnapshot* source;
  explicit FakeProvider(PermissionSnapshot* s) : source(s) {}
  PermissionStatus check_accessibility() override { return source->accessibility; }
  PermissionStatus check_input_monitoring() override { return source->input_monitoring; }
  PermissionStatus check_microphone() override {
    ++g_microphone_probes;
    return source->microphone;
  }
  PermissionStatus check_screen_recording() override { return source->screen_recording; }
  ApplyResult apply_accessibility() override { return {}; }
  ApplyResult apply_input_monitoring() override { return {}; }
  // The one request that fails, which gives the tests an error text to follow through the callers.
  ApplyResult apply_microphone() override { return std::unexpected(std::string("prompt failed")); }
  ApplyResult apply_screen_recording() override { return {}; }
};

class FakeSystem : public ::testing::Test {
 protected:
  PermissionSnapshot system{S::Granted, S::Granted, S::Granted, S::Granted};
  void SetUp() override {
    set_provider_factory([this] { return std::make_unique<FakeProvider>(&system); });
    // The reporter remembers the last snapshot between tests; without the reset, an earlier test
    // would decide what counts as a change here.
    with_reporter([](PermissionReporter& r) { r.reset(); });
  }
  // The factory's lambda holds this fixture's address, so it must be gone before the fixture is
  // destroyed.
  void TearDown() override { set_provider_factory(nullptr); }
};

// Counts exact matches of the message; the comparison adds 0 or 1 per record.
size_t count(const log::ScopedCapture& cap, std::string_view message) {
  size_t n = 0;
  for (const auto& r : cap.records()) n += r.message == message;
  return n;
}

std::string field(const log::Record& r, std::string_view name) {
  for (const auto& f : r.fields)
    if (f.name == name) return f.value;
  // A missing field then fails the comparison with a readable value.
  return "<missing>";
}

TEST(PermissionKinds, ExactTextsOnly) {
  EXPECT_EQ(parse_kind("accessibility"), PermissionKind::Accessibility);
  EXPECT_EQ(parse_kind("input_monitoring"), PermissionKind::InputMonitoring);
  EXPECT_EQ(parse_kind("microphone"), PermissionKind::Microphone);
  EXPECT_EQ(parse_kind("screen_recording"), PermissionKind::ScreenRecording);
  // Case, surrounding spaces and a hyphen for the underscore are not forgiven, and neither is
  // empty text.
  for (const char* bad : {"Microphone", " microphone", "microphone ", "input-monitoring", ""})
    EXPECT_FALSE(parse_kind(bad).has_value()) << bad;
}

// The capture is never emptied, so the expected counts are running totals over the whole test.
TEST_F(FakeSystem, StartupReportIsAlwaysFullAndPollsOnlyOnChange) {
  log::ScopedCapture cap;
  report_startup_permission_snapshot();
  EXPECT_EQ(count(cap, "app_permission_snapshot"), 1u);
  EXPECT_EQ(count(cap, "app_permission_status"), 4u);
  EXPECT_EQ(count(cap, "app_permission_status_changed"), 0u);
  const auto* snap = cap.find("app_permission_snapshot");
  EXPECT_EQ(snap->target, "murmex_lib::permissions");
  EXPECT_EQ(field(*snap, "permission_count"), "4");

  report_startup_permission_snapshot();  // forced: full again
  EXPECT_EQ(count(cap, "app_permission_snapshot"), 2u);

  // Nothing has changed since the forced report, so the poll adds only the "unchanged" record and
  // the snapshot count stays at 2.
  report_permission_snapshot_if_changed("shortcut_runtime_permission_poll");
  EXPECT_EQ(count(cap, "app_permission_snapshot"), 2u);
  EXPECT_EQ(count(cap, "app_permission_snapshot_unchanged"), 1u);

  system.screen_recording = S::Denied;
  report_permission_snapshot_if_changed("shortcut_runtime_permission_poll");
  EXPECT_EQ(count(cap, "app_permission_snapshot"), 3u);
  // Three full reports of four permissions make 12: one changed permission brings a complete
  // report, not just its own line.
  EXPECT_EQ(count(cap, "app_permission_status"), 12u);
  // ASSERT and not EXPECT, because the record found next is dereferenced.
  ASSERT_EQ(count(cap, "app_permission_status_changed"), 1u);
  const auto* changed = cap.find("app_permission_status_changed");
  EXPECT_EQ(field(*changed, "permission"), "screen_recording");
  EXPECT_EQ(field(*changed, "from"), "granted");
  EXPECT_EQ(field(*changed, "to"), "denied");
}

TEST_F(FakeSystem, MicrophoneRequestThreadSteps) {
  {
    // The inner block ends this capture before the second half, so records of the granted case
    // cannot satisfy the checks that follow it.
    log::ScopedCapture cap;
    microphone_request_step();
    ASSERT_TRUE(cap.contains("app_permission_request_skipped"));
    EXPECT_EQ(field(*cap.find("app_permission_request_skipped"), "status"), "granted");
    EXPECT_EQ(cap.find("app_permission_request_skipped")->target, "murmex_lib");
    EXPECT_FALSE(cap.contains("app_permission_requesting"));
  }
  // An undecided status is what leads to a request; the fake then refuses it, which exercises the
  // failure record as well.
  system.microphone = S::NotDetermined;
  log::ScopedCapture cap;
  microphone_request_step();
  EXPECT_TRUE(cap.contains("app_permission_requesting"));
  ASSERT_TRUE(cap.contains("app_permission_request_failed"));
  EXPECT_EQ(field(*cap.find("app_permission_request_failed"), "error"), "prompt failed");
  EXPECT_TRUE(cap.contains("app_permission_snapshot"));  // first report of this process
}

// Turns the callback style of dispatch into a plain return value. get() blocks until the callback
// has run, which also keeps the promise, captured by reference, alive long enough. A command that
// never answers would hang the test.
commands::Result call(const std::string& name, commands::Json args) {
  std::promise<commands::Result> p;
  auto f = p.get_future();
  commands::dispatch(nullptr, name, std::move(args), [&](commands::Result r) { p.set_value(std::move(r)); });
  return f.get();
}

TEST_F(FakeSystem, CommandsAnswerStatusTextsAndRejectUnknownKinds) {
  commands::register_permissions_commands();
  // Replaces the snapshot in place; the provider's pointer stays valid because it refers to the
  // member, not to its old contents.
  system = {S::Granted, S::Denied, S::NotDetermined, S::Denied};
  EXPECT_EQ(call("check_permission", {{"kind", "accessibility"}}), commands::Json("granted"));
  EXPECT_EQ(call("check_permission", {{"kind", "input_monitoring"}}), commands::Json("denied"));
  EXPECT_EQ(call("check_permission", {{"kind", "microphone"}}), commands::Json("not_determined"));
  // An unknown kind is answered with a status when checked, but with an error that quotes it when
  // applied.
  EXPECT_EQ(call("check_permission", {{"kind", "Microphone"}}), commands::Json("not_determined"));
  // Success without a value arrives as JSON null.
  EXPECT_EQ(call("apply_permission", {{"kind", "accessibility"}}), commands::Json(nullptr));
  EXPECT_EQ(call("apply_permission", {{"kind", "Microphone"}}),
            commands::Result(std::unexpected(std::string("Unknown permission kind: Microphone"))));
  // The provider's own error text must reach the caller unaltered.
  EXPECT_EQ(call("apply_permission", {{"kind", "microphone"}}),
            commands::Result(std::unexpected(std::string("prompt failed"))));
}

// The microphone's probe initialises the audio system (hundreds of ms): the
// shortcut runtime's keyboard checks, made while the program starts, must not
// pay for it.
TEST_F(FakeSystem, KeyboardChecksNeverProbeTheMicrophone) {
  system = {S::Granted, S::Denied, S::NotDetermined, S::Denied};
  // Other tests run the microphone probe too, so the count has to start afresh here.
  g_microphone_probes = 0;
  EXPECT_EQ(check_permission(PermissionKind::Accessibility), S::Granted);
  EXPECT_EQ(check_permission(PermissionKind::InputMonitoring), S::Denied);
  EXPECT_EQ(check_permission(PermissionKind::ScreenRecording), S::Denied);
  // The shortcut code has its own status type and reader; the matching answers show that it asks
  // the same fake provider.
  auto keyboard = shortcut::make_system_permission_provider()->read();
  EXPECT_EQ(keyboard.accessibility, shortcut::PermissionStatus::Granted);
  EXPECT_EQ(keyboard.input_monitoring, shortcut::PermissionStatus::Denied);
  EXPECT_EQ(g_microphone_probes, 0);
  // Shows that the counter does work, so the zero above means that no probe was made.
  EXPECT_EQ(check_permission(PermissionKind::Microphone), S::NotDetermined);
  EXPECT_EQ(g_microphone_probes, 1);
}

// ---- The real probes -------------------------------------------------------------

struct FakeInput : audio::InputDevice {
  // Describes a usable device, but opening a stream on it fails. The Granted status expected from
  // it below therefore cannot depend on recording anything.
  std::expected<std::string, std::string> name() const override { return std::string("fake mic"); }
  std::expected<audio::InputConfig, std::string> default_input_config() const override {
    return audio::InputConfig{48000, 1, audio::SampleFormat::F32};
  }
  std::expected<std::unique_ptr<audio::InputStream>, std::string> build_input_stream(const audio::InputConfig&,
                                                                                     audio::DataCallback,
                                                                                     audio::ErrorCallback) override {
    return std::unexpected(std::string("not in tests"));
  }
};

struct FakeHost : audio::AudioHost {
  // Null stands for a machine without a microphone. Tests keep their own pointer to the host and
  // can plug a device in later.
  std::shared_ptr<audio::InputDevice> input;
  std::shared_ptr<audio::InputDevice> default_input_device() override { return input; }
  std::expected<std::vector<std::shared_ptr<audio::InputDevice>>, std::string> input_devices() override {
    return input ? std::vector<std::shared_ptr<audio::InputDevice>>{input}
                 : std::vector<std::shared_ptr<audio::InputDevice>>{};
  }
  std::expected<std::shared_ptr<audio::OutputDevice>, std::string> default_output_device() override {
    return std::unexpected(std::string("none"));
  }
};

// Sets or removes DISPLAY for one scope and restores it afterwards, even when a failed assertion
// leaves the test early. The environment belongs to the whole process, so this must not overlap
// with threads that read it.
class ScopedDisplay {
 public:
  explicit ScopedDisplay(const char* value) {
    // Copied into a string at once, since the pointer from getenv may not survive the setenv or
    // unsetenv below.
    if (const char* v = std::getenv("DISPLAY")) saved_ = v;
    if (value)
      setenv("DISPLAY", value, 1);
    else
      unsetenv("DISPLAY");
  }
  ~ScopedDisplay() {
    if (saved_)
      setenv("DISPLAY", saved_->c_str(), 1);
    else
      unsetenv("DISPLAY");
  }

 private:
  // Empty when the variable was not set at all, which is different from being set to empty text;
  // the destructor then removes it again.
  std::optional<std::string> saved_;
};

TEST(LinuxProbes, WithoutADisplayKeyboardAndCaptureAreDenied) {
  auto host = std::make_shared<FakeHost>();
  audio::set_default_host(host);
  // Must stay in scope until the last check, because the probes look for the display when they are
  // called.
  ScopedDisplay none(nullptr);
  auto snap = read_permission_snapshot();
  EXPECT_EQ(snap.accessibility, S::Denied);
  EXPECT_EQ(snap.input_monitoring, S::Denied);
  EXPECT_EQ(snap.screen_recording, S::Denied);
  EXPECT_EQ(snap.microphone, S::Denied);  // no input device
  // Without a display the request for keyboard access has to report an error, not just leave the
  // status denied.
  EXPECT_FALSE(apply_permission(PermissionKind::Accessibility).has_value());

  // The default host is this same object, so the next check finds the device without registering
  // the host again.
  host->input = std::make_shared<FakeInput>();
  EXPECT_EQ(check_permission(PermissionKind::Microphone), S::Granted);
  EXPECT_TRUE(apply_permission(PermissionKind::Microphone).has_value());
  // Takes the fake out again, so that later tests do not get its device.
  audio::set_default_host(nullptr);
}

TEST(LinuxProbes, UnderXvfbKeyboardAndCaptureAreGranted) {
  MURMEX_NEEDS(std::getenv("DISPLAY"), "needs an X display (run under xvfb-run)");
  auto host = std::make_shared<FakeHost>();
  audio::set_default_host(host);
  auto snap = read_permission_snapshot();
  EXPECT_EQ(snap.accessibility, S::Granted);
  EXPECT_EQ(snap.input_monitoring, S::Granted);
  EXPECT_EQ(snap.screen_recording, S::Granted);
  // The fake host has no input device, so the microphone stays denied: a display grants the other
  // three only.
  EXPECT_EQ(snap.microphone, S::Denied);
  EXPECT_TRUE(apply_permission(PermissionKind::Accessibility).has_value());
  EXPECT_TRUE(apply_permission(PermissionKind::ScreenRecording).has_value());
  audio::set_default_host(nullptr);
}

// The microphone's status is what the sound server last announced on the
// audio layer's own connection; a change reaches the watchers.
TEST(LinuxProbes, MicrophoneFollowsTheSoundServer) {
  test::PulseServer pulse;
  MURMEX_NEEDS(pulse.ready(), "no PulseAudio daemon");
  auto host = audio::make_pulse_host();
  ASSERT_NE(host, nullptr);
  audio::set_default_host(host);
  // The callback may run on the audio layer's thread, so the counter is touched only under this
  // mutex.
  std::mutex mutex;
  std::condition_variable cv;
  int announced = 0;
  auto watch = watch_permission_changes([&] {
    std::lock_guard lock(mutex);
    ++announced;
    cv.notify_all();
  });
  ASSERT_NE(watch, nullptr);
  // Checked before any change, so that the later Denied is known to be a change and not the
  // starting state.
  EXPECT_EQ(check_permission(PermissionKind::Microphone), S::Granted);
  // Waits up to 10 s for at least n announcements. The predicate looks at the counter first, so
  // one that came before the wait began is not missed.
  auto wait_announced = [&](int n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return announced >= n; });
  };

  // No sink, so no monitor either: the server has no source left.
  ASSERT_EQ(test::PulseServer::run({"pactl", "unload-module", "module-always-sink"}), 0);
  // The always-sink module had to go first, since it loads a null sink again once no other sink is
  // left. The monitor source disappears together with its sink.
  ASSERT_EQ(test::PulseServer::run({"pactl", "unload-module", "module-null-sink"}), 0);
  ASSERT_TRUE(wait_announced(1));
  EXPECT_EQ(check_permission(PermissionKind::Microphone), S::Denied);

  // A null source needs no sink, so it acts as a newly plugged-in microphone and must raise a
  // second announcement.
  ASSERT_EQ(test::PulseServer::run({"pactl", "load-module", "module-null-source", "source_name=plugged_in"}), 0);
  ASSERT_TRUE(wait_announced(2));
  EXPECT_EQ(check_permission(PermissionKind::Microphone), S::Granted);

  // Released before the next change, so that a third announcement would be an error.
  watch.reset();
  ASSERT_EQ(test::PulseServer::run({"pactl", "unload-module", "module-null-source"}), 0);
  // With the watch gone there is nothing to wait on, so the status is polled for up to 10 s.
  // Seeing Denied also proves that the change has arrived, which gives the unchanged count below
  // its meaning.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (check_permission(PermissionKind::Microphone) != S::Denied && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(check_permission(PermissionKind::Microphone), S::Denied);
  std::lock_guard lock(mutex);
  EXPECT_EQ(announced, 2);  // a released watch hears nothing
  audio::set_default_host(nullptr);
}

}  // namespace
}  // namespace murmex::permissions
