/*
 * Turns one observed keyboard event into at most one matcher step and a verdict on withholding it.
 * Self-generated keys leave first, then events caught by the Fn block window; the rest become a
 * matcher input that runs against a copy of the published snapshot. The matcher state and the Fn
 * window each have their own mutex, and where both are held the matcher's is taken first. Matcher
 * events are sent after the matcher lock is released.
 */
#include "shortcut/platform/tap_core.h"

#include "logging/log.h"

namespace murmex::shortcut {
namespace {

// Left and right keys share one bit, so a set bit says that the family is down but not which side.
// A value outside the cases gives 0, which makes the flags test in process read the key as up.
uint32_t family_bit(ModifierKey key) {
  switch (key) {
    case ModifierKey::CtrlLeft:
    case ModifierKey::CtrlRight: return kFlagControl;
    case ModifierKey::OptLeft:
    case ModifierKey::OptRight: return kFlagAlternate;
    case ModifierKey::ShiftLeft:
    case ModifierKey::ShiftRight: return kFlagShift;
    case ModifierKey::CmdLeft:
    case ModifierKey::CmdRight: return kFlagCommand;
    case ModifierKey::Function: return kFlagFunction;
  }
  return 0;
}

std::string modifiers_text(const ModifierState& m) {
  std::string out;
  // Relies on the nine keys having the values 0 to 8. A key with a higher value would be left out
  // of the log text.
  for (int i = 0; i <= 8; ++i) {
    const auto key = static_cast<ModifierKey>(i);
    if (!modifier_flag(m, key)) continue;
    if (!out.empty()) out += '+';
    out += modifier_capture_name(key);
  }
  return out.empty() ? "none" : out;
}

std::string_view kind_name(TapEventKind kind) {
  switch (kind) {
    case TapEventKind::KeyDown: return "key_down";
    case TapEventKind::KeyUp: return "key_up";
    case TapEventKind::FlagsChanged: return "flags_changed";
    case TapEventKind::SystemDefined: return "system_defined";
  }
  return "unknown";
}

}  // namespace

// Only clears, because a set bit cannot say which side is down. With ctrl_left and shift_left true
// and only kFlagShift set, ctrl_left becomes false, shift_left stays and the result is true.
bool reconcile_modifiers_from_flags(ModifierState& m, uint32_t flags) {
  const ModifierState before = m;
  if (!(flags & kFlagControl)) m.ctrl_left = m.ctrl_right = false;
  if (!(flags & kFlagAlternate)) m.opt_left = m.opt_right = false;
  if (!(flags & kFlagShift)) m.shift_left = m.shift_right = false;
  if (!(flags & kFlagCommand)) m.cmd_left = m.cmd_right = false;
  if (!(flags & kFlagFunction)) m.function = false;
  return !(before == m);
}

TapCore::TapCore(RunnerMode mode, uint64_t generation, std::shared_ptr<SharedSnapshot> snapshot,
                 RuntimeEventSender events)
    : mode_(mode), generation_(generation), snapshot_(std::move(snapshot)), events_(std::move(events)) {}

MatcherState TapCore::matcher_state() {
  std::lock_guard lock(matcher_mutex_);
  return matcher_;
}

// Called without the matcher lock, so a slow send does not hold up matcher_state. The result of
// send is dropped and has no bearing on whether the key is withheld.
void TapCore::forward(const MatcherOutcome& outcome) {
  for (const auto& event : outcome.events) (void)events_.send(event);
}

bool TapCore::process(const TapEvent& ev, std::chrono::steady_clock::time_point now) {
  const std::string mode(runner_mode_name(mode_));
  // Text this program types must never trigger a shortcut. One such event
  // per typed key: quiet, and without the key, which would spell the text.
  if (ev.self_generated && ev.kind != TapEventKind::SystemDefined) {
    log::debug("shortcut_ignoring_self_generated_event",
               {{"mode", mode}, {"generation", generation_}, {"event_type", kind_name(ev.kind)}});
    return false;
  }
  if (ev.kind == TapEventKind::SystemDefined) {
    std::lock_guard lock(fn_mutex_);
    // The end of the window is exclusive: with Fn released at 1000 ms, an event at 1199 ms is
    // withheld and one at 1200 ms passes.
    if (!fn_.should_block_event(now)) return false;
    log::debug("blocking_nx_sysdefined_after_fn_release", {{"mode", mode}, {"generation", generation_}});
    return true;
  }

  const bool has_fn = (ev.flags & kFlagFunction) != 0;
  const bool is_fn_change = ev.kind == TapEventKind::FlagsChanged && ev.modifier == ModifierKey::Function;
  if (is_fn_change) {
    log::info("fn_flags_changed_observed",
              {{"mode", mode}, {"generation", generation_}, {"code", ev.code}, {"has_fn", has_fn}});
    std::lock_guard lock(fn_mutex_);
    if (has_fn) {
      // A new Fn press ends a window still open from the last release, so it cannot block events
      // of the new hold.
      fn_.block_until.reset();
      log::debug("fn_key_pressed_tracking_started", {{"mode", mode}, {"generation", generation_}});
    } else {
      fn_.block_until = now + kFnBlockWindow;
      log::debug("fn_key_released_block_window_started", {{"mode", mode}, {"generation", generation_}});
    }
  }

  // Outside the window the follow-up key falls through and is treated like any other key.
  if (ev.fn_followup && (ev.kind == TapEventKind::KeyDown || ev.kind == TapEventKind::KeyUp)) {
    // Taken before the Fn lock to keep the lock order, and as a unique_lock so that it can be
    // released before events are sent.
    std::unique_lock matcher_lock(matcher_mutex_);
    bool block;
    {
      std::lock_guard fn_lock(fn_mutex_);
      block = fn_.should_block_event(now);
    }
    if (block) {
      // An open window means that an Fn release was observed. If the matcher still has Fn down, it
      // gets the release here, or it would go on treating Fn as held.
      if (matcher_.modifiers.function) {
        const auto snapshot = snapshot_->copy();
        const auto outcome = handle_input(matcher_, snapshot, ModifierReleased{ModifierKey::Function});
        matcher_lock.unlock();
        forward(outcome);
        log::info("fn_blocked_followup_synthesized_release", {{"mode", mode}, {"generation", generation_}});
      } else {
        matcher_lock.unlock();
        log::info("fn_blocked_followup_without_synthesized_release", {{"mode", mode}, {"generation", generation_}});
      }
      log::debug("blocking_hidden_keycode_179_after_fn_release", {{"mode", mode}, {"generation", generation_}});
      return true;
    }
  }

  MatcherInput input;
  switch (ev.kind) {
    case TapEventKind::KeyDown:
      if (!ev.token) {
        // A capture refuses the key with a message rather than ignore it.
        if (snapshot_->copy().capture_active) (void)events_.send(KeyRefused{ev.key_name});
        return false;
      }
      input = KeyPressed{*ev.token};
      break;
    case TapEventKind::KeyUp:
      // Only the press of a key without a token is reported to a capture; its release passes
      // silently.
      if (!ev.token) return false;
      input = KeyReleased{*ev.token};
      break;
    case TapEventKind::FlagsChanged: {
      if (!ev.modifier) return false;
      // The per-key value wins because the family bit is shared: with left Shift released while
      // right Shift is held, the bit is still set and would read as left Shift down.
      const bool down = ev.modifier_down.value_or((ev.flags & family_bit(*ev.modifier)) != 0);
      bool current;
      {
        std::lock_guard lock(matcher_mutex_);
        current = modifier_flag(matcher_.modifiers, *ev.modifier);
      }
      // No change for the matcher, so the event passes without a matcher step and without
      // reconciling the other modifiers.
      if (down == current) {
        if (is_fn_change) log::info("fn_matcher_input_ignored", {{"mode", mode}, {"generation", generation_}});
        return false;
      }
      input = down ? MatcherInput{ModifierPressed{*ev.modifier}} : MatcherInput{ModifierReleased{*ev.modifier}};
      break;
    }
    // Already returned above; the case keeps the switch complete.
    case TapEventKind::SystemDefined: return false;
  }

  // One copy serves both the matcher step and the log, even if a new snapshot is published
  // meanwhile.
  const MatcherSnapshot snapshot = snapshot_->copy();
  MatcherOutcome outcome;
  {
    std::lock_guard lock(matcher_mutex_);
    if (ev.kind == TapEventKind::FlagsChanged) {
      const ModifierState before = matcher_.modifiers;
      // The flags describe the state after the event, so releasing the last key of a family clears
      // it here, before handle_input receives the ModifierReleased.
      if (reconcile_modifiers_from_flags(matcher_.modifiers, ev.flags)) {
        log::info("shortcut_modifier_state_reconciled", {{"mode", mode},
                                                         {"generation", generation_},
                                                         {"before", modifiers_text(before)},
                                                         {"after", modifiers_text(matcher_.modifiers)}});
      }
    }
    // Copied after reconciling, so the log's "before" values already include that correction.
    const MatcherState before = matcher_;
    outcome = handle_input(matcher_, snapshot, input);
    if (is_fn_change) {
      std::string ids;
      for (const auto& [id, pattern] : snapshot.profiles) ids += (ids.empty() ? "" : ",") + id + "=" + pattern.canonical;
      std::string events;
      for (const auto& e : outcome.events) events += (events.empty() ? "" : ",") + describe(e);
      log::info("fn_matcher_input_processed",
                {{"mode", mode},
                 {"generation", generation_},
                 {"input", describe(input)},
                 {"profile_count", snapshot.profiles.size()},
                 {"profiles", ids},
                 {"modifiers_before", modifiers_text(before.modifiers)},
                 {"modifiers_after", modifiers_text(matcher_.modifiers)},
                 {"active_profile_before", before.active_profile.value_or("none")},
                 {"active_profile_after", matcher_.active_profile.value_or("none")},
                 {"consumed", outcome.consumed},
                 {"events", events}});
    }
  }
  forward(outcome);
  // In other modes the matcher still runs and its events are sent, but a consumed key reaches the
  // application.
  return outcome.consumed && mode_ == RunnerMode::Main;
}

}  // namespace murmex::shortcut
