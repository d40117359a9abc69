/*
 * Checks which action a shortcut's press or release leads to, and how a profile is found by its
 * key. The two table tests turn each row into a ShortcutDecisionContext, call the decision
 * function and compare the action it returns. An earlier tap reaches the double-tap function as
 * arguments, a pending key and an elapsed time, so rows need no real waiting and do not build on
 * one another. The last test covers the lookup and the building of a context from AppState.
 */
#include "shortcut/decisions.h"

#include <gtest/gtest.h>

#include "state/app_state.h"

namespace murmex::shortcut {
namespace {

using namespace std::chrono_literals;
using P = PrimaryShortcutAction;
using D = DoubleTapShortcutAction;
constexpr auto kPress = TriggerPhase::Pressed;
constexpr auto kRelease = TriggerPhase::Released;

// A DoubleTap press expects None here and Arm, Start or Stop in the double-tap table, while Hold
// and Toggle presses expect None there. One press must not be acted on by both functions.
TEST(ShortcutDecisions, PrimaryTable) {
  struct Case {
    TriggerMode mode;
    TriggerPhase phase;
    bool recording;
    bool capture;
    P expected;
  };
  const Case cases[] = {
      {TriggerMode::Hold, kPress, false, false, P::Start},
      {TriggerMode::Hold, kPress, true, false, P::None},  // a recording started elsewhere runs
      {TriggerMode::Hold, kRelease, true, false, P::Stop},
      {TriggerMode::Hold, kRelease, false, false, P::None},
      {TriggerMode::Toggle, kPress, false, false, P::Start},
      {TriggerMode::Toggle, kPress, true, false, P::Stop},
      {TriggerMode::Toggle, kRelease, true, false, P::None},
      {TriggerMode::DoubleTap, kPress, false, false, P::None},
      {TriggerMode::Hold, kPress, false, true, P::None},
      {TriggerMode::Toggle, kPress, true, true, P::None},
      {TriggerMode::Hold, kRelease, true, true, P::None},
  };
  for (const auto& c : cases) {
    // Filled by position, capture before recording, the reverse of the row's order. Both are
    // bools, so a swap would still compile.
    ShortcutDecisionContext ctx{c.capture, c.recording, c.mode};
    EXPECT_EQ(primary_shortcut_action(ctx, c.phase), c.expected)
        << int(c.mode) << " phase " << int(c.phase) << " rec " << c.recording << " cap " << c.capture;
  }
}

TEST(ShortcutDecisions, DoubleTapTable) {
  struct Case {
    TriggerMode mode;
    TriggerPhase phase;
    bool recording;
    bool capture;
    // Key of the profile tapped before. Only a match with the pressed key `a` completes a pair; an
    // elapsed time without a key arms again.
    std::optional<std::string> pending;
    std::optional<std::chrono::milliseconds> elapsed;
    D expected;
  };
  const std::string a = "custom";
  const Case cases[] = {
      {TriggerMode::DoubleTap, kPress, false, false, std::nullopt, std::nullopt, D::Arm},
      {TriggerMode::DoubleTap, kPress, false, false, a, 500ms, D::Start},  // the window's edge is inside
      {TriggerMode::DoubleTap, kPress, true, false, a, 500ms, D::Stop},
      {TriggerMode::DoubleTap, kPress, false, false, a, 120ms, D::Start},
      {TriggerMode::DoubleTap, kPress, false, false, a, 501ms, D::Arm},
      {TriggerMode::DoubleTap, kPress, false, false, "dictate", 100ms, D::Arm},  // another profile's tap
      {TriggerMode::DoubleTap, kPress, false, false, std::nullopt, 100ms, D::Arm},
      {TriggerMode::DoubleTap, kRelease, false, false, a, 100ms, D::None},
      {TriggerMode::DoubleTap, kPress, false, true, a, 100ms, D::None},
      {TriggerMode::Hold, kPress, false, false, a, 100ms, D::None},
      {TriggerMode::Toggle, kPress, false, false, std::nullopt, std::nullopt, D::None},
  };
  for (const auto& c : cases) {
    ShortcutDecisionContext ctx{c.capture, c.recording, c.mode};
    // An absent time stays absent; zero would count as a tap inside the window. At 501ms the press
    // arms again, becoming the first tap of a new pair.
    std::optional<std::chrono::steady_clock::duration> elapsed;
    if (c.elapsed) elapsed = *c.elapsed;
    EXPECT_EQ(double_tap_shortcut_action(ctx, c.phase, a, c.pending, elapsed, kDoubleTapWindow), c.expected)
        << "pending " << c.pending.value_or("-") << " elapsed " << (c.elapsed ? c.elapsed->count() : -1);
  }
}

// Comparing addresses proves the lookup points into the map itself rather than at a copy. Keys are
// case-sensitive, and "custom" gives null until that profile is set.
TEST(ShortcutDecisions, ProfileLookupAndContext) {
  ShortcutProfilesMap map;
  EXPECT_EQ(get_profile_by_key(map, "dictate"), &map.dictate);
  EXPECT_EQ(get_profile_by_key(map, "riff"), &map.riff);
  EXPECT_EQ(get_profile_by_key(map, "custom"), nullptr);
  EXPECT_EQ(get_profile_by_key(map, "Dictate"), nullptr);
  map.custom = ShortcutProfile{"F5", TriggerMode::DoubleTap, {}};
  ASSERT_NE(get_profile_by_key(map, "custom"), nullptr);
  EXPECT_EQ(get_profile_by_key(map, "custom")->hotkey, "F5");

  AppState state;
  state.is_recording = true;
  // The capture flag comes from the caller, the recording flag from the state and the mode from
  // the profile.
  auto ctx = primary_shortcut_context(state, true, map.custom);
  EXPECT_TRUE(ctx.capture_active);
  EXPECT_TRUE(ctx.recording_active);
  EXPECT_EQ(ctx.trigger_mode, TriggerMode::DoubleTap);
  // A profile that cannot be found decides as "hold".
  EXPECT_EQ(primary_shortcut_context(state, false, std::nullopt).trigger_mode, TriggerMode::Hold);
}

}  // namespace
}  // namespace murmex::shortcut
