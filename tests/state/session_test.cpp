/*
 * Checks that a stored session can be taken only with the id of the task that started it, and only
 * once. The tests start a session on a bare AppState, finish it with a matching or a foreign id,
 * and look at what is left under the lock.
 */
#include <gtest/gtest.h>

#include "runtime_context/window_context.h"
#include "state/app_state.h"

namespace murmex {
namespace {

ShortcutProfile toggle_profile() {
  ShortcutProfile p;
  p.hotkey = "Ctrl+Space";
  p.trigger_mode = TriggerMode::Toggle;
  return p;
}

TEST(FinishSession, TakesOnlyTheSessionOfItsOwnTask) {
  AppState state;
  state.start_session(2, toggle_profile());

  // Task 1 ends after task 2 started: task 2's session must survive.
  EXPECT_FALSE(state.finish_session(1));
  auto cancel = state.current_cancel_profile();
  ASSERT_TRUE(cancel.has_value());
  EXPECT_EQ(cancel->first, "Ctrl+Space");
  EXPECT_EQ(cancel->second, TriggerMode::Toggle);

  EXPECT_TRUE(state.finish_session(2));
  EXPECT_FALSE(state.session.lock()->has_value());
  // Taken once only.
  EXPECT_FALSE(state.finish_session(2));
}

TEST(FinishSession, NoSessionStored) {
  AppState state;
  EXPECT_FALSE(state.finish_session(7));
  EXPECT_FALSE(state.session.lock()->has_value());
}

TEST(FinishSession, KeepsTheWindowContextOfANewerSession) {
  AppState state;
  state.start_session(5, std::nullopt);
  // Attached after the start, so a late finish by task 4 that cleared or rebuilt session 5 would
  // lose it.
  state.session.lock()->value().window_context = std::make_shared<WindowContextBundle>();
  EXPECT_FALSE(state.finish_session(4));
  EXPECT_NE(state.session.lock()->value().window_context, nullptr);
}

}  // namespace
}  // namespace murmex
