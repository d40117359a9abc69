/*
 * Maps a trigger phase and a context snapshot to an action that is only returned, never carried
 * out here. The two action functions split the trigger modes between them, so for one context and
 * phase at most one gives something other than None. The pending double tap is held outside and
 * passed in as an id and an age.
 */
#include "shortcut/decisions.h"

#include <atomic>

#include "state/app_state.h"

namespace murmex::shortcut {

// The pointer refers into the map, so it must not outlive the map or a reset of its custom
// profile.
const ShortcutProfile* get_profile_by_key(const ShortcutProfilesMap& map, std::string_view key) {
  if (key == "dictate") return &map.dictate;
  if (key == "riff") return &map.riff;
  if (key == "custom" && map.custom) return &*map.custom;
  return nullptr;
}

ShortcutDecisionContext primary_shortcut_context(const AppState& state, bool capture_active,
                                                 const std::optional<ShortcutProfile>& profile) {
  return ShortcutDecisionContext{
      .capture_active = capture_active,
      .recording_active = state.is_recording.load(std::memory_order_seq_cst),
      .trigger_mode = profile ? profile->trigger_mode : TriggerMode::Hold,
  };
}

PrimaryShortcutAction primary_shortcut_action(const ShortcutDecisionContext& c, TriggerPhase phase) {
  if (c.capture_active) return PrimaryShortcutAction::None;
  const bool pressed = phase == TriggerPhase::Pressed;
  switch (c.trigger_mode) {
    case TriggerMode::Hold:
      // A repeated press during a recording falls through to None, as does a release without one.
      if (pressed && !c.recording_active) return PrimaryShortcutAction::Start;
      if (!pressed && c.recording_active) return PrimaryShortcutAction::Stop;
      return PrimaryShortcutAction::None;
    case TriggerMode::Toggle:
      // Acting on the release too would make one tap start and stop.
      if (!pressed) return PrimaryShortcutAction::None;
      return c.recording_active ? PrimaryShortcutAction::Stop : PrimaryShortcutAction::Start;
    case TriggerMode::DoubleTap: return PrimaryShortcutAction::None;
  }
  return PrimaryShortcutAction::None;
}

DoubleTapShortcutAction double_tap_shortcut_action(const ShortcutDecisionContext& c, TriggerPhase phase,
                                                   std::string_view profile_id,
                                                   const std::optional<std::string>& pending_profile_id,
                                                   std::optional<std::chrono::steady_clock::duration> elapsed,
                                                   std::chrono::steady_clock::duration window) {
  if (phase == TriggerPhase::Released || c.trigger_mode != TriggerMode::DoubleTap || c.capture_active)
    return DoubleTapShortcutAction::None;
  if (!elapsed) return DoubleTapShortcutAction::Arm;
  if (!pending_profile_id || *pending_profile_id != profile_id) return DoubleTapShortcutAction::Arm;
  // With a 500 ms window, a second press at 500 ms still counts; at 501 ms it arms again as a new
  // first press.
  if (*elapsed > window) return DoubleTapShortcutAction::Arm;
  return c.recording_active ? DoubleTapShortcutAction::Stop : DoubleTapShortcutAction::Start;
}

}  // namespace murmex::shortcut
