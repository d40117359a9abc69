/*
 * Drives TapCore with hand-made tap events and checks its two outputs: the return value of
 * process, which says whether the event is withheld, and the matcher events that reach the
 * channel. TapFixture publishes a snapshot into a holder shared with the core, and drain empties
 * the channel so that the next check sees new events only. The time is passed in with each event,
 * so the block window after an Fn release is tested without sleeping. The remaining tests cover
 * events dropped before the matcher and how left and right modifiers are worked out from flag
 * bits.
 */
#include "shortcut/platform/tap_core.h"

#include <gtest/gtest.h>

#include "logging/log.h"
#include "shortcut/snapshot.h"

namespace murmex::shortcut {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Members initialise in declaration order and the core's initialiser uses snapshot and channel, so
// both must stay declared above core; otherwise it would be given pointers that are not yet
// constructed.
struct TapFixture {
  std::shared_ptr<SharedSnapshot> snapshot = std::make_shared<SharedSnapshot>();
  std::shared_ptr<Channel<RuntimeEvent>> channel = std::make_shared<Channel<RuntimeEvent>>();
  TapCore core;
  Clock::time_point t0 = Clock::now();

  explicit TapFixture(ProfileHotkeys profiles, RunnerMode mode = RunnerMode::Main, bool cancel = false)
      : core(mode, 3, snapshot, RuntimeEventSender(channel, nullptr)) {
    // Publishing after the core exists works because both share the holder. The build result is
    // dereferenced unchecked, so the profiles passed in must parse.
    snapshot->publish(*build_matcher_snapshot(profiles, nullptr, cancel, false));
  }
  // Takes what is already queued and stops at the first empty receive. A runtime event of another
  // kind makes std::get throw, which fails the test.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto e = channel->try_recv()) out.push_back(describe(std::get<MatcherEvent>(*e)));
    return out;
  }
};

TapEvent key(TapEventKind kind, std::string token) {
  TapEvent e;
  e.kind = kind;
  e.token = std::move(token);
  return e;
}
// The bits describe a modifier family, shared by left and right, while down is an exact report for
// this one key. Leaving down unset makes the core work from the family bits alone.
TapEvent flags(ModifierKey m, uint32_t bits, std::optional<bool> down = std::nullopt) {
  TapEvent e;
  e.kind = TapEventKind::FlagsChanged;
  e.modifier = m;
  e.flags = bits;
  e.modifier_down = down;
  return e;
}

// Both modes report the same ProfilePressed; they differ only in whether Slash is withheld. A new
// fixture for each mode keeps Cmd from the first pass out of the second.
TEST(TapCore, MainRunnerWithholdsConsumedKeysCaptureRunnerDoesNot) {
  for (auto mode : {RunnerMode::Main, RunnerMode::CaptureOnly}) {
    TapFixture f(ProfileHotkeys{{"dictate", "Cmd+Slash"}}, mode);
    EXPECT_FALSE(f.core.process(flags(ModifierKey::CmdLeft, kFlagCommand), f.t0));
    const bool withheld = f.core.process(key(TapEventKind::KeyDown, "Slash"), f.t0);
    EXPECT_EQ(withheld, mode == RunnerMode::Main);
    EXPECT_EQ(f.drain(), std::vector<std::string>{"ProfilePressed(dictate)"});
  }
}

// The modifier state is checked as well as the channel: a generated Cmd that slipped into it would
// let the user's own plain Slash match Cmd+Slash later.
TEST(TapCore, SelfGeneratedEventsNeverReachTheMatcher) {
  TapFixture f(ProfileHotkeys{{"dictate", "Cmd+Slash"}});
  log::ScopedCapture cap;
  auto cmd = flags(ModifierKey::CmdLeft, kFlagCommand);
  cmd.self_generated = true;
  auto slash = key(TapEventKind::KeyDown, "Slash");
  slash.self_generated = true;
  EXPECT_FALSE(f.core.process(cmd, f.t0));
  EXPECT_FALSE(f.core.process(slash, f.t0));
  EXPECT_TRUE(f.drain().empty());
  EXPECT_FALSE(f.core.matcher_state().modifiers.cmd_left);
  EXPECT_TRUE(cap.contains("shortcut_ignoring_self_generated_event"));
}

// The first event is a key press with no token, the second a flag change with no modifier. Neither
// may leave a held key behind, since that would disturb later matches.
TEST(TapCore, KeysWithoutTokenAndLockKeysPassUntouched) {
  TapFixture f(ProfileHotkeys{{"dictate", "Cmd+Slash"}});
  TapEvent home;
  home.kind = TapEventKind::KeyDown;
  EXPECT_FALSE(f.core.process(home, f.t0));
  TapEvent caps;
  caps.kind = TapEventKind::FlagsChanged;
  EXPECT_FALSE(f.core.process(caps, f.t0));
  EXPECT_TRUE(f.drain().empty());
  EXPECT_EQ(f.core.matcher_state().held_key, std::nullopt);
}

TEST(TapCore, FnReleaseOpensAShortBlockWindow) {
  TapFixture f(ProfileHotkeys{{"custom", "Fn"}});
  EXPECT_TRUE(f.core.process(flags(ModifierKey::Function, kFlagFunction), f.t0));
  EXPECT_EQ(f.drain(), std::vector<std::string>{"ProfilePressed(custom)"});
  EXPECT_TRUE(f.core.process(flags(ModifierKey::Function, 0), f.t0));
  EXPECT_EQ(f.drain(), std::vector<std::string>{"ProfileReleased(custom)"});

  TapEvent followup;
  followup.kind = TapEventKind::KeyDown;
  followup.fn_followup = true;
  TapEvent sysdef;
  sysdef.kind = TapEventKind::SystemDefined;
  // Times count from the release at t0: 150 and 199 ms are inside the window, 250 ms is outside.
  // Blocking an event does not extend it, or the one at 199 ms would keep it open at 250.
  EXPECT_TRUE(f.core.process(followup, f.t0 + 150ms));
  EXPECT_TRUE(f.core.process(sysdef, f.t0 + 199ms));
  EXPECT_FALSE(f.core.process(followup, f.t0 + 250ms));
  EXPECT_FALSE(f.core.process(sysdef, f.t0 + 250ms));

  // Fn pressed again inside the window closes it at once.
  f.core.process(flags(ModifierKey::Function, 0), f.t0 + 300ms);  // no change, but restarts the window
  EXPECT_TRUE(f.core.process(sysdef, f.t0 + 310ms));
  // The window restarted at 300 ms would still cover 330 ms, so only this press can explain why
  // the next event passes.
  f.core.process(flags(ModifierKey::Function, kFlagFunction), f.t0 + 320ms);
  EXPECT_FALSE(f.core.process(sysdef, f.t0 + 330ms));
}

// The two reports disagree on purpose. The cleared bit opens the block window, while the per-key
// "down" keeps Fn held in the matcher, so the release is sent only when the follow-up key is
// blocked.
TEST(TapCore, BlockedFollowupReleasesAStaleFn) {
  TapFixture f(ProfileHotkeys{{"custom", "Fn"}});
  f.core.process(flags(ModifierKey::Function, kFlagFunction), f.t0);
  // Discards the ProfilePressed event so that the last check sees the release alone.
  f.drain();
  // The Fn release is reported per key as "still down" (missed), then the
  // follow-up key arrives inside the window: the matcher is told Fn went up.
  f.core.process(flags(ModifierKey::Function, 0, true), f.t0);
  TapEvent followup;
  followup.kind = TapEventKind::KeyUp;
  followup.fn_followup = true;
  EXPECT_TRUE(f.core.process(followup, f.t0 + 10ms));
  EXPECT_EQ(f.drain(), std::vector<std::string>{"ProfileReleased(custom)"});
  EXPECT_FALSE(f.core.matcher_state().modifiers.function);
}

TEST(TapCore, FamilyBitReconcilesAnUnseenSideRelease) {
  TapFixture f(ProfileHotkeys{{"dictate", "CmdRight+K"}});
  log::ScopedCapture cap;
  f.core.process(flags(ModifierKey::CmdLeft, kFlagCommand), f.t0);
  f.core.process(flags(ModifierKey::CmdRight, kFlagCommand), f.t0);
  // Left Command up while the right one is down: the family bit stays set,
  // so nothing changes for the matcher.
  f.core.process(flags(ModifierKey::CmdLeft, kFlagCommand), f.t0);
  EXPECT_TRUE(f.core.matcher_state().modifiers.cmd_left);
  // A cleared family bit means neither side can be down, so this one event clears the right side
  // and also the left one, whose release went unnoticed.
  f.core.process(flags(ModifierKey::CmdRight, 0), f.t0);
  const auto m = f.core.matcher_state().modifiers;
  EXPECT_FALSE(m.cmd_left);
  EXPECT_FALSE(m.cmd_right);
  EXPECT_TRUE(cap.contains("shortcut_modifier_state_reconciled"));
}

// With exact reports the left side clears although the family bit is still set by the right one. A
// left Cmd wrongly kept would count as an extra modifier and block CmdRight+K.
TEST(TapCore, ExactPerKeyReportsKeepTheOtherSide) {
  TapFixture f(ProfileHotkeys{{"dictate", "CmdRight+K"}});
  f.core.process(flags(ModifierKey::CmdLeft, kFlagCommand, true), f.t0);
  f.core.process(flags(ModifierKey::CmdRight, kFlagCommand, true), f.t0);
  f.core.process(flags(ModifierKey::CmdLeft, kFlagCommand, false), f.t0);
  EXPECT_TRUE(f.core.process(key(TapEventKind::KeyDown, "K"), f.t0));
  EXPECT_EQ(f.drain(), std::vector<std::string>{"ProfilePressed(dictate)"});
}

}  // namespace
}  // namespace murmex::shortcut
