#pragma once
// The keyboard runner on X11: XInput 2 raw key events observe every key of the
// session; passive key grabs (in synchronous mode, replayed when the matcher
// does not want the key) withhold the keys that belong to a shortcut.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
// The modifier at a keycode, by position: left Alt is OptLeft even where the
// layout puts another keysym (AltGr, Super) on it.
std::optional<ModifierKey> modifier_key_from_keycode(int keycode);

// The reason global shortcuts cannot work in this session, if any.
std::optional<std::string> wayland_session_reason();

}  // namespace murmex::shortcut
