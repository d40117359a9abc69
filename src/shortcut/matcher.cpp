/*
 * Advances a MatcherState by one input at a time and tests the result against the patterns of a
 * MatcherSnapshot. handle_input keeps a copy of the old state, applies the input, then compares
 * both: the new state tells whether a pattern holds, the old one whether this input is what
 * completed it. What was pressed is remembered in the state (active profile, its key, cancel,
 * end), so a later release finds its counterpart even after the snapshot has changed. Nothing is
 * stored outside the arguments, so a caller must pass the same state each time, with inputs in the
 * order they occurred.
 */
#include "shortcut/matcher.h"

#include <algorithm>
#include <array>

namespace murmex::shortcut {
namespace {

// Merges lambdas into one visitor. std::visit does not compile if an alternative has no handler,
// so a new input or event kind must be dealt with at each visit below.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};

bool matches(const HotkeyPattern& p, const MatcherState& s) { return pattern_matches_state(p, s.modifiers, s.held_key); }

// Matching alone is not enough: a held combination matches on every input, while activation
// belongs to the one press that completed it.
bool activates(const HotkeyPattern& p, const MatcherState& now, const MatcherState& previous, const MatcherInput& in) {
  return matches(p, now) && input_can_activate_pattern(p, previous, in);
}

// Only the most recently pressed key is tracked, whereas modifiers each have a flag of their own.
void update_state(MatcherState& s, const MatcherInput& input) {
  std::visit(overloaded{
                 [&](const ModifierPressed& m) { set_modifier_state(s.modifiers, m.key, true); },
                 [&](const ModifierReleased& m) { set_modifier_state(s.modifiers, m.key, false); },
                 [&](const KeyPressed& k) { s.held_key = k.token; },
                 [&](const KeyReleased& k) {
                   // An older key's release must not clear a newer one: after A down, B down, A
                   // up, the held key is still B.
                   if (s.held_key == k.token) s.held_key.reset();
                 },
             },
             input);
}

const std::string* key_pressed(const MatcherInput& in) {
  const auto* k = std::get_if<KeyPressed>(&in);
  return k ? &k->token : nullptr;
}
const std::string* key_released(const MatcherInput& in) {
  const auto* k = std::get_if<KeyReleased>(&in);
  return k ? &k->token : nullptr;
}

}  // namespace

// Indexed by the enum's value, so the order here must follow ModifierKey from 0 to 8.
std::string_view modifier_capture_name(ModifierKey key) {
  static constexpr std::array<std::string_view, 9> names{"CtrlLeft",   "CtrlRight", "OptLeft",
                                                          "OptRight",   "ShiftLeft", "ShiftRight",
                                                          "CmdLeft",    "CmdRight",  "Fn"};
  return names[static_cast<size_t>(key)];
}

namespace {
// Takes const and mutable states alike; the pointer's constness follows S, which lets the getter
// and the setter share one mapping.
template <class S>
auto flag_of(S& s, ModifierKey key) -> decltype(&s.function) {
  switch (key) {
    case ModifierKey::CtrlLeft: return &s.ctrl_left;
    case ModifierKey::CtrlRight: return &s.ctrl_right;
    case ModifierKey::OptLeft: return &s.opt_left;
    case ModifierKey::OptRight: return &s.opt_right;
    case ModifierKey::ShiftLeft: return &s.shift_left;
    case ModifierKey::ShiftRight: return &s.shift_right;
    case ModifierKey::CmdLeft: return &s.cmd_left;
    case ModifierKey::CmdRight: return &s.cmd_right;
    case ModifierKey::Function: return &s.function;
  }
  return &s.function;
}
}  // namespace

bool modifier_flag(const ModifierState& state, ModifierKey key) {
  return *flag_of(state, key);
}

void set_modifier_state(ModifierState& state, ModifierKey key, bool value) { *flag_of(state, key) = value; }

// A pattern with a key starts only on a fresh press of that key: with Space already down, adding
// Ctrl does not start Ctrl+Space, and auto-repeat is ruled out because the previous held key is
// the same token. A pattern of modifiers alone starts on a modifier press. Releases start nothing,
// so letting go of Shift in Ctrl+Shift cannot trigger a Ctrl shortcut.
bool input_can_activate_pattern(const HotkeyPattern& pattern, const MatcherState& previous, const MatcherInput& input) {
  return std::visit(overloaded{
                        [&](const ModifierPressed&) { return !pattern.key.has_value(); },
                        [&](const KeyPressed& k) { return pattern.key == k.token && previous.held_key != k.token; },
                        [&](const ModifierReleased&) { return false; },
                        [&](const KeyReleased&) { return false; },
                    },
                    input);
}

// The order of the checks is the priority: cancel and end over a running profile, then the running
// profile itself, leftovers of earlier presses, and last new activations.
MatcherOutcome handle_input(MatcherState& state, const MatcherSnapshot& snapshot, const MatcherInput& input) {
  MatcherOutcome out;
  // Must be copied before any update, or a fresh key press would look like a repeat.
  const MatcherState previous = state;

  // During capture, presses are written to the state right here, while releases are only reported
  // and still need update_state below.
  bool skip_update = false;
  if (snapshot.capture_active) {
    std::visit(overloaded{
                   [&](const ModifierPressed& m) {
                     out.events.emplace_back(
                         CapturePressed{PressedModifier{std::string(modifier_capture_name(m.key))}});
                     set_modifier_state(state.modifiers, m.key, true);
                     skip_update = true;
                   },
                   [&](const KeyPressed& k) {
                     out.events.emplace_back(CapturePressed{PressedKey{k.token}});
                     state.held_key = k.token;
                     skip_update = true;
                   },
                   [&](const ModifierReleased&) { out.events.emplace_back(CaptureReleased{}); },
                   [&](const KeyReleased&) { out.events.emplace_back(CaptureReleased{}); },
               },
               input);
  }
  if (!skip_update) update_state(state, input);

  auto any_match = [&](const std::vector<HotkeyPattern>& list) {
    return std::any_of(list.begin(), list.end(), [&](const HotkeyPattern& p) { return matches(p, state); });
  };
  auto any_activate = [&](const std::vector<HotkeyPattern>& list) {
    return std::any_of(list.begin(), list.end(),
                       [&](const HotkeyPattern& p) { return activates(p, state, previous, input); });
  };
  // Looks through the cancel patterns of all hold profiles, because the active profile was cleared
  // when the cancel fired and no longer says which entry applied.
  const bool cancel_held = any_match(snapshot.cancel_patterns) ||
                           std::any_of(snapshot.held_cancel.begin(), snapshot.held_cancel.end(),
                                       [&](const auto& entry) { return any_match(entry.second); });
  const bool cancel_activated = any_activate(snapshot.cancel_patterns);
  // The hold profile's own Escape: the key ends the recording as a cancel,
  // never as a release of the profile.
  const bool held_cancel_activated = [&] {
    if (!state.active_profile) return false;
    const auto it = snapshot.held_cancel.find(*state.active_profile);
    return it != snapshot.held_cancel.end() && any_activate(it->second);
  }();
  const bool end_held = any_match(snapshot.end_patterns);
  const bool end_activated = any_activate(snapshot.end_patterns);

  // The profile ends without a ProfileReleased. active_key stays set, so the profile's key, if
  // still down, is withheld until its release.
  if ((cancel_activated || held_cancel_activated) && state.active_profile) {
    state.active_profile.reset();
    state.cancel_active = true;
    out.consumed = true;
    out.events.emplace_back(CancelPressed{});
    return out;
  }
  if (end_activated && state.active_profile) {
    state.active_profile.reset();
    state.end_active = true;
    out.consumed = true;
    out.events.emplace_back(EndPressed{});
    return out;
  }
  if (state.active_profile) {
    const auto it = snapshot.profiles.find(*state.active_profile);
    // The profile was removed from the snapshot while held: it is dropped without an event and
    // this input passes through.
    if (it == snapshot.profiles.end()) {
      state.active_profile.reset();
      return out;
    }
    // While a profile is held, unrelated keys are withheld too, as is the input that ends the
    // match.
    out.consumed = true;
    if (matches(it->second, state)) return out;
    // If a modifier goes up first, active_key is kept. With Ctrl+Space, releasing Ctrl ends the
    // profile, and the later release of Space is still consumed by the block below.
    if (const auto* t = key_released(input); t && state.active_key == *t) state.active_key.reset();
    out.events.emplace_back(ProfileReleased{*state.active_profile});
    state.active_profile.reset();
    return out;
  }

  if (state.active_key) {
    if (const auto* t = key_pressed(input); t && *t == *state.active_key) {
      out.consumed = true;
      return out;
    }
    if (const auto* t = key_released(input); t && *t == *state.active_key) {
      state.active_key.reset();
      out.consumed = true;
      return out;
    }
  }
  // Everything is withheld until no cancel pattern matches. A pattern that has left the snapshot
  // meanwhile also counts as let go, at the next input.
  if (state.cancel_active) {
    out.consumed = true;
    if (!cancel_held) {
      state.cancel_active = false;
      out.events.emplace_back(CancelReleased{});
    }
    return out;
  }
  if (state.end_active) {
    out.consumed = true;
    if (!end_held) {
      state.end_active = false;
      out.events.emplace_back(EndReleased{});
    }
    return out;
  }
  // One profile at most becomes active per input; should two patterns fit, the map's unspecified
  // iteration order decides.
  for (const auto& [id, pattern] : snapshot.profiles) {
    if (!activates(pattern, state, previous, input)) continue;
    // Empty for a pattern of modifiers alone, which leaves no key to withhold afterwards.
    state.active_key = pattern.key;
    state.active_profile = id;
    out.consumed = true;
    out.events.emplace_back(ProfilePressed{id});
    return out;
  }
  if (cancel_activated) {
    state.cancel_active = true;
    out.consumed = true;
    out.events.emplace_back(CancelPressed{});
  }
  if (end_activated) {
    state.end_active = true;
    out.consumed = true;
    out.events.emplace_back(EndPressed{});
  }
  return out;
}

// Compares whole words, ignoring ASCII case only: "CtrlLeft" is found as "ctrlleft".
bool is_modifier_token(std::string_view token) {
  static constexpr std::array<std::string_view, 21> words{
      "cmd",     "command",  "meta",     "super",     "win",      "ctrl",      "control",
      "opt",     "option",   "alt",      "shift",     "fn",       "function",  "cmdleft",
      "cmdright", "ctrlleft", "ctrlright", "optleft", "optright", "shiftleft", "shiftright"};
  std::string lowered(token);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::find(words.begin(), words.end(), lowered) != words.end();
}

std::string describe(const MatcherEvent& event) {
  // Handlers must all return the same type for std::visit, hence the explicit std::string around
  // plain literals.
  return std::visit(
      overloaded{
          [](const ProfilePressed& e) { return "ProfilePressed(" + e.profile_id + ")"; },
          [](const ProfileReleased& e) { return "ProfileReleased(" + e.profile_id + ")"; },
          [](const CancelPressed&) { return std::string("CancelPressed"); },
          [](const CancelReleased&) { return std::string("CancelReleased"); },
          [](const EndPressed&) { return std::string("EndPressed"); },
          [](const EndReleased&) { return std::string("EndReleased"); },
          [](const CapturePressed& e) {
            if (const auto* m = std::get_if<PressedModifier>(&e.input)) return "CapturePressed(Modifier " + m->name + ")";
            return "CapturePressed(Key " + std::get<PressedKey>(e.input).token + ")";
          },
          [](const CaptureReleased&) { return std::string("CaptureReleased"); },
      },
      event);
}

std::string describe(const MatcherInput& input) {
  return std::visit(overloaded{
                        [](const ModifierPressed& m) { return "ModifierPressed(" + std::string(modifier_capture_name(m.key)) + ")"; },
                        [](const ModifierReleased& m) {
                          return "ModifierReleased(" + std::string(modifier_capture_name(m.key)) + ")";
                        },
                        [](const KeyPressed& k) { return "KeyPressed(" + k.token + ")"; },
                        [](const KeyReleased& k) { return "KeyReleased(" + k.token + ")"; },
                    },
                    input);
}

}  // namespace murmex::shortcut
