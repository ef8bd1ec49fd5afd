// Start-up device diagnostics: what the operator's machine can see of the
// controller, through hidapi and through SDL's game controller layer.
//
// The gamepad listing renders SDL's values in SDL's own vocabulary: the
// identifier is the joystick instance ID, the power state the name of SDL's
// SDL_JoystickPowerLevel value (SDL_JOYSTICK_POWER_WIRED, ...). Every joystick
// SDL knows is listed, because a flight controller often has no gamepad
// mapping; its mapping source is "game controller mapping" when SDL maps it as
// a game controller (from its mapping database or generated for the driver;
// SDL does not tell the two apart) and "none" otherwise.
#include <SDL2/SDL.h>

#include <cctype>
#include <string>
#include <string_view>

#include "app/modes/modes.h"
#include "base/console.h"
#include "base/text.h"

namespace vq {

namespace {

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

const char* power_level_text(SDL_JoystickPowerLevel level) {
  switch (level) {
    case SDL_JOYSTICK_POWER_EMPTY:
      return "SDL_JOYSTICK_POWER_EMPTY";
    case SDL_JOYSTICK_POWER_LOW:
      return "SDL_JOYSTICK_POWER_LOW";
    case SDL_JOYSTICK_POWER_MEDIUM:
      return "SDL_JOYSTICK_POWER_MEDIUM";
    case SDL_JOYSTICK_POWER_FULL:
      return "SDL_JOYSTICK_POWER_FULL";
    case SDL_JOYSTICK_POWER_WIRED:
      return "SDL_JOYSTICK_POWER_WIRED";
    case SDL_JOYSTICK_POWER_MAX:
      return "SDL_JOYSTICK_POWER_MAX";
    case SDL_JOYSTICK_POWER_UNKNOWN:
    default:
      return "SDL_JOYSTICK_POWER_UNKNOWN";
  }
}

// Keeps SDL's game controller subsystem initialised for the listing. The
// subsystem is reference counted, so this leaves alone any user that
// initialised it before.
class SdlGameControllerSession {
 public:
  SdlGameControllerSession() : ok_(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0) {}
  ~SdlGameControllerSession() {
    if (ok_) SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
  }
  SdlGameControllerSession(const SdlGameControllerSession&) = delete;
  SdlGameControllerSession& operator=(const SdlGameControllerSession&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

struct GamepadInfo {
  SDL_JoystickID id = -1;
  std::string name;
  SDL_JoystickPowerLevel power = SDL_JOYSTICK_POWER_UNKNOWN;
  bool mapped = false;
  bool connected = false;
};

GamepadInfo query_gamepad(int index) {
  GamepadInfo info;
  info.id = SDL_JoystickGetDeviceInstanceID(index);
  info.mapped = SDL_IsGameController(index) == SDL_TRUE;
  const char* name =
      info.mapped ? SDL_GameControllerNameForIndex(index) : SDL_JoystickNameForIndex(index);
  info.name = name != nullptr ? name : "<unknown>";
  // Power and connection state are only known for an open device; one that
  // cannot be opened (permissions, just unplugged) is shown as not connected.
  if (info.mapped) {
    if (SDL_GameController* controller = SDL_GameControllerOpen(index)) {
      SDL_Joystick* joystick = SDL_GameControllerGetJoystick(controller);
      info.power = SDL_JoystickCurrentPowerLevel(joystick);
      info.connected = SDL_GameControllerGetAttached(controller) == SDL_TRUE;
      SDL_GameControllerClose(controller);
    }
  } else if (SDL_Joystick* joystick = SDL_JoystickOpen(index)) {
    info.power = SDL_JoystickCurrentPowerLevel(joystick);
    info.connected = SDL_JoystickGetAttached(joystick) == SDL_TRUE;
    SDL_JoystickClose(joystick);
  }
  return info;
}

}  // namespace

bool matches_by_name(const HidDeviceInfo& entry) {
  std::string manufacturer = ascii_lower(entry.manufacturer_string.value_or(""));
  std::string product = ascii_lower(entry.product_string.value_or(""));
  return contains(manufacturer, "futaba") || contains(manufacturer, "great planes") ||
         contains(product, "velquarin") || contains(product, "futaba");
}

Status list_hid_devices() {
  auto devices = enumerate_hid_devices();
  if (!devices) return fail(devices.error());
  out_line("== HID devices ==");
  out_line("Found {} HID device(s).", devices->size());
  std::uint64_t exact = 0;
  std::uint64_t named = 0;
  for (const HidDeviceInfo& entry : *devices) {
    bool exact_match =
        entry.vendor_id == kControllerVendorId && entry.product_id == kControllerProductId;
    bool name_match = matches_by_name(entry);
    if (!exact_match && !name_match) continue;
    if (exact_match) ++exact;
    if (name_match) ++named;
    describe_hid_device(entry);
  }
  if (exact != 0 || named != 0) {
    out_line("Matched {} exact VID/PID device(s) and {} name-based device(s).", exact, named);
  } else {
    out_line("No obvious Velquarin Elite HID device was found.");
  }
  return ok();
}

Status list_gamepads() {
  SdlGameControllerSession session;
  if (!session.ok()) {
    std::string message = SDL_GetError();
    if (message.empty()) message = "SDL could not initialise its game controller subsystem";
    return fail(message);
  }
  out_line("== SDL gamepads ==");
  int count = SDL_NumJoysticks();
  bool any_match = false;
  for (int index = 0; index < count; ++index) {
    GamepadInfo gamepad = query_gamepad(index);
    out_line("Gamepad {}:", gamepad.id);
    out_line("  name: {}", gamepad.name);
    out_line("  power info: {}", power_level_text(gamepad.power));
    out_line("  mapping source: {}", gamepad.mapped ? "game controller mapping" : "none");
    out_line("  is connected: {}", gamepad.connected);
    if (contains(ascii_lower(gamepad.name), "velquarin")) {
      out_line("  note: this looks like the Velquarin controller");
      any_match = true;
    }
  }
  if (count <= 0) {
    out_line("No gamepads were detected through SDL.");
  } else if (!any_match) {
    out_line("Gamepads were found, but none were obviously named as Velquarin.");
  }
  out_line("");
  out_line("If the controller is plugged in and powered, a good result is either:");
  out_line("- an HID match with VID/PID {:04x}:{:04x}", kControllerVendorId, kControllerProductId);
  out_line("- a SDL gamepad named `GREAT PLANES Velquarin Elite`");
  return ok();
}

Status run_startup_diagnostics() {
  // The banner and the empty lines around this block belong to the caller.
  Status hid = list_hid_devices();
  if (!hid) return hid;
  out_line("");
  return list_gamepads();
}

}  // namespace vq
