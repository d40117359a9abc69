// The X11 layer's naming of keys and sessions; needs no display.
#include <cstdlib>

#include <gtest/gtest.h>

#include "shortcut/platform/x11_platform.h"

#include <X11/keysym.h>

namespace murmex::shortcut {
namespace {

TEST(X11Keymap, KeysymsToTokens) {
  const std::pair<unsigned long, const char*> tokens[] = {
      {XK_a, "A"},           {XK_Z, "Z"},           {XK_0, "0"},         {XK_9, "9"},
      {XK_F1, "F1"},         {XK_F20, "F20"},       {XK_Return, "Return"}, {XK_BackSpace, "Delete"},
      {XK_Delete, "ForwardDelete"}, {XK_Escape, "Escape"}, {XK_space, "Space"}, {XK_ISO_Left_Tab, "Tab"},
      {XK_Up, "UpArrow"},    {XK_grave, "BackQuote"}, {XK_semicolon, "SemiColon"}, {XK_apostrophe, "Quote"},
      {XK_period, "Dot"},    {XK_slash, "Slash"},   {XK_backslash, "Backslash"}, {XK_bracketleft, "LeftBracket"},
  };
  for (const auto& [ks, token] : tokens) EXPECT_EQ(key_token_from_keysym(ks), token) << token;
  // Keys without a token never reach the matcher.
  for (unsigned long ks : {XK_KP_Enter, XK_Home, XK_Page_Up, XK_Caps_Lock, XK_F21, XK_KP_1, XK_Super_L})
    EXPECT_EQ(key_token_from_keysym(ks), std::nullopt) << ks;
}

TEST(X11Keymap, KeysymsToModifiers) {
  const std::pair<unsigned long, ModifierKey> mods[] = {
      {XK_Control_L, ModifierKey::CtrlLeft}, {XK_Control_R, ModifierKey::CtrlRight},
      {XK_Alt_L, ModifierKey::OptLeft},      {XK_Alt_R, ModifierKey::OptRight},
      {XK_ISO_Level3_Shift, ModifierKey::OptRight}, {XK_Shift_L, ModifierKey::ShiftLeft},
      {XK_Shift_R, ModifierKey::ShiftRight}, {XK_Super_L, ModifierKey::CmdLeft},
      {XK_Super_R, ModifierKey::CmdRight},
  };
  for (const auto& [ks, m] : mods) EXPECT_EQ(modifier_key_from_keysym(ks), m) << ks;
  EXPECT_EQ(modifier_key_from_keysym(XK_Caps_Lock), std::nullopt);
  EXPECT_EQ(modifier_key_from_keysym(XK_a), std::nullopt);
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
