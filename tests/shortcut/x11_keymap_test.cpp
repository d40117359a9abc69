// The X11 layer's naming of keys and sessions; needs no display.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shortcut/platform/x11_platform.h"

#include <X11/X.h>
#include <X11/keysym.h>

namespace murmex::shortcut {
namespace {

// X keycodes (evdev + 8) of a standard keyboard and the token of the key at
// that position on a US layout.
TEST(X11Keymap, KeycodesNameThePhysicalKey) {
  const std::pair<int, std::string_view> tokens[] = {
      {9, "Escape"},     {10, "1"},           {18, "9"},           {19, "0"},          {20, "Minus"},
      {21, "Equal"},     {22, "Delete"},      {23, "Tab"},         {24, "Q"},          {33, "P"},
      {34, "LeftBracket"}, {35, "RightBracket"}, {36, "Return"},   {38, "A"},          {46, "L"},
      {47, "SemiColon"}, {48, "Quote"},       {49, "BackQuote"},   {51, "Backslash"},  {52, "Z"},
      {58, "M"},         {59, "Comma"},       {60, "Dot"},         {61, "Slash"},      {65, "Space"},
      {67, "F1"},        {76, "F10"},         {95, "F11"},         {96, "F12"},        {191, "F13"},
      {198, "F20"},      {111, "UpArrow"},    {113, "LeftArrow"},  {114, "RightArrow"}, {116, "DownArrow"},
      {119, "ForwardDelete"}, {94, "IntlBackslash"}, {97, "IntlRo"}, {132, "IntlYen"},
  };
  for (const auto& [kc, token] : tokens) EXPECT_EQ(key_token_from_keycode(kc), token) << kc;
  // Modifiers, locks, the keypad, navigation keys, Menu, F21 and codes
  // outside the table have no token.
  for (int kc : {-1, 0, 8, 37, 50, 64, 66, 77, 79, 104, 110, 112, 115, 117, 118, 133, 135, 199, 255, 256})
    EXPECT_EQ(key_token_from_keycode(kc), std::nullopt) << kc;
}

// Every key token of the hotkey format comes from exactly one physical key,
// so a stored hotkey names one key on every layout.
TEST(X11Keymap, EveryKeyTokenHasExactlyOneKey) {
  std::vector<std::string> expected;
  for (char c = 'A'; c <= 'Z'; ++c) expected.emplace_back(1, c);
  for (char c = '0'; c <= '9'; ++c) expected.emplace_back(1, c);
  for (int i = 1; i <= 20; ++i) expected.push_back("F" + std::to_string(i));
  for (const char* t : {"Return", "Tab", "Space", "Delete", "ForwardDelete", "Escape", "UpArrow", "DownArrow",
                        "LeftArrow", "RightArrow", "BackQuote", "Minus", "Equal", "LeftBracket", "RightBracket",
                        "SemiColon", "Quote", "Backslash", "Comma", "Dot", "Slash", "IntlBackslash", "IntlRo",
                        "IntlYen"})
    expected.emplace_back(t);
  std::vector<std::string> produced;
  for (int kc = 0; kc <= 255; ++kc)
    if (auto t = key_token_from_keycode(kc)) produced.emplace_back(*t);
  std::sort(expected.begin(), expected.end());
  std::sort(produced.begin(), produced.end());
  EXPECT_EQ(produced, expected);
}

// A modifier key is what the modifier map makes it, whatever its position.
TEST(X11Keymap, ModifierKeysFollowTheModifierMap) {
  // The US map of the X server (evdev rules), then the user's options.
  struct Key {
    int keycode;
    unsigned long keysym;
    int row;  // -1: not in the modifier map
  };
  const std::vector<Key> us = {
      {50, XK_Shift_L, 0},      {62, XK_Shift_R, 0},      {66, XK_Caps_Lock, 1},   {37, XK_Control_L, 2},
      {105, XK_Control_R, 2},   {64, XK_Alt_L, 3},        {108, XK_Alt_R, 3},      {205, XK_Meta_L, 3},
      {77, XK_Num_Lock, 4},     {133, XK_Super_L, 6},     {134, XK_Super_R, 6},    {206, XK_Super_L, 6},
      {207, XK_Hyper_L, 6},     {92, XK_ISO_Level3_Shift, 7}, {203, XK_Mode_switch, 7}, {61, XK_slash, -1},
  };
  struct Case {
    const char* name;
    std::vector<Key> changed;
    std::vector<std::pair<int, std::optional<ModifierKey>>> expected;
  };
  const Case cases[] = {
      {"us",
       {},
       {{37, ModifierKey::CtrlLeft},
        {105, ModifierKey::CtrlRight},
        {64, ModifierKey::OptLeft},
        {108, ModifierKey::OptRight},
        {50, ModifierKey::ShiftLeft},
        {62, ModifierKey::ShiftRight},
        {133, ModifierKey::CmdLeft},
        {134, ModifierKey::CmdRight},
        {66, std::nullopt},
        {77, std::nullopt},
        {61, std::nullopt}}},
      {"ctrl:nocaps", {{66, XK_Control_L, 2}}, {{66, ModifierKey::CtrlLeft}, {37, ModifierKey::CtrlLeft}}},
      {"ctrl:swapcaps",
       {{66, XK_Control_L, 2}, {37, XK_Caps_Lock, 1}},
       {{66, ModifierKey::CtrlLeft}, {37, std::nullopt}}},
      {"altwin:swap_alt_win",
       {{64, XK_Super_L, 6}, {133, XK_Alt_L, 3}},
       {{64, ModifierKey::CmdLeft}, {133, ModifierKey::OptLeft}}},
      // AltGr sets Mod5 through the virtual key that carries its keysym.
      {"de", {{108, XK_ISO_Level3_Shift, -1}}, {{108, ModifierKey::OptRight}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<int, Key> keys;
    for (const auto& k : us) keys[k.keycode] = k;
    for (const auto& k : c.changed) keys[k.keycode] = k;
    std::array<std::vector<int>, 8> rows;
    std::array<unsigned long, 256> keysyms{};
    for (const auto& [kc, k] : keys) {
      keysyms[kc] = k.keysym;
      if (k.row >= 0) rows[k.row].push_back(kc);
    }
    const auto map = classify_modifier_keys(rows, keysyms);
    for (const auto& [kc, m] : c.expected) EXPECT_EQ(map.modifier[kc], m) << kc;
    EXPECT_EQ(map.numlock_mask, Mod2Mask);
  }
  // The state bits each key sets, which the grabs are made with.
  std::array<std::vector<int>, 8> rows{{{50}, {}, {37, 66}, {64}, {77}, {}, {133}, {92}}};
  std::array<unsigned long, 256> keysyms{};
  for (auto [kc, ks] : {std::pair{50, XK_Shift_L}, {37, XK_Control_L}, {66, XK_Control_L}, {64, XK_Alt_L},
                        {77, XK_Num_Lock}, {133, XK_Super_L}, {92, XK_ISO_Level3_Shift}, {108, XK_ISO_Level3_Shift}})
    keysyms[kc] = ks;
  const auto map = classify_modifier_keys(rows, keysyms);
  EXPECT_EQ(map.mask[66], static_cast<unsigned>(ControlMask));
  EXPECT_EQ(map.mask[108], static_cast<unsigned>(Mod5Mask));
  EXPECT_EQ(map.mask[133], static_cast<unsigned>(Mod4Mask));
}

TEST(X11Keymap, WaylandSessionsAreRefusedAsMissingInputMonitoring) {
  struct Env {
    std::string name;
    std::optional<std::string> saved;
    explicit Env(std::string n) : name(std::move(n)) {
      if (const char* v = std::getenv(name.c_str())) saved = v;
    }
    ~Env() {
      if (saved) setenv(name.c_str(), saved->c_str(), 1);
      else unsetenv(name.c_str());
    }
  } type("XDG_SESSION_TYPE"), wayland("WAYLAND_DISPLAY");

  unsetenv("WAYLAND_DISPLAY");
  setenv("XDG_SESSION_TYPE", "x11", 1);
  EXPECT_EQ(wayland_session_reason(), std::nullopt);
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  auto reason = wayland_session_reason();
  ASSERT_TRUE(reason.has_value());
  // The manager defers on this text and the web UI shows it as a permission problem.
  EXPECT_NE(reason->find(kErrInputMonitoring), std::string::npos);
  setenv("XDG_SESSION_TYPE", "x11", 1);
  setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_TRUE(wayland_session_reason().has_value());
}

}  // namespace
}  // namespace murmex::shortcut
