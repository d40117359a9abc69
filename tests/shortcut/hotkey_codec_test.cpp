/*
 * Pins down the text form of hotkeys and the way it is compared with the keyboard. Loosely spelled
 * text is parsed into a pattern with a canonical string, and the pattern is then held against the
 * modifiers and key that are down. Capturing goes the other way, from a list of presses to a
 * hotkey string. The tests are mostly tables of input and expected result, and they share no
 * state.
 */
#include "shortcut/hotkey_codec.h"

#include <gtest/gtest.h>

namespace murmex::shortcut {
namespace {

// Modifiers come out as Ctrl, Opt, Shift, Cmd, Fn, with left before right, whatever order they
// were typed in: "Shift+Cmd+Ctrl+Opt+A" gives "Ctrl+Opt+Shift+Cmd+A". Empty parts between plus
// signs are skipped and repeated modifiers collapse. An unknown key name such as "Foo" is kept,
// not refused.
TEST(HotkeyCodec, CanonicalForms) {
  const std::pair<std::string, std::string> cases[] = {
      {"cmd+slash", "Cmd+Slash"},
      {"  Command +  /  ", "Cmd+Slash"},
      {"Cmd+Slash", "Cmd+Slash"},
      {"Cmd++Slash", "Cmd+Slash"},
      {"Shift+Cmd+Ctrl+Opt+A", "Ctrl+Opt+Shift+Cmd+A"},
      {"Fn+Cmd+Space", "Cmd+Fn+Space"},
      {"CmdRight+CmdLeft+K", "CmdLeft+CmdRight+K"},
      {"Cmd+Cmd+A", "Cmd+A"},
      {"super+win+meta+a", "Cmd+A"},
      {"altgr+enter", "OptRight+Return"},
      {"controlleft+esc", "CtrlLeft+Escape"},
      {"globe", "Fn"},
      {"f5", "F5"},
      {"Cmd", "Cmd"},
      {"a", "A"},
      {"Cmd+Foo", "Cmd+Foo"},
      {"Cmd+semicolon", "Cmd+Semicolon"},
      {"Cmd+pageUp", "Cmd+PageUp"},
      {"Ctrl+F05", "Ctrl+F05"},
      {"Opt+forward_delete", "Opt+ForwardDelete"},
      {"Shift+\\", "Shift+Backslash"},
  };
  for (const auto& [text, canonical] : cases) {
    auto r = canonicalize_hotkey_string(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error();
    EXPECT_EQ(*r, canonical) << text;
    // The canonical text is a fixed point.
    EXPECT_EQ(canonicalize_hotkey_string(*r).value_or("?"), canonical) << text;
  }
}

// Text made of nothing but blanks and separators counts as empty. A second non-modifier key is
// refused even where no modifier is present, as in "A+Space".
TEST(HotkeyCodec, ParseErrors) {
  const std::pair<std::string, std::string_view> cases[] = {
      {"+", kErrEmptyHotkey},
      {"", kErrEmptyHotkey},
      {"   ", kErrEmptyHotkey},
      {" + + ", kErrEmptyHotkey},
      {"Cmd+A+B", kErrMultipleKeys},
      {"A+Space", kErrMultipleKeys},
  };
  for (const auto& [text, error] : cases) {
    auto r = parse_hotkey_pattern(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

TEST(HotkeyCodec, PatternFieldsAndLastSideWins) {
  // A pattern holds one side per modifier while the canonical text keeps both. CmdLeft comes last
  // here, so the pattern is left-only, yet the text lists CmdLeft first and would parse to the
  // other side.
  auto p = parse_hotkey_pattern("CmdRight+CmdLeft+K");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->cmd, ModifierSide::LeftOnly);
  EXPECT_EQ(p->key, "K");
  // Re-parsing the canonical text makes the last Cmd token the right one.
  auto again = parse_hotkey_pattern(p->canonical);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->cmd, ModifierSide::RightOnly);

  auto fn = parse_hotkey_pattern("Fn");
  ASSERT_TRUE(fn);
  EXPECT_TRUE(fn->function);
  EXPECT_FALSE(fn->key.has_value());
  // A modifier that is not named stays empty, which differs from Any: when matching, empty demands
  // that neither side is held.
  EXPECT_FALSE(fn->cmd.has_value());
}

TEST(HotkeyCodec, NormalizeModifierError) {
  auto r = normalize_modifier_token(" Hyper ");
  ASSERT_FALSE(r);
  // The error quotes the token as it was given, blanks included, although a known token is matched
  // without regard to blanks or case.
  EXPECT_EQ(r.error(), "unsupported modifier token:  Hyper ");
  EXPECT_EQ(normalize_modifier_token(" OPTIONRIGHT ")->name, "OptRight");
}

// A word without an alias gets its first letter raised and keeps the rest, so "leftarrow" becomes
// "Leftarrow" and "SemiColon" stays. The slash and backslash characters have names, the semicolon
// character does not.
TEST(HotkeyCodec, KeyTokenNormalization) {
  const std::pair<std::string, std::string> cases[] = {
      {"/", "Slash"},       {"\\", "Backslash"}, {"ENTER", "Return"},       {"esc", "Escape"},
      {"delete", "Delete"}, {"a", "A"},          {"f5", "F5"},             {"F05", "F05"},
      {"pageUp", "PageUp"}, {"leftarrow", "Leftarrow"}, {"SemiColon", "SemiColon"}, {"", ""},
      {" tab ", "Tab"},     {";", ";"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_key_token(in), out) << in;
}

TEST(HotkeyCodec, FunctionKeyNames) {
  // The number after the F must lie between 1 and 20 and run to the end of the name. Leading
  // zeros, case and outer blanks do not matter, so "F001" counts as 1.
  for (const char* yes : {"f1", " F20 ", "F07", "F001"}) EXPECT_TRUE(is_function_key_name(yes)) << yes;
  for (const char* no : {"F21", "F0", "F", "Fx", "F256", "F-1", "G5", "F1a"}) EXPECT_FALSE(is_function_key_name(no)) << no;
}

TEST(HotkeyCodec, ModifierMatchTable) {
  struct Case {
    std::optional<ModifierSide> req;
    bool left, right, expected;
  };
  const Case cases[] = {
      {ModifierSide::Any, true, false, true},         {ModifierSide::Any, false, true, true},
      {ModifierSide::Any, true, true, true},          {ModifierSide::Any, false, false, false},
      {ModifierSide::LeftOnly, true, false, true},    {ModifierSide::LeftOnly, true, true, false},
      {ModifierSide::LeftOnly, false, true, false},   {ModifierSide::RightOnly, false, true, true},
      {ModifierSide::RightOnly, true, true, false},   {std::nullopt, false, false, true},
      {std::nullopt, true, false, false},             {std::nullopt, false, true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(modifier_matches(c.req, c.left, c.right), c.expected);
}

TEST(HotkeyCodec, PatternMatchesStateExactly) {
  auto left_a = *parse_hotkey_pattern("CmdLeft+A");
  ModifierState m;
  m.cmd_left = true;
  EXPECT_TRUE(pattern_matches_state(left_a, m, std::string("A")));
  EXPECT_TRUE(pattern_matches_state(left_a, m, std::string("a")));  // the held key is normalised
  EXPECT_FALSE(pattern_matches_state(left_a, m, std::nullopt));
  m.cmd_right = true;
  EXPECT_FALSE(pattern_matches_state(left_a, m, std::string("A")));

  auto cmd_a = *parse_hotkey_pattern("Cmd+A");
  ModifierState with_shift;
  with_shift.cmd_right = true;
  with_shift.shift_left = true;
  // The pattern names no Shift, so its Shift requirement is empty and the held left Shift breaks
  // the match, although Cmd and A both fit.
  EXPECT_FALSE(pattern_matches_state(cmd_a, with_shift, std::string("A")));

  auto fn = *parse_hotkey_pattern("Fn");
  ModifierState fn_held;
  fn_held.function = true;
  EXPECT_TRUE(pattern_matches_state(fn, fn_held, std::nullopt));
  EXPECT_FALSE(pattern_matches_state(fn, fn_held, std::string("A")));
  EXPECT_FALSE(pattern_matches_state(fn, ModifierState{}, std::nullopt));

  // "Cmd+semicolon" normalises to "Semicolon", which the keyboard never names.
  auto semi = *parse_hotkey_pattern("Cmd+semicolon");
  ModifierState cmd;
  cmd.cmd_left = true;
  // The held name keeps its inner capital when normalised, so "SemiColon" is compared with
  // "Semicolon" and differs.
  EXPECT_FALSE(pattern_matches_state(semi, cmd, std::string("SemiColon")));
}

// Repeats of the same key, as a held key sends them, collapse into one, while two different keys
// are an error. Fn alone and F13 alone are complete hotkeys, but Fn with another modifier still
// needs a key. The captured side of a modifier is kept in the result.
TEST(HotkeyCodec, AnalyzeCapturedSequences) {
  using In = std::vector<PressedInput>;
  const std::pair<In, std::string> ok[] = {
      {{PressedModifier{"Fn"}}, "Fn"},
      {{PressedModifier{"Fn"}, PressedKey{"A"}}, "Fn+A"},
      {{PressedKey{"F13"}}, "F13"},
      {{PressedModifier{"CmdLeft"}, PressedKey{"A"}, PressedKey{"A"}, PressedKey{"A"}}, "CmdLeft+A"},
      {{PressedModifier{"ShiftLeft"}, PressedModifier{"CtrlRight"}, PressedKey{"Space"}}, "CtrlRight+ShiftLeft+Space"},
  };
  for (const auto& [inputs, hotkey] : ok) {
    auto r = analyze_pressed_sequence(inputs);
    ASSERT_TRUE(r) << hotkey << ": " << r.error();
    EXPECT_EQ(*r, hotkey);
  }
  const std::pair<In, std::string> bad[] = {
      {{PressedKey{"Space"}}, std::string(kErrSingleKey)},
      {{}, std::string(kErrModifierOnly)},
      {{PressedModifier{"CmdLeft"}}, std::string(kErrModifierOnly)},
      {{PressedModifier{"Fn"}, PressedModifier{"CmdLeft"}}, std::string(kErrModifierOnly)},
      {{PressedModifier{"CmdLeft"}, PressedKey{"A"}, PressedKey{"B"}}, std::string(kErrMultipleKeys)},
      {{PressedModifier{"Hyper"}, PressedKey{"A"}}, "unsupported modifier token: Hyper"},
  };
  for (const auto& [inputs, error] : bad) {
    auto r = analyze_pressed_sequence(inputs);
    ASSERT_FALSE(r) << error;
    EXPECT_EQ(r.error(), error);
  }
}

}  // namespace
}  // namespace murmex::shortcut
