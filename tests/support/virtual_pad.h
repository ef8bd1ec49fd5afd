// The virtual gamepad, test side: the program under test loads
// tests/fake_sdl_pad with LD_PRELOAD (env()), which attaches an SDL virtual
// joystick and connects back to this object's Unix socket for what to do
// with it (fake_sdl_pad/fake_sdl_pad.h).
//
// The pad's state (axes, buttons, plugged) lives here: every process that
// connects first gets all of it, then each change as it is made. Its own
// temporary directory, so tests may run several at once; the accepting and
// reading thread is internal, and the public members may be called from any
// test thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vqtest {

// SDL's game controller axis and button numbers, which the virtual pad's
// automatic mapping keeps.
enum class PadAxisId : int { LeftX = 0, LeftY, RightX, RightY, LeftTrigger, RightTrigger };
enum class PadButtonId : int { A = 0, B, X, Y, Back, Guide, Start };

struct VirtualPadOptions {
  std::string name = "Velquarin Test Pad";
  bool mapped = true;  // false: a plain joystick SDL has no mapping for
};

class VirtualPad {
 public:
  explicit VirtualPad(VirtualPadOptions options = {});
  ~VirtualPad();
  VirtualPad(const VirtualPad&) = delete;
  VirtualPad& operator=(const VirtualPad&) = delete;

  // LD_PRELOAD (the fake hidapi with no device too, so the HID listing is the
  // same everywhere) and the library's settings, for ProcessOptions::env_extra.
  std::vector<std::string> env() const;

  void set_axis(PadAxisId axis, int value);
  void set_button(PadButtonId button, bool down);
  void unplug();
  void plug();

  // Times the library attached or detached the pad, over every process.
  std::uint64_t attaches() const;
  std::uint64_t detaches() const;
  bool wait_attaches(std::uint64_t count, std::chrono::milliseconds timeout) const;
  bool wait_detaches(std::uint64_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The path of the built library.
std::string fake_pad_library();

}  // namespace vqtest
