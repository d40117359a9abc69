/*
 * Turns hotkey text such as "command + a" into one canonical spelling and a pattern, and compares
 * patterns with the keys held down. Parsing splits the text at plus signs, tries each token as a
 * modifier and takes what is left as the key, then rebuilds the text in a fixed order so that
 * different spellings compare equal. A recorded key sequence goes through the same token rules and
 * the same builder, so capture and parsing agree.
 */
#include "shortcut/hotkey_codec.h"

#include <array>
#include <charconv>

namespace murmex::shortcut {
namespace {

// Returns a view into s, so the caller's text must outlive the result. Text of nothing but
// whitespace gives an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

struct ModifierForm {
  std::string_view form;
  std::string_view name;
  ModifierSide side;
};

// Forms are in lower case because the lookup compares them with lowered text; an entry with a
// capital would never match. Names must start with Ctrl, Opt, Shift, Cmd or Fn:
// build_hotkey_string drops a name with another prefix, and the parser would take it for Fn.
constexpr std::array kModifierForms{
    ModifierForm{"ctrl", "Ctrl", ModifierSide::Any},
    ModifierForm{"control", "Ctrl", ModifierSide::Any},
    ModifierForm{"ctrlleft", "CtrlLeft", ModifierSide::LeftOnly},
    ModifierForm{"controlleft", "CtrlLeft", ModifierSide::LeftOnly},
    ModifierForm{"ctrlright", "CtrlRight", ModifierSide::RightOnly},
    ModifierForm{"controlright", "CtrlRight", ModifierSide::RightOnly},
    ModifierForm{"opt", "Opt", ModifierSide::Any},
    ModifierForm{"option", "Opt", ModifierSide::Any},
    ModifierForm{"alt", "Opt", ModifierSide::Any},
    ModifierForm{"optleft", "OptLeft", ModifierSide::LeftOnly},
    ModifierForm{"optionleft", "OptLeft", ModifierSide::LeftOnly},
    ModifierForm{"altleft", "OptLeft", ModifierSide::LeftOnly},
    ModifierForm{"optright", "OptRight", ModifierSide::RightOnly},
    ModifierForm{"optionright", "OptRight", ModifierSide::RightOnly},
    ModifierForm{"altright", "OptRight", ModifierSide::RightOnly},
    ModifierForm{"altgr", "OptRight", ModifierSide::RightOnly},
    ModifierForm{"shift", "Shift", ModifierSide::Any},
    ModifierForm{"shiftleft", "ShiftLeft", ModifierSide::LeftOnly},
    ModifierForm{"shiftright", "ShiftRight", ModifierSide::RightOnly},
    ModifierForm{"cmd", "Cmd", ModifierSide::Any},
    ModifierForm{"command", "Cmd", ModifierSide::Any},
    ModifierForm{"meta", "Cmd", ModifierSide::Any},
    ModifierForm{"super", "Cmd", ModifierSide::Any},
    ModifierForm{"win", "Cmd", ModifierSide::Any},
    ModifierForm{"cmdleft", "CmdLeft", ModifierSide::LeftOnly},
    ModifierForm{"commandleft", "CmdLeft", ModifierSide::LeftOnly},
    ModifierForm{"metaleft", "CmdLeft", ModifierSide::LeftOnly},
    ModifierForm{"superleft", "CmdLeft", ModifierSide::LeftOnly},
    ModifierForm{"winleft", "CmdLeft", ModifierSide::LeftOnly},
    ModifierForm{"cmdright", "CmdRight", ModifierSide::RightOnly},
    ModifierForm{"commandright", "CmdRight", ModifierSide::RightOnly},
    ModifierForm{"metaright", "CmdRight", ModifierSide::RightOnly},
    ModifierForm{"superright", "CmdRight", ModifierSide::RightOnly},
    ModifierForm{"winright", "CmdRight", ModifierSide::RightOnly},
    ModifierForm{"fn", "Fn", ModifierSide::Any},
    ModifierForm{"function", "Fn", ModifierSide::Any},
    ModifierForm{"globe", "Fn", ModifierSide::Any},
};

// Empty pieces are dropped, so "Cmd++A" gives Cmd and A, and "+" alone gives no token. A plus sign
// therefore cannot stand as a key in this format. The tokens are views into text.
std::vector<std::string_view> split_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  size_t start = 0;
  while (true) {
    const auto plus = text.find('+', start);
    const auto piece = trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (!piece.empty()) tokens.push_back(piece);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return tokens;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::expected<NormalizedModifier, std::string> normalize_modifier_token(std::string_view token) {
  const std::string lowered = ascii_lower(trim(token));
  for (const auto& m : kModifierForms)
    if (m.form == lowered) return NormalizedModifier{std::string(m.name), m.side};
  return std::unexpected("unsupported modifier token: " + std::string(token));
}

// Accepts F1 to F20 in either case. "f5" becomes "F5" and passes; "F21" parses but is out of
// range, "F256" does not fit the 8-bit number, and "F5x" leaves a character unread.
bool is_function_key_name(std::string_view text) {
  const std::string upper = ascii_upper(trim(text));
  if (upper.size() < 2 || upper[0] != 'F') return false;
  // An unsigned 8-bit decimal number: digits only, at most 255.
  const char* first = upper.data() + 1;
  const char* last = upper.data() + upper.size();
  uint8_t n = 0;
  auto [ptr, ec] = std::from_chars(first, last, n);
  if (ec != std::errc() || ptr != last || *first == '+' || *first == '-') return false;
  return n >= 1 && n <= 20;
}

// Named keys match without regard to case and get one spelling, so "esc" and "ESCAPE" both give
// Escape. Single characters and function keys become upper case. For another name just the first
// letter is raised: "home" gives "Home".
std::string normalize_key_token(std::string_view token) {
  const std::string_view t = trim(token);
  const std::string lowered = ascii_lower(t);
  if (lowered == "slash" || lowered == "/") return "Slash";
  if (lowered == "backslash" || lowered == "\\") return "Backslash";
  if (lowered == "space") return "Space";
  if (lowered == "return" || lowered == "enter") return "Return";
  if (lowered == "tab") return "Tab";
  if (lowered == "escape" || lowered == "esc") return "Escape";
  if (lowered == "delete") return "Delete";
  if (lowered == "forwarddelete" || lowered == "forward_delete") return "ForwardDelete";
  if (t.size() == 1 || is_function_key_name(t)) return ascii_upper(t);
  std::string out(t);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// Walks the names once per prefix, which fixes the order of the modifiers whatever order the set
// holds. Cmd, CtrlLeft and Shift with key A give "CtrlLeft+Shift+Cmd+A".
std::string build_hotkey_string(const std::set<std::string>& names, const std::optional<std::string>& key) {
  std::string out;
  auto append = [&](std::string_view part) {
    if (!out.empty()) out += '+';
    out += part;
  };
  for (std::string_view prefix : {"Ctrl", "Opt", "Shift", "Cmd", "Fn"})
    for (const auto& name : names)
      if (starts_with(name, prefix)) append(name);
  if (key) append(*key);
  return out;
}

// Tokens may come in any order: "a+cmd" gives the canonical text "Cmd+A". The set keeps each name
// once, so "ctrl+control+c" gives "Ctrl+C".
std::expected<HotkeyPattern, std::string> parse_hotkey_pattern(std::string_view text) {
  const auto tokens = split_tokens(text);
  if (tokens.empty()) return std::unexpected(std::string(kErrEmptyHotkey));
  HotkeyPattern pattern;
  std::set<std::string> names;
  for (const auto token : tokens) {
    if (auto m = normalize_modifier_token(token)) {
      names.insert(m->name);
      if (starts_with(m->name, "Ctrl")) pattern.ctrl = m->side;
      else if (starts_with(m->name, "Opt")) pattern.opt = m->side;
      else if (starts_with(m->name, "Shift")) pattern.shift = m->side;
      else if (starts_with(m->name, "Cmd")) pattern.cmd = m->side;
      else pattern.function = true;
      continue;
    }
    // A second key fails even when it repeats the first, so "A+A" is an error here, while
    // analyze_pressed_sequence lets such a repeat pass.
    if (pattern.key) return std::unexpected(std::string(kErrMultipleKeys));
    pattern.key = normalize_key_token(token);
  }
  pattern.canonical = build_hotkey_string(names, pattern.key);
  return pattern;
}

std::expected<std::string, std::string> canonicalize_hotkey_string(std::string_view text) {
  auto pattern = parse_hotkey_pattern(text);
  if (!pattern) return std::unexpected(std::move(pattern.error()));
  return std::move(pattern->canonical);
}

std::expected<void, std::string> check_global_hotkey(std::string_view text) {
  // Only a text of length zero counts as no hotkey; one made of spaces goes on to the parser and
  // fails with kErrEmptyHotkey.
  if (text.empty()) return {};
  auto p = parse_hotkey_pattern(text);
  if (!p) return std::unexpected(std::move(p.error()));
  const bool modifier = p->ctrl || p->opt || p->shift || p->cmd || p->function;
  // Cmd+A passes by its modifier, F5 by its name and CtrlLeft alone by having no key; A alone is
  // refused.
  if (p->key && !modifier && !is_function_key_name(*p->key)) return std::unexpected(std::string(kErrSingleKey));
  return {};
}

// No requirement means neither key may be held, which keeps Cmd+A from matching while Shift is
// down as well. A sided requirement also refuses both sides at once: LeftOnly with left and right
// held is false.
bool modifier_matches(std::optional<ModifierSide> requirement, bool left, bool right) {
  if (!requirement) return !left && !right;
  switch (*requirement) {
    case ModifierSide::Any: return left || right;
    case ModifierSide::LeftOnly: return left && !right;
    case ModifierSide::RightOnly: return right && !left;
  }
  return false;
}

// The match is exact: an extra modifier or key fails it just as a lacking one does. Only the
// pressed key is normalized here, so pattern.key must already have the form normalize_key_token
// gives, as the parser leaves it.
bool pattern_matches_state(const HotkeyPattern& pattern, const ModifierState& m,
                           const std::optional<std::string>& key) {
  if (pattern.key.has_value() != key.has_value()) return false;
  if (pattern.key && *pattern.key != normalize_key_token(*key)) return false;
  return modifier_matches(pattern.ctrl, m.ctrl_left, m.ctrl_right) &&
         modifier_matches(pattern.opt, m.opt_left, m.opt_right) &&
         modifier_matches(pattern.shift, m.shift_left, m.shift_right) &&
         modifier_matches(pattern.cmd, m.cmd_left, m.cmd_right) && pattern.function == m.function;
}

std::expected<std::string, std::string> analyze_pressed_sequence(const std::vector<PressedInput>& inputs) {
  std::set<std::string> names;
  std::optional<std::string> key;
  for (const auto& input : inputs) {
    if (const auto* k = std::get_if<PressedKey>(&input)) {
      std::string token = normalize_key_token(k->token);
      // The same key recorded twice counts once, so Cmd, A, A still gives Cmd+A; a different
      // second key is an error.
      if (key && *key == token) continue;
      if (key) return std::unexpected(std::string(kErrMultipleKeys));
      key = std::move(token);
    } else {
      auto m = normalize_modifier_token(std::get<PressedModifier>(input).name);
      if (!m) return std::unexpected(std::move(m.error()));
      names.insert(std::move(m->name));
    }
  }
  if (!key) {
    // Fn is the one modifier accepted alone. An empty list of inputs also ends in
    // kErrModifierOnly.
    if (names.size() == 1 && *names.begin() == "Fn") return std::string("Fn");
    return std::unexpected(std::string(kErrModifierOnly));
  }
  if (!names.empty()) return build_hotkey_string(names, key);
  if (is_function_key_name(*key)) return *key;
  return std::unexpected(std::string(kErrSingleKey));
}

}  // namespace murmex::shortcut
