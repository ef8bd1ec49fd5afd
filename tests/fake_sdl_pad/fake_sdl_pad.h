// What the virtual gamepad's two halves share: the preloaded library inside
// the program under test (fake_sdl_pad.cpp) and VirtualPad inside the test.
//
// Environment of the program under test (read by the library only):
//   VQ_FAKE_PAD_SOCKET    Unix stream socket the library connects to at load
//   VQ_FAKE_PAD_NAME      the pad's name (default "Velquarin Test Pad")
//   VQ_FAKE_PAD_UNMAPPED  "1": a plain joystick SDL has no mapping for
//
// Test -> library, text lines:
//   axis I V      SDL axis I (0..5: leftx, lefty, rightx, righty, lefttrigger,
//                 righttrigger) to V (-32768..32767)
//   button I D    button I (SDL's order: a, b, x, y, back, guide, start, ...)
//                 down (D = 1) or up (0)
//   unplug        the pad leaves SDL (SDL_JoystickDetachVirtual)
//   plug          it comes back, with the last values set
//   ready         the end of the state a new connection gets first; the
//                 library waits for it (at most 2 s) before the program runs
// Library -> test: "attached" and "detached" each time it does so.
#pragma once

namespace vqfakepad {

inline constexpr char kSocketVariable[] = "VQ_FAKE_PAD_SOCKET";
inline constexpr char kNameVariable[] = "VQ_FAKE_PAD_NAME";
inline constexpr char kUnmappedVariable[] = "VQ_FAKE_PAD_UNMAPPED";
inline constexpr int kAxes = 6;
inline constexpr int kButtons = 15;

}  // namespace vqfakepad
