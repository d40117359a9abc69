/*
 * Turns hotkey texts into the parsed patterns of one matcher snapshot. Cancel and end keys come
 * first and depend on the session and recording state; the profiles' own hotkeys follow, with
 * extra cancel patterns for those in hold mode. Any text that fails to parse abandons the whole
 * snapshot, so the caller never gets a partial one.
 */
#include "shortcut/snapshot.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "state/app_state.h"

namespace murmex::shortcut {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  // A non-blank character exists here, so the second search cannot fail: " Cmd " gives b = 1, last
  // = 3 and length 3.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The modifiers of a hold-mode hotkey, so Escape and Enter also work while
// they are still held ("Cmd+Slash" -> "Cmd").
std::string modifier_prefix(std::string_view hotkey) {
  std::string out;
  size_t start = 0;
  // The bound includes size() so that a trailing plus ends cleanly: for "Cmd+" start becomes 4,
  // the last piece is empty and is skipped, and the result is "Cmd".
  while (start <= hotkey.size()) {
    const auto plus = hotkey.find('+', start);
    const auto piece = trim(hotkey.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (!piece.empty() && is_modifier_token(piece)) {
      if (!out.empty()) out += '+';
      out += piece;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return out;
}

}  // namespace

std::expected<MatcherSnapshot, std::string> build_matcher_snapshot(const ProfileHotkeys& profiles, AppState* state,
                                                                   bool cancel_registered, bool capture_active,
                                                                   const std::set<std::string>& hold_profiles) {
  MatcherSnapshot snapshot;
  if (cancel_registered) {
    std::string prefix;
    if (state) {
      // Only a session in hold mode yields a prefix; otherwise it stays empty and just the bare
      // keys are registered.
      if (auto cancel = state->current_cancel_profile(); cancel && cancel->second == TriggerMode::Hold)
        prefix = modifier_prefix(cancel->first);
    }
    std::vector<std::string> cancel_texts{"Escape"};
    if (!prefix.empty() && std::find(cancel_texts.begin(), cancel_texts.end(), prefix + "+Escape") == cancel_texts.end())
      cancel_texts.push_back(prefix + "+Escape");
    std::vector<std::string> end_texts;
    if (!state) {
      end_texts.push_back("Enter");
    } else if (state->is_recording.load(std::memory_order_seq_cst)) {
      end_texts.push_back("Enter");
      if (!prefix.empty()) end_texts.push_back(prefix + "+Enter");
    }
    for (const auto& text : cancel_texts) {
      auto p = parse_hotkey_pattern(text);
      if (!p) return std::unexpected(std::move(p.error()));
      snapshot.cancel_patterns.push_back(std::move(*p));
    }
    for (const auto& text : end_texts) {
      auto p = parse_hotkey_pattern(text);
      if (!p) return std::unexpected(std::move(p.error()));
      snapshot.end_patterns.push_back(std::move(*p));
    }
  }
  for (const auto& [id, hotkey] : profiles) {
    if (hotkey.empty()) continue;
    auto p = parse_hotkey_pattern(hotkey);
    if (!p) return std::unexpected(std::move(p.error()));
    snapshot.profiles.emplace(id, std::move(*p));
    if (!hold_profiles.contains(id)) continue;
    // Filled even when cancel_registered is false, and built from this profile's own hotkey, not
    // the session's. A hold profile on "Cmd+Slash" gets "Escape" and "Cmd+Escape"; one without
    // modifiers gets only "Escape".
    auto& held = snapshot.held_cancel[id];
    held.push_back(*parse_hotkey_pattern("Escape"));
    if (const auto prefix = modifier_prefix(hotkey); !prefix.empty()) {
      auto cancel = parse_hotkey_pattern(prefix + "+Escape");
      if (!cancel) return std::unexpected(std::move(cancel.error()));
      held.push_back(std::move(*cancel));
    }
  }
  snapshot.capture_active = capture_active;
  return snapshot;
}

}  // namespace murmex::shortcut
