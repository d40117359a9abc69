// The X11 layer's naming of keys and sessions; needs no display.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shortcut/platform/x11_platform.h"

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
      {119, "ForwardDelete"},
  };
  for (const auto& [kc, token] : tokens) EXPECT_EQ(key_token_from_keycode(kc), token) << kc;
  // Modifiers, locks, the keypad, navigation keys, the ISO key beside left
  // Shift, Menu, F21 and codes outside the table have no token.
  for (int kc : {-1, 0, 8, 37, 50, 64, 66, 77, 79, 94, 104, 110, 112, 115, 117, 118, 133, 135, 199, 255, 256})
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
                        "SemiColon", "Quote", "Backslash", "Comma", "Dot", "Slash"})
    expected.emplace_back(t);
  std::vector<std::string> produced;
  for (int kc = 0; kc <= 255; ++kc)
    if (auto t = key_token_from_keycode(kc)) produced.emplace_back(*t);
  std::sort(expected.begin(), expected.end());
  std::sort(produced.begin(), produced.end());
  EXPECT_EQ(produced, expected);
}

TEST(X11Keymap, ModifiersByPosition) {
  const std::pair<int, ModifierKey> mods[] = {
      {37, ModifierKey::CtrlLeft},   {105, ModifierKey::CtrlRight}, {64, ModifierKey::OptLeft},
      {108, ModifierKey::OptRight},  {50, ModifierKey::ShiftLeft},  {62, ModifierKey::ShiftRight},
      {133, ModifierKey::CmdLeft},   {134, ModifierKey::CmdRight},
  };
  for (const auto& [kc, m] : mods) EXPECT_EQ(modifier_key_from_keycode(kc), m) << kc;
  for (int kc : {66, 77, 61, 135, 203, 204, 205, 206})  // Caps Lock, Num Lock, a key, Menu, virtual modifiers
    EXPECT_EQ(modifier_key_from_keycode(kc), std::nullopt) << kc;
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
