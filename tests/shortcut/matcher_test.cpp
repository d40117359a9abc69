/*
 * Feeds the hotkey matcher scripted key and modifier inputs and compares the described events and
 * the consumed flag after each one. A test builds a MatcherSnapshot from profile hotkeys, which is
 * the fixed configuration, and run_steps carries one MatcherState through handle_input, so what a
 * step expects depends on the steps before it. Some tests call handle_input or the pattern helpers
 * directly, to swap the snapshot in mid-hold or to check a single decision. The tests at the end
 * leave the matcher aside and check which cancel and end patterns build_matcher_snapshot arms for
 * a given AppState, and when a build fails.
 */
#include "shortcut/matcher.h"

#include <gtest/gtest.h>

#include "shortcut/snapshot.h"
#include "state/app_state.h"

namespace murmex::shortcut {
namespace {

using MK = ModifierKey;

// One input with its exact outcome. An empty event list asserts that nothing is reported, which is
// separate from consumed: an auto-repeat, for example, is silent and still withheld.
struct Step {
  MatcherInput input;
  std::vector<std::string> events;  // describe() of each event
  bool consumed;
};

// Builds with no application state. A failed build fails the test but yields an empty snapshot, so
// the caller carries on without reading a missing value.
MatcherSnapshot snapshot_of(ProfileHotkeys profiles, bool cancel = false, bool capture = false) {
  auto s = build_matcher_snapshot(profiles, nullptr, cancel, capture);
  EXPECT_TRUE(s.has_value());
  return s.value_or(MatcherSnapshot{});
}

// Each call starts with nothing held, so two calls in one test are independent runs. Mismatches do
// not stop the loop, and because the state carries over, the first failing step is the one to
// read; later ones may only follow from it.
void run_steps(const MatcherSnapshot& snapshot, const std::vector<Step>& steps, MatcherState* state_out = nullptr) {
  MatcherState state;
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto out = handle_input(state, snapshot, steps[i].input);
    std::vector<std::string> got;
    for (const auto& e : out.events) got.push_back(describe(e));
    EXPECT_EQ(got, steps[i].events) << "step " << i << " " << describe(steps[i].input);
    EXPECT_EQ(out.consumed, steps[i].consumed) << "step " << i << " " << describe(steps[i].input);
  }
  if (state_out) *state_out = state;
}

// The pattern names no side, so left Cmd satisfies it here and right Cmd does in the next test.
// Cmd itself passes through in both directions, because it does not complete the hotkey and the
// hold has already ended when it goes up.
TEST(Matcher, HoldProfileWithRepeatAndRelease) {
  run_steps(snapshot_of({{"dictate", "Cmd+Slash"}}),
            {
                {ModifierPressed{MK::CmdLeft}, {}, false},
                {KeyPressed{"Slash"}, {"ProfilePressed(dictate)"}, true},
                {KeyPressed{"Slash"}, {}, true},  // auto-repeat
                {KeyReleased{"Slash"}, {"ProfileReleased(dictate)"}, true},
                {ModifierReleased{MK::CmdLeft}, {}, false},
            });
}

// Either half of the chord ends the hold. Slash is still physically down when Cmd goes up, so its
// repeat and its release are swallowed without events; otherwise the focused window would get
// input from a key press it never saw.
TEST(Matcher, ModifierLetGoFirstWithholdsTheLaterKeyRelease) {
  run_steps(snapshot_of({{"dictate", "Cmd+Slash"}}),
            {
                {ModifierPressed{MK::CmdRight}, {}, false},
                {KeyPressed{"Slash"}, {"ProfilePressed(dictate)"}, true},
                {ModifierReleased{MK::CmdRight}, {"ProfileReleased(dictate)"}, true},
                {KeyPressed{"Slash"}, {}, true},  // repeat after the modifier went up
                {KeyReleased{"Slash"}, {}, true},
                {KeyPressed{"Slash"}, {}, false},  // a fresh press is the user's again
            });
}

// Modifiers must match exactly, not merely include the required ones: Shift+Cmd+Slash is not
// Cmd+Slash, so both the press and the release of Slash pass through.
TEST(Matcher, ExtraModifierBlocksTheMatch) {
  run_steps(snapshot_of({{"dictate", "Cmd+Slash"}}), {
                                                         {ModifierPressed{MK::ShiftLeft}, {}, false},
                                                         {ModifierPressed{MK::CmdLeft}, {}, false},
                                                         {KeyPressed{"Slash"}, {}, false},
                                                         {KeyReleased{"Slash"}, {}, false},
                                                     });
}

// With no application state the cancel flag arms Return as the end key along with Escape. Both
// report a press and a release, and a repeated Escape is consumed without a second CancelPressed.
TEST(Matcher, CancelKeyWhenRegistered) {
  run_steps(snapshot_of({{"dictate", "Cmd+Slash"}}, /*cancel=*/true),
            {
                {KeyPressed{"Escape"}, {"CancelPressed"}, true},
                {KeyPressed{"Escape"}, {}, true},
                {KeyReleased{"Escape"}, {"CancelReleased"}, true},
                {KeyPressed{"Return"}, {"EndPressed"}, true},
                {KeyReleased{"Return"}, {"EndReleased"}, true},
            });
  // Without a registration Escape and Enter belong to the focused window.
  run_steps(snapshot_of({{"dictate", "Cmd+Slash"}}),
            {
                {KeyPressed{"Escape"}, {}, false},
                {KeyReleased{"Escape"}, {}, false},
                {KeyPressed{"Return"}, {}, false},
            });
}

TEST(Matcher, CancelWhileHoldHotkeyHeldSuppressesProfileRelease) {
  // A hold recording started with Cmd+Slash: cancel also accepts Cmd+Escape.
  MatcherSnapshot s = snapshot_of({{"dictate", "Cmd+Slash"}}, true);
  // The snapshot was built without a recording and holds plain Escape only, so the chorded pattern
  // is added by hand. It is what lets Escape match while Cmd is down. When Cmd goes up, plain
  // Escape takes over and the cancel stays active until Escape itself is released.
  s.cancel_patterns.push_back(*parse_hotkey_pattern("Cmd+Escape"));
  run_steps(s, {
                   {ModifierPressed{MK::CmdLeft}, {}, false},
                   {KeyPressed{"Slash"}, {"ProfilePressed(dictate)"}, true},
                   {KeyPressed{"Escape"}, {"CancelPressed"}, true},
                   {ModifierReleased{MK::CmdLeft}, {}, true},  // plain Escape still held
                   {KeyReleased{"Slash"}, {}, true},
                   {KeyReleased{"Escape"}, {"CancelReleased"}, true},
               });
}

// Escape pressed while a hold hotkey is held cancels even when the recording
// it started has not registered its cancel key yet; the hotkey's keys are
// then withheld and never end it as a release. A toggle hotkey is left alone.
TEST(Matcher, EscapeInAHeldHoldHotkeyCancelsBeforeTheRecordingRegistersIt) {
  // The last argument names the hold profiles. riff is left out and so acts as a toggle, and the
  // first false means no cancel key is registered.
  auto s = build_matcher_snapshot({{"dictate", "Cmd+Slash"}, {"riff", "Opt+Slash"}, {"custom", "F5"}}, nullptr, false,
                                  false, {"dictate", "custom"});
  ASSERT_TRUE(s);
  run_steps(*s, {
                    {ModifierPressed{MK::CmdLeft}, {}, false},
                    {KeyPressed{"Slash"}, {"ProfilePressed(dictate)"}, true},
                    {KeyPressed{"Escape"}, {"CancelPressed"}, true},
                    {KeyPressed{"Escape"}, {}, true},  // auto-repeat
                    {KeyReleased{"Slash"}, {}, true},
                    {KeyReleased{"Escape"}, {"CancelReleased"}, true},
                    {ModifierReleased{MK::CmdLeft}, {}, false},
                });
  // Same chord with the opposite release order. Cmd goes up while Escape still keeps the cancel
  // active, so its release is withheld; in the run above Escape had gone up first and the Cmd
  // release passed through.
  run_steps(*s, {
                    {ModifierPressed{MK::CmdRight}, {}, false},
                    {KeyPressed{"Slash"}, {"ProfilePressed(dictate)"}, true},
                    {KeyPressed{"Escape"}, {"CancelPressed"}, true},
                    {ModifierReleased{MK::CmdRight}, {}, true},  // plain Escape still held
                    {KeyReleased{"Escape"}, {"CancelReleased"}, true},
                    {KeyReleased{"Slash"}, {}, true},
                });
  // A hold hotkey without modifiers behaves the same way: F5 is withheld until it goes up and
  // never yields ProfileReleased after the cancel.
  run_steps(*s, {
                    {KeyPressed{"F5"}, {"ProfilePressed(custom)"}, true},
                    {KeyPressed{"Escape"}, {"CancelPressed"}, true},
                    {KeyReleased{"Escape"}, {"CancelReleased"}, true},
                    {KeyReleased{"F5"}, {}, true},
                });
  // For the toggle profile Escape only breaks the Opt+Slash match, so riff gets an ordinary
  // release and no CancelPressed.
  run_steps(*s, {
                    {ModifierPressed{MK::OptLeft}, {}, false},
                    {KeyPressed{"Slash"}, {"ProfilePressed(riff)"}, true},
                    {KeyPressed{"Escape"}, {"ProfileReleased(riff)"}, true},
                });
}

// A modifier-only hotkey matches only while no ordinary key is down. The second Fn press comes
// with A held, so it starts nothing and passes through.
TEST(Matcher, ModifierOnlyProfile) {
  run_steps(snapshot_of({{"custom", "Fn"}}), {
                                                 {ModifierPressed{MK::Function}, {"ProfilePressed(custom)"}, true},
                                                 {ModifierReleased{MK::Function}, {"ProfileReleased(custom)"}, true},
                                                 {KeyPressed{"A"}, {}, false},
                                                 {ModifierPressed{MK::Function}, {}, false},  // A still held
                                             });
}

// Capture reports inputs without withholding them. A press names its key or modifier, while a
// release is reported without saying which one went up.
TEST(Matcher, CaptureReportsRawInputs) {
  run_steps(snapshot_of({{"dictate", "Cmd+Slash"}}, false, /*capture=*/true),
            {
                {ModifierPressed{MK::CmdLeft}, {"CapturePressed(Modifier CmdLeft)"}, false},
                {KeyPressed{"K"}, {"CapturePressed(Key K)"}, false},
                {KeyReleased{"K"}, {"CaptureReleased"}, false},
                {ModifierReleased{MK::CmdLeft}, {"CaptureReleased"}, false},
            });
}

// Both reports come from one input, the capture event first. The hotkey match alone decides
// consumption: Cmd is captured but passes, Slash is captured and withheld.
TEST(Matcher, CaptureStillReportsProfileHotkeys) {
  run_steps(snapshot_of({{"dictate", "Cmd+Slash"}}, false, true),
            {
                {ModifierPressed{MK::CmdRight}, {"CapturePressed(Modifier CmdRight)"}, false},
                {KeyPressed{"Slash"}, {"CapturePressed(Key Slash)", "ProfilePressed(dictate)"}, true},
                {KeyReleased{"Slash"}, {"CaptureReleased", "ProfileReleased(dictate)"}, true},
            });
}

// The state outlives the snapshot, so a profile can vanish while its hotkey is held. The release
// then matches nothing: it is neither reported nor consumed, but active_profile must still be
// cleared or the matcher would go on believing in a hold that no longer exists.
TEST(Matcher, UnregisteredWhileHeldClearsSilently) {
  MatcherState state;
  const auto with = snapshot_of({{"dictate", "Cmd+Slash"}});
  handle_input(state, with, ModifierPressed{MK::CmdLeft});
  ASSERT_EQ(handle_input(state, with, KeyPressed{"Slash"}).events.size(), 1u);
  const auto without = snapshot_of({});
  const auto out = handle_input(state, without, KeyReleased{"Slash"});
  EXPECT_TRUE(out.events.empty());
  EXPECT_FALSE(out.consumed);
  EXPECT_FALSE(state.active_profile.has_value());
}

// The check looks only at whether this input is a fresh press of the pattern's own key or
// modifier, not at whether the whole pattern is satisfied. Cmd+A accepts a press of A although
// prev has no Cmd down, and Fn is accepted while A is held, which the matcher itself would not
// turn into a profile press.
TEST(Matcher, InputCanActivate) {
  const auto cmd_a = *parse_hotkey_pattern("Cmd+A");
  const auto fn = *parse_hotkey_pattern("Fn");
  MatcherState prev;
  EXPECT_TRUE(input_can_activate_pattern(cmd_a, prev, KeyPressed{"A"}));
  prev.held_key = "A";
  EXPECT_FALSE(input_can_activate_pattern(cmd_a, prev, KeyPressed{"A"}));  // a repeat
  EXPECT_FALSE(input_can_activate_pattern(cmd_a, prev, KeyReleased{"A"}));
  EXPECT_FALSE(input_can_activate_pattern(cmd_a, prev, ModifierPressed{MK::CmdLeft}));
  EXPECT_TRUE(input_can_activate_pattern(fn, prev, ModifierPressed{MK::Function}));
  EXPECT_FALSE(input_can_activate_pattern(fn, prev, ModifierReleased{MK::Function}));
}

// Case is ignored but spaces are not trimmed, so "fn" passes and " cmd" does not. Sided names work
// in forms such as ShiftRight, not in long ones such as commandleft.
TEST(Matcher, ModifierTokenListIsNarrow) {
  for (const char* yes : {"Cmd", "SUPER", "fn", "ShiftRight", "ctrlleft", "Alt"}) EXPECT_TRUE(is_modifier_token(yes)) << yes;
  for (const char* no : {"globe", "altgr", "commandleft", "superleft", "winright", " cmd", "Slash"})
    EXPECT_FALSE(is_modifier_token(no)) << no;
}

// ---- Snapshot building ------------------------------------------------------------

std::vector<std::string> canonicals(const std::vector<HotkeyPattern>& list) {
  // Order is kept, so the comparisons below also require the plain key to come before its chorded
  // variant.
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.canonical);
  return out;
}

// One AppState is changed between builds and each build reads it afresh, so the order of the
// blocks matters.
TEST(MatcherSnapshotBuild, CancelAndEndListsFollowTheRecording) {
  AppState state;
  // No cancel registration: nothing is armed.
  auto s = build_matcher_snapshot({}, &state, false, false);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->cancel_patterns.empty());
  EXPECT_TRUE(s->end_patterns.empty());

  // Registered, not recording (transcribing): Escape only.
  s = build_matcher_snapshot({}, &state, true, false);
  EXPECT_EQ(canonicals(s->cancel_patterns), std::vector<std::string>{"Escape"});
  EXPECT_TRUE(s->end_patterns.empty());

  // A hold recording started with Cmd+Slash also accepts Cmd+Escape / Cmd+Enter.
  ShortcutProfile hold{"Cmd+Slash", TriggerMode::Hold, {}};
  state.start_session(7, hold);
  // Together with the session this moves the state from transcribing to recording. Before it the
  // end list was empty; after it Return is armed too.
  state.is_recording = true;
  s = build_matcher_snapshot({}, &state, true, false);
  EXPECT_EQ(canonicals(s->cancel_patterns), (std::vector<std::string>{"Escape", "Cmd+Escape"}));
  EXPECT_EQ(canonicals(s->end_patterns), (std::vector<std::string>{"Return", "Cmd+Return"}));

  // A toggle recording gets the plain keys only.
  state.start_session(8, ShortcutProfile{"Cmd+Slash", TriggerMode::Toggle, {}});
  // The recording flag is not set again for the second session, yet Return is still expected. Only
  // the chorded variants disappear with the change from hold to toggle.
  s = build_matcher_snapshot({}, &state, true, false);
  EXPECT_EQ(canonicals(s->cancel_patterns), std::vector<std::string>{"Escape"});
  EXPECT_EQ(canonicals(s->end_patterns), std::vector<std::string>{"Return"});

  // Without application state, Enter is armed with the cancel key.
  s = build_matcher_snapshot({}, nullptr, true, false);
  EXPECT_EQ(canonicals(s->end_patterns), std::vector<std::string>{"Return"});
}

TEST(MatcherSnapshotBuild, ProfilesAndErrors) {
  auto s = build_matcher_snapshot({{"dictate", "cmd+slash"}, {"riff", ""}}, nullptr, false, true);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->capture_active);
  ASSERT_EQ(s->profiles.size(), 1u);  // an empty hotkey disables its profile
  EXPECT_EQ(s->profiles.at("dictate").canonical, "Cmd+Slash");

  // Two ordinary keys in one hotkey fail the whole build with an error, unlike the empty hotkey
  // above, which just drops its profile.
  auto bad = build_matcher_snapshot({{"dictate", "Cmd+A+B"}}, nullptr, false, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), kErrMultipleKeys);
}

}  // namespace
}  // namespace murmex::shortcut
