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

// The key token of an X keysym (the unshifted symbol of a key), if it has one.
std::optional<std::string> key_token_from_keysym(unsigned long keysym);
// The modifier key of an X keysym, if it is one.
std::optional<ModifierKey> modifier_key_from_keysym(unsigned long keysym);

// The reason global shortcuts cannot work in this session, if any.
std::optional<std::string> wayland_session_reason();

}  // namespace murmex::shortcut
