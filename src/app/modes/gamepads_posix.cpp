// The gamepad listing of the start-up diagnostics, through SDL's game
// controller layer.
//
// The gamepad listing renders SDL's values in SDL's own vocabulary: the
// identifier is the joystick instance ID, the power state the name of SDL's
// SDL_JoystickPowerLevel value (SDL_JOYSTICK_POWER_WIRED, ...). Every joystick
// SDL knows is listed, because a flight controller often has no gamepad
// mapping; its mapping source is "game controller mapping" when SDL maps it as
// a game controller (from its mapping database or generated for the driver;
// SDL does not tell the two apart) and "none" otherwise. With --gamepad the
// pad that will be opened gets a line naming its mapping (or its GUID, when
// it has none), with the mappings of --gamepad-db added first.
#include <SDL2/SDL.h>

#include <array>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "app/modes/modes.h"
#include "base/console.h"

namespace vq {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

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
  SdlGameControllerSession() : ok_(init()) {}
  ~SdlGameControllerSession() {
    if (ok_) SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
  }
  SdlGameControllerSession(const SdlGameControllerSession&) = delete;
  SdlGameControllerSession& operator=(const SdlGameControllerSession&) = delete;
  bool ok() const { return ok_; }

 private:
  static bool init() {
    // Ctrl+C must still end the program while SDL is up.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    return SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0;
  }
  bool ok_;
};

struct ListedGamepad {
  SDL_JoystickID id = -1;
  std::string name;
  SDL_JoystickPowerLevel power = SDL_JOYSTICK_POWER_UNKNOWN;
  bool mapped = false;
  bool connected = false;
};

ListedGamepad query_gamepad(int index) {
  ListedGamepad info;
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

std::string chosen_line(int index, const ListedGamepad& gamepad) {
  if (!gamepad.mapped) {
    // Without the name's CRC (bytes 2 and 3), as a mapping line must give it
    // (controller/gamepad_posix.cpp).
    SDL_JoystickGUID device = SDL_JoystickGetDeviceGUID(index);
    device.data[2] = 0;
    device.data[3] = 0;
    std::array<char, 33> guid{};
    SDL_JoystickGetGUIDString(device, guid.data(), static_cast<int>(guid.size()));
    return std::string("  chosen for --gamepad, but SDL has no mapping for it (GUID ") +
           guid.data() + ")";
  }
  std::string mapping_name = "<unknown>";
  if (char* mapping = SDL_GameControllerMappingForDeviceIndex(index)) {
    const std::string line = mapping;
    SDL_free(mapping);
    const auto first = line.find(',');
    const auto second = line.find(',', first == std::string::npos ? first : first + 1);
    if (first != std::string::npos) mapping_name = line.substr(first + 1, second - first - 1);
  }
  return "  chosen for --gamepad; mapping: " + mapping_name;
}

}  // namespace

Status list_gamepads(const GamepadSettings* pad) {
  SdlGameControllerSession session;
  if (!session.ok()) {
    std::string message = SDL_GetError();
    if (message.empty()) message = "SDL could not initialise its game controller subsystem";
    return fail(message);
  }
  if (pad != nullptr && pad->mappings_file) {
    // An unreadable file is reported when the pad is looked for.
    (void)SDL_GameControllerAddMappingsFromFile(pad->mappings_file->c_str());
  }
  out_line("== SDL gamepads ==");
  int count = SDL_NumJoysticks();
  bool any_match = false;
  std::vector<ListedGamepad> gamepads;
  std::vector<GamepadCandidate> candidates;
  for (int index = 0; index < count; ++index) {
    gamepads.push_back(query_gamepad(index));
    // Chosen by the device's own name, as the pad is opened.
    const char* device_name = SDL_JoystickNameForIndex(index);
    candidates.push_back(
        {.name = device_name != nullptr ? device_name : "", .mapped = gamepads.back().mapped});
  }
  std::optional<std::size_t> chosen;
  if (pad != nullptr) {
    if (Result<std::size_t> found = choose_gamepad(pad->choice, candidates)) chosen = *found;
  }
  for (int index = 0; index < count; ++index) {
    const ListedGamepad& gamepad = gamepads[static_cast<std::size_t>(index)];
    out_line("Gamepad {}:", gamepad.id);
    out_line("  name: {}", gamepad.name);
    out_line("  power info: {}", power_level_text(gamepad.power));
    out_line("  mapping source: {}", gamepad.mapped ? "game controller mapping" : "none");
    out_line("  is connected: {}", gamepad.connected);
    if (contains(ascii_lower(gamepad.name), "velquarin")) {
      out_line("  note: this looks like the Velquarin controller");
      any_match = true;
    }
    if (chosen == static_cast<std::size_t>(index)) out_line("{}", chosen_line(index, gamepad));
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

}  // namespace vq
