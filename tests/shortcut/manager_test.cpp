/*
 * Tests shortcut handling on two levels: OwnerCore called on the test's own thread with a clock
 * moved by hand, and the ShortcutManager facade with its real owner thread. On the first level
 * start mounts a runner if permissions allow, events go straight into handle_event, and tick does
 * the work that depends on time, so results can be read right after the call. On the second level
 * events travel through a runner's sender to the owner thread, and the test waits for their
 * effect. Both use the same fakes, whose permissions decide whether a runner can be mounted.
 */
#include "shortcut/manager.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "logging/log.h"
#include "state/app_state.h"
#include "utils/startup_notices.h"

namespace murmex::shortcut {
namespace {

using namespace std::chrono_literals;
using test::FakePermissions;
using test::FakePlatform;
using test::RecordingRecorder;
using test::ScopedSink;

// The owner thread's logic driven directly, with a hand-moved clock.
struct OwnerFixture {
  // One hour past the clock's zero, so a time point left at its default lies well in the past and
  // not at the present moment.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
  // Declared before `platform`, whose initialiser copies it: members are built in order of
  // declaration.
  std::shared_ptr<FakePermissions> permissions;
  std::shared_ptr<FakePlatform> platform;
  std::shared_ptr<FacadeState> facade = std::make_shared<FacadeState>();
  std::shared_ptr<Channel<RuntimeEvent>> events = std::make_shared<Channel<RuntimeEvent>>();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<RecordingRecorder> recorder = std::make_shared<RecordingRecorder>(state);
  std::unique_ptr<OwnerCore> core;

  explicit OwnerFixture(bool granted = true)
      : permissions(std::make_shared<FakePermissions>(granted)), platform(std::make_shared<FakePlatform>(permissions)) {
    // The clock lambda holds `this`, so a fixture must stay where it was built. The core is the
    // last member and goes first, while the things it was given still exist.
    core = std::make_unique<OwnerCore>(ManagerDeps{platform, permissions, [this] { return now; }}, facade,
                                       RuntimeEventSender(events, nullptr));
  }
  void advance(std::chrono::milliseconds d) {
    // The clock moves first and a single tick follows, however long the step. Tests that want time
    // to pass without a tick change `now` themselves.
    now += d;
    core->tick();
  }
  // A failed ASSERT leaves this helper but not the calling test, which then runs on and fails at
  // its later checks.
  void start() { ASSERT_TRUE(core->start({state, recorder})); }
  // Goes around the `events` channel, which nothing in this fixture reads: an event sent through a
  // runner's sender would not arrive.
  void feed(MatcherEvent e) { core->handle_event(e); }
  std::vector<std::string> profile_ids() const {
    std::vector<std::string> out;
    // Reads the published snapshot, not the registry, so it shows what a runner gets to see. The
    // ids are sorted because the snapshot's order is no part of what is tested.
    for (const auto& [id, p] : core->snapshot()->copy().profiles) out.push_back(id + "=" + p.canonical);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(ShortcutOwner, StartTwiceFails) {
  OwnerFixture f;
  f.start();
  auto again = f.core->start({f.state, f.recorder});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kErrAlreadyStarted);
  EXPECT_TRUE(f.core->main_mounted());
  // Still the first generation: the refused start did not mount a second runner.
  EXPECT_EQ(f.core->main_generation(), 1u);
}

TEST(ShortcutOwner, MountFollowsPermissions) {
  OwnerFixture f(/*granted=*/false);
  log::ScopedCapture cap;
  f.start();  // deferred, not an error
  EXPECT_TRUE(cap.contains("shortcut_runtime_start_deferred"));
  EXPECT_FALSE(f.core->main_mounted());
  f.advance(100ms);
  EXPECT_FALSE(f.core->main_mounted());
  EXPECT_TRUE(cap.contains("shortcut_runtime_probe_failed"));

  f.permissions->set(true);
  f.advance(100ms);  // the poll sees the grant
  EXPECT_TRUE(cap.contains("shortcut_runtime_permission_mount_requested"));
  ASSERT_TRUE(f.core->main_mounted());
  // A copy of the entry, taken because later starts add to the vector. Its stop flag can be read
  // after the runner is gone.
  auto first = f.platform->started.back();
  EXPECT_EQ(first.mode, RunnerMode::Main);

  f.permissions->set(false);
  f.advance(100ms);
  EXPECT_TRUE(cap.contains("shortcut_runtime_permission_unmount_requested"));
  EXPECT_FALSE(f.core->main_mounted());
  EXPECT_TRUE(first.stopped->load());

  f.permissions->set(true);
  f.advance(100ms);
  ASSERT_TRUE(f.core->main_mounted());
  EXPECT_GT(*f.core->main_generation(), first.generation);  // every start takes a new generation
}

// The owner thread sleeps until something is due. While it waits for the
// permissions it polls; once a runner is mounted only an announced change
// (or the slow safety poll) gives it work.
TEST(ShortcutOwner, SleepsUntilSomethingIsDue) {
  OwnerFixture f(/*granted=*/false);
  EXPECT_EQ(f.core->time_to_next_tick(), std::nullopt);  // before start only commands wake it
  f.start();
  // An upper bound and not an exact value, since other work may be due before the next permission
  // poll.
  EXPECT_LE(*f.core->time_to_next_tick(), kPermissionPollInterval);
  f.advance(100ms);
  f.permissions->set(true);
  // The announcement alone makes a tick due now, without the clock having moved.
  EXPECT_EQ(f.core->time_to_next_tick(), std::chrono::steady_clock::duration::zero());
  f.advance(0ms);  // the announced change is handled at once
  ASSERT_TRUE(f.core->main_mounted());

  EXPECT_EQ(f.core->time_to_next_tick(), kMountedPermissionPollInterval);
  const int reports = f.permissions->reports, probes = f.platform->probes;
  // Two seconds pass in steps of 20 ms without a poll or a probe, so the poll interval for a
  // mounted runner must be longer than that. The full interval after it brings exactly one more
  // report.
  for (int i = 0; i < 100; ++i) f.advance(20ms);
  EXPECT_EQ(f.permissions->reports, reports);
  EXPECT_EQ(f.platform->probes, probes);
  f.advance(kMountedPermissionPollInterval);
  EXPECT_EQ(f.permissions->reports, reports + 1);

  f.permissions->set(false);
  f.advance(0ms);
  EXPECT_FALSE(f.core->main_mounted());
  // Without a runner the owner falls back to the short interval, or a new grant could go unnoticed
  // for long.
  EXPECT_LE(*f.core->time_to_next_tick(), kPermissionPollInterval);
}

TEST(ShortcutOwner, ProbeRemountsAfterTheRunnerWentAway) {
  OwnerFixture f;
  f.start();
  f.advance(500ms);  // first probe and poll with a runner mounted: nothing to do
  const auto gen = *f.core->main_generation();
  f.core->handle_event(RunnerExit{gen, RunnerMode::Main});  // restarts at once (no restart yet)
  ASSERT_TRUE(f.core->main_mounted());
  const auto second = *f.core->main_generation();
  EXPECT_GT(second, gen);
  // Only 100 ms after the restart, which is inside the 500 ms limit that keeps a runner which dies
  // at once from being restarted in a tight loop.
  f.now += 100ms;
  f.core->handle_event(RunnerExit{second, RunnerMode::Main});  // within 500 ms: only stopped
  EXPECT_FALSE(f.core->main_mounted());
  f.advance(500ms);  // the probe brings it back
  EXPECT_TRUE(f.core->main_mounted());
  // An exit of a runner that was already replaced is ignored.
  const auto current = *f.core->main_generation();
  // The exit carries the first generation while a later one is mounted. Without that comparison a
  // late message would take down the live runner.
  f.core->handle_event(RunnerExit{gen, RunnerMode::Main});
  EXPECT_EQ(f.core->main_generation(), current);
}

TEST(ShortcutOwner, RegistrationIsCanonicalAndRefusesConflicts) {
  OwnerFixture f;
  f.start();
  ASSERT_TRUE(f.core->register_profile("dictate", ShortcutProfile::default_dictate()));
  ASSERT_TRUE(f.core->register_profile("riff", ShortcutProfile::default_riff()));
  EXPECT_EQ(f.profile_ids(), (std::vector<std::string>{"dictate=Cmd+Slash", "riff=Opt+Slash"}));

  // The same hotkey spelled differently would silently disable "dictate".
  auto conflict = f.core->register_profile("riff", {"command + /", TriggerMode::Toggle, {}});
  ASSERT_FALSE(conflict);
  // "command + /" becomes "Cmd+Slash" before the comparison, and the error names the profile that
  // holds it.
  EXPECT_EQ(conflict.error(), "hotkey_conflict:dictate");
  // A refused registration leaves the profile's earlier hotkey in force.
  EXPECT_EQ(f.core->registry().at("riff").hotkey, "Opt+Slash");

  auto bad = f.core->register_profile("dictate", {"Cmd+A+B", TriggerMode::Hold, {}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), kErrMultipleKeys);
  EXPECT_EQ(f.profile_ids(), (std::vector<std::string>{"dictate=Cmd+Slash", "riff=Opt+Slash"}));

  ASSERT_TRUE(f.core->register_profile("dictate", {"ctrl+shift+d", TriggerMode::Hold, {}}));
  EXPECT_EQ(f.core->registry().at("dictate").hotkey, "Ctrl+Shift+D");
  // Re-registering a profile with its own hotkey is no conflict; empty hotkeys never conflict.
  ASSERT_TRUE(f.core->register_profile("dictate", {"Ctrl+Shift+D", TriggerMode::Toggle, {}}));
  ASSERT_TRUE(f.core->register_profile("custom", {"", TriggerMode::Toggle, {}}));
  ASSERT_TRUE(f.core->register_profile("riff", {"", TriggerMode::Toggle, {}}));
  EXPECT_EQ(f.profile_ids(), std::vector<std::string>{"dictate=Ctrl+Shift+D"});

  ASSERT_TRUE(f.core->unregister_profile("dictate"));
  // Removing an id that was not registered counts as success, so callers need not check first.
  ASSERT_TRUE(f.core->unregister_profile("nothing"));
  EXPECT_TRUE(f.profile_ids().empty());
}

TEST(ShortcutOwner, RegistrationWithoutRunnerPublishesOnMount) {
  OwnerFixture f(false);
  f.start();
  ASSERT_TRUE(f.core->register_profile("dictate", ShortcutProfile::default_dictate()));
  // The registration succeeds and is kept, but nothing is published while there is no runner to
  // use it. The mount below publishes it without a second call.
  EXPECT_TRUE(f.profile_ids().empty());
  f.permissions->set(true);
  f.advance(100ms);
  EXPECT_EQ(f.profile_ids(), std::vector<std::string>{"dictate=Cmd+Slash"});
}

TEST(ShortcutOwner, HoldProfileStartsAndStopsAndArmsCancel) {
  OwnerFixture f;
  ScopedSink sink;
  f.start();
  ASSERT_TRUE(f.core->register_profile("dictate", ShortcutProfile::default_dictate()));
  f.feed(ProfilePressed{"dictate"});
  EXPECT_EQ(f.recorder->calls, std::vector<std::string>{"start:Cmd+Slash"});
  // The cancel keys are tied to the task id of the recording, so that the end of a task can be
  // matched to them later.
  EXPECT_EQ(f.core->cancel_registration(), f.state->task_counter.load());
  auto snap = f.core->snapshot()->copy();
  // The Cmd of a hold hotkey is still down during the recording, and patterns match modifiers
  // exactly, so bare Escape would not fit. A second pattern that includes Cmd covers that, and the
  // end keys come as a pair too.
  ASSERT_EQ(snap.cancel_patterns.size(), 2u);
  EXPECT_EQ(snap.cancel_patterns[1].canonical, "Cmd+Escape");
  ASSERT_EQ(snap.end_patterns.size(), 2u);

  f.feed(ProfileReleased{"dictate"});
  EXPECT_EQ(f.recorder->calls, (std::vector<std::string>{"start:Cmd+Slash", "stop"}));
  // Enter is disarmed once nothing records; Escape stays for the transcription.
  snap = f.core->snapshot()->copy();
  EXPECT_TRUE(snap.end_patterns.empty());
  EXPECT_FALSE(snap.cancel_patterns.empty());

  const auto triggered = sink->named("shortcut-triggered");
  ASSERT_EQ(triggered.size(), 2u);
  EXPECT_EQ(triggered[0].payload.dump(), R"({"profile_id":"dictate","state":"pressed"})");
  EXPECT_EQ(triggered[1].payload["state"], "released");

  // The recording's task ends: only its own registration is released.
  ASSERT_TRUE(f.core->unregister_cancel_for_task(999));
  // The call for task 999 succeeds and changes nothing. A task that finishes late thus cannot
  // disarm the cancel keys of a newer recording.
  EXPECT_TRUE(f.core->cancel_registration().has_value());
  ASSERT_TRUE(f.core->unregister_cancel_for_task(f.state->task_counter.load()));
  EXPECT_FALSE(f.core->cancel_registration().has_value());
  EXPECT_TRUE(f.core->snapshot()->copy().cancel_patterns.empty());
}

TEST(ShortcutOwner, ToggleAndDoubleTapFollowTheSettings) {
  OwnerFixture f;
  f.start();
  // Set in the settings without registering it: the trigger mode and hotkey for a press are looked
  // up there.
  f.state->settings.lock()->shortcut_profiles.custom = ShortcutProfile{"F5", TriggerMode::DoubleTap, {}};
  // riff is a toggle profile by default
  f.feed(ProfilePressed{"riff"});
  f.feed(ProfileReleased{"riff"});
  f.feed(ProfilePressed{"riff"});
  // The release between the two presses does nothing in toggle mode; the second press is what
  // stops.
  EXPECT_EQ(f.recorder->calls, (std::vector<std::string>{"start:Opt+Slash", "stop"}));
  f.recorder->calls.clear();

  f.feed(ProfilePressed{"custom"});  // arms
  EXPECT_TRUE(f.recorder->calls.empty());
  // The second press comes 501 ms after the first and starts a new wait. The third comes 500 ms
  // after the second, which is just within the window, and starts the recording.
  f.now += 501ms;
  f.feed(ProfilePressed{"custom"});  // too late: re-arms
  EXPECT_TRUE(f.recorder->calls.empty());
  f.now += 500ms;
  f.feed(ProfilePressed{"custom"});  // the window's edge still counts
  EXPECT_EQ(f.recorder->calls, std::vector<std::string>{"start:F5"});
  EXPECT_FALSE(f.core->pending_double_tap().has_value());

  f.feed(ProfilePressed{"custom"});  // arms
  f.now += 100ms;
  f.feed(ProfilePressed{"riff"});  // riff stops the recording, which drops the armed tap
  EXPECT_FALSE(f.core->pending_double_tap().has_value());
  // Had the earlier tap survived the stop, this press would be its second and start a recording.
  // It only arms, so the list still ends with "stop".
  f.feed(ProfilePressed{"custom"});
  EXPECT_EQ(f.recorder->calls, (std::vector<std::string>{"start:F5", "stop"}));
  f.now += 100ms;
  f.feed(ProfileReleased{"custom"});  // releases change nothing
  // This is 100 ms after the press that armed, with a release in between, and completes the double
  // tap.
  f.feed(ProfilePressed{"custom"});
  EXPECT_EQ(f.recorder->calls, (std::vector<std::string>{"start:F5", "stop", "start:F5"}));
}

TEST(ShortcutOwner, CancelAndEndKeys) {
  OwnerFixture f;
  f.start();
  ASSERT_TRUE(f.core->register_profile("riff", ShortcutProfile::default_riff()));
  f.feed(ProfilePressed{"riff"});
  ASSERT_TRUE(f.state->is_recording);
  f.feed(CancelPressed{});
  EXPECT_EQ(f.recorder->calls.back(), "cancel");
  // The cancel keys stay registered until the key is let go, so the release still belongs to the
  // shortcut.
  EXPECT_TRUE(f.core->cancel_registration().has_value());
  f.feed(CancelReleased{});  // nothing runs any more: Escape goes back to the other windows
  EXPECT_FALSE(f.core->cancel_registration().has_value());

  f.feed(ProfilePressed{"riff"});
  f.feed(EndPressed{});
  f.feed(EndReleased{});
  EXPECT_EQ(f.recorder->calls.back(), "stop");
  EXPECT_FALSE(f.state->is_recording);
}

// The runner's word that a grab was refused names the hotkey it tried: once
// the profile has another hotkey, that word says nothing about it, and the
// old key's conflict is over.
TEST(ShortcutOwner, ARefusedGrabCountsOnlyForTheHotkeyItWasFor) {
  OwnerFixture f;
  ScopedSink sink;
  // The notices are shared by the whole process, so they are cleared before the test and again at
  // its end.
  startup_notices::clear_for_tests();
  f.start();
  ASSERT_TRUE(f.core->register_profile("dictate", {"CmdLeft+K", TriggerMode::Hold, {}}));
  const uint64_t generation = f.core->main_generation().value();
  // Holds the generation, the refused profile with its hotkey, and the snapshot version at the
  // time. The same message is delivered twice, before and after the hotkey changes.
  const GrabsRefused old_key{generation, {{"dictate", "CmdLeft+K"}}, f.core->snapshot()->version()};
  f.core->handle_event(old_key);
  ASSERT_EQ(sink->named("shortcut-registration-failed").size(), 1u);
  ASSERT_EQ(startup_notices::all().size(), 1u);

  ASSERT_TRUE(f.core->register_profile("dictate", {"CtrlLeft+OptLeft+J", TriggerMode::Hold, {}}));
  EXPECT_TRUE(startup_notices::all().empty());
  f.core->handle_event(old_key);  // sent before the runner saw the new key
  // The runner has not been replaced, so the generation still fits. It is the hotkey text that
  // shows the message to be out of date, and no second failure is sent.
  EXPECT_EQ(sink->named("shortcut-registration-failed").size(), 1u);
  EXPECT_TRUE(startup_notices::all().empty());
  f.feed(ProfilePressed{"dictate"});
  EXPECT_EQ(f.recorder->calls.size(), 1u) << "the free key was ignored as taken";

  // A refusal of the new key itself is told.
  f.core->handle_event(GrabsRefused{generation, {{"dictate", "CtrlLeft+OptLeft+J"}}, f.core->snapshot()->version()});
  const auto failed = sink->named("shortcut-registration-failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[1].payload["error"], "hotkey_taken:CtrlLeft+OptLeft+J");
  startup_notices::clear_for_tests();
}

TEST(ShortcutOwner, CaptureFlow) {
  OwnerFixture f;
  ScopedSink sink;
  f.start();
  ASSERT_TRUE(f.core->register_profile("dictate", ShortcutProfile::default_dictate()));
  ASSERT_TRUE(f.core->start_capture());
  EXPECT_EQ(f.core->start_capture().error(), kErrCaptureInProgress);
  EXPECT_FALSE(f.core->capture_mounted());  // the main runner serves the capture
  // The flag in the snapshot tells the mounted runner that a capture is on.
  EXPECT_TRUE(f.core->snapshot()->copy().capture_active);

  // Profile presses during a capture start nothing.
  f.feed(ProfilePressed{"dictate"});
  EXPECT_TRUE(f.recorder->calls.empty());

  // Cmd alone is not a hotkey: the capture goes on.
  f.feed(CapturePressed{PressedModifier{"CmdLeft"}});
  f.feed(CaptureReleased{});
  EXPECT_TRUE(f.facade->capture_active.load());
  EXPECT_TRUE(sink->named("hotkey-captured").empty());

  f.feed(CapturePressed{PressedModifier{"CmdLeft"}});
  f.feed(CapturePressed{PressedKey{"K"}});
  f.feed(CaptureReleased{});
  // The release of a complete hotkey ends the capture by itself, without a call to stop.
  EXPECT_FALSE(f.facade->capture_active.load());
  const auto captured = sink->named("hotkey-captured");
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].payload, "CmdLeft+K");
  EXPECT_EQ(f.facade->captured_hotkey.copy(), "CmdLeft+K");
  EXPECT_FALSE(f.core->snapshot()->copy().capture_active);

  // Stopping after the capture has ended still hands over the result. Cancelling is what clears it
  // from the shared state.
  auto stopped = f.core->stop_capture();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, "CmdLeft+K");
  f.core->cancel_capture();
  EXPECT_EQ(f.facade->captured_hotkey.copy(), std::nullopt);
}

TEST(ShortcutOwner, CaptureWithoutMainRunnerUsesACaptureRunner) {
  OwnerFixture f;
  // Not started: no main runner, so the capture brings its own.
  ASSERT_TRUE(f.core->start_capture());
  ASSERT_TRUE(f.core->capture_mounted());
  EXPECT_EQ(f.platform->started.back().mode, RunnerMode::CaptureOnly);
  const auto runner = f.platform->started.back();
  f.core->cancel_capture();
  EXPECT_FALSE(f.core->capture_mounted());
  // The runner existed for the capture alone, so it is stopped along with it.
  EXPECT_TRUE(runner.stopped->load());

  OwnerFixture denied(false);
  auto r = denied.core->start_capture();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kErrAccessibility);
  // A failed start must not leave the flag set, or the next attempt would be refused as already in
  // progress.
  EXPECT_FALSE(denied.facade->capture_active.load());
}

TEST(ShortcutOwner, LosingPermissionEndsACaptureAndDropsItsResult) {
  OwnerFixture f;
  f.start();
  ASSERT_TRUE(f.core->start_capture());
  *f.facade->captured_hotkey.lock() = "Cmd+K";
  // The result above was placed by hand while the capture still ran. Losing the runner must drop
  // it too, or a later stop could return a hotkey from a capture that was broken off.
  f.permissions->set(false);
  f.advance(100ms);
  EXPECT_FALSE(f.facade->capture_active.load());
  EXPECT_FALSE(f.core->main_mounted());
  EXPECT_EQ(f.facade->captured_hotkey.copy(), std::nullopt);
}

TEST(ShortcutOwner, UnavailableSessionIsReportedPerProfile) {
  OwnerFixture f(false);
  ScopedSink sink;
  // Set before the start, so the reason is known when the profiles are registered. Registration
  // itself still succeeds, and the reason travels in the event.
  f.platform->unavailable = std::string(kErrInputMonitoring) + ": no X11 session";
  f.start();
  ASSERT_TRUE(f.core->register_profile("dictate", ShortcutProfile::default_dictate()));
  ASSERT_TRUE(f.core->register_profile("custom", {"", TriggerMode::Toggle, {}}));
  const auto failed = sink->named("shortcut-registration-failed");
  // One event, for dictate: a profile with an empty hotkey has no key that could fail.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].payload["profile_id"], "dictate");
  EXPECT_EQ(failed[0].payload["error"], *f.platform->unavailable);
}

// ---- The facade and its owner thread ------------------------------------------------

TEST(ShortcutManagerFacade, CallsReachTheOwnerThread) {
  auto permissions = std::make_shared<FakePermissions>(true);
  auto platform = std::make_shared<FakePlatform>(permissions);
  auto manager = ShortcutManager::create({platform, permissions, {}});
  auto state = std::make_shared<AppState>();
  auto recorder = std::make_shared<RecordingRecorder>(state);
  ASSERT_TRUE(manager->start({state, recorder}));
  // Errors found on the owner thread come back to the caller as the return value.
  EXPECT_EQ(manager->start({state, recorder}).error(), kErrAlreadyStarted);
  ASSERT_TRUE(manager->register_profile("dictate", ShortcutProfile::default_dictate()));
  EXPECT_EQ(manager->register_profile("riff", {"Cmd+A+B", TriggerMode::Hold, {}}).error(), kErrMultipleKeys);

  // A runner's events are handled without waiting for a command.
  ASSERT_FALSE(platform->started.empty());
  platform->started.back().events.send(ProfilePressed{"dictate"});
  // The ten seconds merely bound a failing run; the wait ends as soon as the call is noted.
  ASSERT_TRUE(recorder->wait_calls(1, 10s));
  EXPECT_EQ(recorder->snapshot_calls()[0], "start:Cmd+Slash");

  ASSERT_TRUE(manager->start_recording_capture());
  EXPECT_EQ(manager->start_recording_capture().error(), kErrCaptureInProgress);
  EXPECT_EQ(manager->peek_recording_capture(), std::nullopt);
  // Stopping before a key was pressed is a success with an empty result, unlike an error. The
  // command layer turns that into "no_hotkey_captured".
  auto none = manager->stop_recording_capture();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  manager->cancel_recording_capture();
  ASSERT_TRUE(manager->register_cancel(5));
  ASSERT_TRUE(manager->unregister_cancel_for_task(5));
  ASSERT_TRUE(manager->unregister_profile("dictate"));
}

// The dictation road may reach back into the facade while the owner thread
// starts a recording; that must not wait for the owner thread itself.
class ReentrantControl : public RecordingControl {
 public:
  std::expected<void, std::string> start_recording(const std::optional<ShortcutProfile>&) override {
    // Runs on the owner thread, in the middle of handling a press. Were the call queued and waited
    // for, the thread would wait for itself and the test would run into its timeout. It is made
    // before the mutex is taken, so no lock is held across it.
    auto r = manager->register_cancel(9);
    std::lock_guard lock(mutex);
    result = r.has_value();
    done = true;
    cv.notify_all();
    return {};
  }
  std::expected<std::optional<std::string>, std::string> stop_recording() override { return std::nullopt; }
  std::expected<void, std::string> cancel_recording() override { return {}; }

  // A plain pointer, because the manager is given shared ownership of this object and a shared
  // pointer back would form a cycle. The test keeps the manager alive.
  ShortcutManager* manager = nullptr;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool result = false;
};

TEST(ShortcutManagerFacade, CallsFromTheOwnerThreadRunInPlace) {
  auto permissions = std::make_shared<FakePermissions>(true);
  auto platform = std::make_shared<FakePlatform>(permissions);
  auto manager = ShortcutManager::create({platform, permissions, {}});
  auto control = std::make_shared<ReentrantControl>();
  // Set before the start, so no event can reach the control while the pointer is still null.
  control->manager = manager.get();
  ASSERT_TRUE(manager->start({std::make_shared<AppState>(), control}));
  platform->started.back().events.send(ProfilePressed{"dictate"});
  {
    std::unique_lock lock(control->mutex);
    ASSERT_TRUE(control->cv.wait_for(lock, 10s, [&] { return control->done; }));
    EXPECT_TRUE(control->result);
  }
  std::optional<uint64_t> cancel;
  // Runs after the press has been handled and finishes before it returns, so filling a local is
  // fine. The 9 shows that the nested call changed the core itself and did not just report
  // success.
  manager->run_on_owner([&](OwnerCore& core) { cancel = core.cancel_registration(); });
  EXPECT_EQ(cancel, 9u);
}

}  // namespace
}  // namespace murmex::shortcut
