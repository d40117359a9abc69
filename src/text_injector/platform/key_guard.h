#pragma once
// Keys this process holds down on the X server are also known to a small
// guard process (murmex-key-guard, beside our program), which lets go of them
// when this process ends, however it ends: a kill -9 in the middle of a paste
// chord must not leave Control held for every later key the user types.
#include <cstdint>

namespace murmex::text_injector::platform::key_guard {

// Starts the guard unless it runs; false when it cannot (logged once).
bool start();
// Told before the press reaches the server, so no key of ours is down
// without the guard knowing it.
void pressed(uint8_t keycode);
void released(uint8_t keycode);

}  // namespace murmex::text_injector::platform::key_guard
