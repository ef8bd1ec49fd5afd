// The virtual gamepad: loaded with LD_PRELOAD into the program under test, it
// attaches an SDL virtual joystick (SDL_JoystickAttachVirtualEx) each time the
// program brings SDL's joystick subsystem up, and moves its axes and buttons,
// pulls and plugs it as the test says over a Unix socket (fake_sdl_pad.h).
// Everything from SDL's game controller layer upwards is the real code.
//
// It wraps SDL_Init, SDL_InitSubSystem, SDL_QuitSubSystem and SDL_Quit: SDL
// detaches virtual joysticks when the subsystem goes down, so the pad is
// attached again after every start. The reader thread and the program's
// threads meet under one mutex; SDL's joystick calls lock SDL's own.
#include "fake_sdl_pad/fake_sdl_pad.h"

#include <SDL2/SDL.h>
#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace {

struct PadState {
  std::mutex mutex;
  int fd = -1;
  bool plugged = true;
  bool mapped = true;
  std::string name = "Velquarin Test Pad";
  std::array<Sint16, vqfakepad::kAxes> axes{};
  std::array<Uint8, vqfakepad::kButtons> buttons{};
  SDL_Joystick* joystick = nullptr;  // the fake's own handle of the attached pad
  SDL_JoystickID instance = -1;
};

PadState& pad() {
  static PadState* state = new PadState;  // never destroyed: threads may outlive main
  return *state;
}

template <typename Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void tell(PadState& state, const std::string& line) {
  if (state.fd < 0) return;
  const std::string text = line + "\n";
  (void)!::send(state.fd, text.data(), text.size(), MSG_NOSIGNAL);
}

int device_index(SDL_JoystickID instance) {
  for (int i = 0; i < SDL_NumJoysticks(); ++i) {
    if (SDL_JoystickGetDeviceInstanceID(i) == instance) return i;
  }
  return -1;
}

void attach(PadState& state) {
  if (!state.plugged || state.joystick != nullptr || SDL_WasInit(SDL_INIT_JOYSTICK) == 0) return;
  SDL_VirtualJoystickDesc desc;
  SDL_zero(desc);
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = state.mapped ? SDL_JOYSTICK_TYPE_GAMECONTROLLER : SDL_JOYSTICK_TYPE_UNKNOWN;
  desc.naxes = vqfakepad::kAxes;
  desc.nbuttons = vqfakepad::kButtons;
  desc.name = state.name.c_str();
  const int index = SDL_JoystickAttachVirtualEx(&desc);
  if (index < 0) return;
  state.instance = SDL_JoystickGetDeviceInstanceID(index);
  state.joystick = SDL_JoystickOpen(index);
  if (state.joystick == nullptr) return;
  for (int i = 0; i < vqfakepad::kAxes; ++i) {
    SDL_JoystickSetVirtualAxis(state.joystick, i, state.axes[static_cast<std::size_t>(i)]);
  }
  for (int i = 0; i < vqfakepad::kButtons; ++i) {
    SDL_JoystickSetVirtualButton(state.joystick, i, state.buttons[static_cast<std::size_t>(i)]);
  }
  tell(state, "attached");
}

// Before SDL's quit: the fake's handle goes; SDL detaches the pad itself.
void release(PadState& state) {
  if (state.joystick == nullptr) return;
  SDL_JoystickClose(state.joystick);
  state.joystick = nullptr;
}

void detach(PadState& state) {
  if (state.joystick == nullptr) return;
  release(state);
  const int index = device_index(state.instance);
  if (index >= 0) SDL_JoystickDetachVirtual(index);
  tell(state, "detached");
}

void apply(PadState& state, const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  int index = 0;
  int value = 0;
  if (word == "axis" && in >> index >> value && index >= 0 && index < vqfakepad::kAxes) {
    state.axes[static_cast<std::size_t>(index)] = static_cast<Sint16>(value);
    if (state.joystick != nullptr) {
      SDL_JoystickSetVirtualAxis(state.joystick, index, static_cast<Sint16>(value));
    }
  } else if (word == "button" && in >> index >> value && index >= 0 &&
             index < vqfakepad::kButtons) {
    state.buttons[static_cast<std::size_t>(index)] = value != 0 ? 1 : 0;
    if (state.joystick != nullptr) {
      SDL_JoystickSetVirtualButton(state.joystick, index, value != 0 ? 1 : 0);
    }
  } else if (word == "unplug") {
    state.plugged = false;
    detach(state);
  } else if (word == "plug") {
    state.plugged = true;
    attach(state);
  }
}

// Applies the whole lines received; true once the line "ready" was among them.
bool apply_lines(std::string& pending) {
  bool ready = false;
  for (auto newline = pending.find('\n'); newline != std::string::npos;
       newline = pending.find('\n')) {
    const std::string line = pending.substr(0, newline);
    pending.erase(0, newline + 1);
    if (line == "ready") ready = true;
    PadState& state = pad();
    std::lock_guard lock(state.mutex);
    apply(state, line);
  }
  return ready;
}

void read_commands(int fd, std::string pending) {
  std::array<char, 512> chunk{};
  while (true) {
    const ssize_t got = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (got <= 0) return;
    pending.append(chunk.data(), static_cast<std::size_t>(got));
    apply_lines(pending);
  }
}

__attribute__((constructor)) void connect_to_test() {
  PadState& state = pad();
  if (const char* name = std::getenv(vqfakepad::kNameVariable)) state.name = name;
  if (const char* mapped = std::getenv(vqfakepad::kUnmappedVariable)) {
    state.mapped = std::strcmp(mapped, "1") != 0;
  }
  const char* path = std::getenv(vqfakepad::kSocketVariable);
  if (path == nullptr) return;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  state.fd = fd;
  // The pad's state as the test set it before the program started is taken
  // in before main: attached with it, the pad reports nothing until the test
  // changes something (bounded, so a silent test side cannot hang it).
  std::string pending;
  std::array<char, 512> chunk{};
  for (int waits = 0; waits < 100; ++waits) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 20) <= 0) continue;
    const ssize_t got = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (got <= 0) break;
    pending.append(chunk.data(), static_cast<std::size_t>(got));
    if (apply_lines(pending)) break;
  }
  std::thread(read_commands, fd, std::move(pending)).detach();
}

}  // namespace

extern "C" {

int SDL_Init(Uint32 flags) {
  PadState& state = pad();
  std::lock_guard lock(state.mutex);
  const int result = real<int (*)(Uint32)>("SDL_Init")(flags);
  if (result == 0) attach(state);
  return result;
}

int SDL_InitSubSystem(Uint32 flags) {
  PadState& state = pad();
  std::lock_guard lock(state.mutex);
  const int result = real<int (*)(Uint32)>("SDL_InitSubSystem")(flags);
  if (result == 0) attach(state);
  return result;
}

void SDL_QuitSubSystem(Uint32 flags) {
  PadState& state = pad();
  std::lock_guard lock(state.mutex);
  release(state);
  real<void (*)(Uint32)>("SDL_QuitSubSystem")(flags);
  // Still up (another user holds it): the pad is still attached; take it
  // back by its instance.
  if (SDL_WasInit(SDL_INIT_JOYSTICK) != 0) {
    const int index = device_index(state.instance);
    if (index >= 0) {
      state.joystick = SDL_JoystickOpen(index);
    } else {
      attach(state);
    }
  }
}

void SDL_Quit(void) {
  PadState& state = pad();
  std::lock_guard lock(state.mutex);
  release(state);
  real<void (*)(void)>("SDL_Quit")();
}

}  // extern "C"
