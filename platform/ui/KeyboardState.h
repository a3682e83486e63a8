#pragma once
// The state of the keyboard's lock keys, where the display can tell it.

namespace tw {

// Caps Lock is on (its light lit). False where the display cannot tell (the
// offscreen platform, Wayland without X).
bool CapsLockIsOn();

}  // namespace tw
