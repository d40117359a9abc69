#pragma once
// The keyboard runner on X11: XInput 2 raw key events observe every key of the
// session; passive key grabs (in synchronous mode, replayed when the matcher
// does not want the key) withhold the keys that belong to a shortcut.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shortcut/matcher.h"
#include "shortcut/runtime.h"

namespace murmex::shortcut {

// Accessibility and Input Monitoring from the application's permission
// snapshot (an X11 display with XTEST and XInput 2 means granted).
std::shared_ptr<PermissionProvider> make_system_permission_provider();

std::shared_ptr<ShortcutPlatform> make_x11_platform(std::shared_ptr<PermissionProvider> permissions);

// Keys are named by position: an X keycode is the kernel's evdev code + 8,
// the same physical key whatever the layout or group, and gets the token of
// that key on a US keyboard (keycode 61 is "Slash" on a German or Russian
// layout too). Keys without a token never reach the matcher.
std::optional<std::string_view> key_token_from_keycode(int keycode);

// Modifier keys are what the keymap makes them, as every X client sees it:
// Caps Lock turned into Control by the user's keyboard options is a Ctrl key.
struct KeymapModifiers {
  // The modifier each keycode acts as.
  std::array<std::optional<ModifierKey>, 256> modifier{};
  // The state bits (ShiftMask .. Mod5Mask) each key sets while held.
  std::array<unsigned int, 256> mask{};
  unsigned int numlock_mask = 0;
  bool operator==(const KeymapModifiers&) const = default;
};
// From the modifier map (`rows[i]`: the keycodes of row i, Shift, Lock,
// Control, Mod1 .. Mod5) and each key's first keysym. A row means what its
// keysyms say (Super or Hyper: Cmd; Alt or Meta: Opt; AltGr: Opt); a key
// the map does not list but that carries a listed key's keysym sets that
// key's bits (AltGr reaches Mod5 through a virtual key). The side comes from
// the keysym (Control_L) or, where it has none, from the key's position.
KeymapModifiers classify_modifier_keys(const std::array<std::vector<int>, 8>& rows,
                                       const std::array<unsigned long, 256>& keysyms);

// The reason global shortcuts cannot work in this session, if any.
std::optional<std::string> wayland_session_reason();

}  // namespace murmex::shortcut
