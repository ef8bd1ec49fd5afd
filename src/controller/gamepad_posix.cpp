// The game controller through SDL2's game controller layer.
#include <SDL2/SDL.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "controller/gamepad.h"
#include "controller/pad_translator.h"

namespace vq {
namespace {

static_assert(static_cast<int>(PadInput::RightTrigger) == SDL_CONTROLLER_AXIS_TRIGGERRIGHT);
static_assert(static_cast<int>(PadButton::DpadRight) == SDL_CONTROLLER_BUTTON_DPAD_RIGHT);

// While the sticks move, reports go out at most this often (a pad reports up
// to 1000 times a second, each a new frame on a serial line that carries
// about 700); a switch change goes out at once.
constexpr std::chrono::milliseconds kPadReportSpacing{4};

std::string sdl_error(std::string_view fallback) {
  const char* text = SDL_GetError();
  return text != nullptr && *text != '\0' ? std::string(text) : std::string(fallback);
}

Status init_sdl_once() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    // The console modes end on Ctrl+C; SDL would turn it into an event nobody reads.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
      failure = "SDL could not start its game controller layer: " + sdl_error("no reason given");
    }
  });
  if (!failure.empty()) return fail(failure);
  return ok();
}

// As a mapping line must give it: SDL 2.26 puts a CRC of the name in bytes 2
// and 3 of a device's GUID, yet a mapping line with that CRC did not match
// the device here (a virtual joystick); zeros there match any name, and that
// is how mapping databases write GUIDs.
std::string guid_text(SDL_JoystickGUID guid) {
  guid.data[2] = 0;
  guid.data[3] = 0;
  std::array<char, 33> text{};
  SDL_JoystickGetGUIDString(guid, text.data(), static_cast<int>(text.size()));
  return text.data();
}

// The name field of SDL's mapping line "GUID,NAME,a:b0,...".
std::string mapping_name(int index) {
  char* mapping = SDL_GameControllerMappingForDeviceIndex(index);
  if (mapping == nullptr) return {};
  std::string line = mapping;
  SDL_free(mapping);
  const auto first = line.find(',');
  if (first == std::string::npos) return {};
  const auto second = line.find(',', first + 1);
  return line.substr(first + 1,
                     second == std::string::npos ? std::string::npos : second - first - 1);
}

float stick_value(Sint16 raw) {
  return std::clamp(static_cast<float>(raw) / 32767.0f, -1.0f, 1.0f);
}

class SdlGamepad final : public ReportSource {
 public:
  SdlGamepad(SDL_GameController* pad, std::string name, const GamepadSettings& settings)
      : pad_(pad),
        id_(SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(pad))),
        name_(std::move(name)),
        translator_(settings.map, settings.switches) {}
  ~SdlGamepad() override { SDL_GameControllerClose(pad_); }
  SdlGamepad(const SdlGamepad&) = delete;
  SdlGamepad& operator=(const SdlGamepad&) = delete;

  Result<std::size_t> read(std::uint8_t* buffer, int timeout_ms) override {
    const MonoTime deadline = MonoClock::now() + std::chrono::milliseconds(std::max(0, timeout_ms));
    while (true) {
      take_events();
      if (lost_ || SDL_GameControllerGetAttached(pad_) != SDL_TRUE) {
        return fail(
            Error(fmt::format("gamepad disconnected: {}", name_), ErrorKind::ControllerLost));
      }
      const MonoTime now = MonoClock::now();
      translator_.advance(now);
      std::optional<MonoTime> wake = translator_.hold_deadline();
      if (const std::optional<DecodedInput> input = translator_.input(raw_axes())) {
        const PadReport report = encode_pad_report(*input);
        if (!last_ || report != *last_) {
          const bool switches_changed = !last_ || report[12] != (*last_)[12];
          if (switches_changed || now - last_sent_ >= kPadReportSpacing) {
            last_ = report;
            last_sent_ = now;
            std::copy(report.begin(), report.end(), buffer);
            return report.size();
          }
          wake = std::min(wake.value_or(deadline), last_sent_ + kPadReportSpacing);
        }
      }
      if (now >= deadline) return std::size_t{0};
      const MonoTime until = std::min(wake.value_or(deadline), deadline);
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
      SDL_WaitEventTimeout(nullptr, static_cast<int>(std::max<long long>(1, wait.count())));
    }
  }

 private:
  void take_events() {
    SDL_Event event;
    while (SDL_PollEvent(&event) == 1) {
      switch (event.type) {
        case SDL_CONTROLLERBUTTONDOWN:
        case SDL_CONTROLLERBUTTONUP:
          if (event.cbutton.which != id_) break;
          translator_.on_button(event.cbutton.button < kPadButtonCount
                                    ? static_cast<PadButton>(event.cbutton.button)
                                    : PadButton::None,
                                event.type == SDL_CONTROLLERBUTTONDOWN, MonoClock::now());
          break;
        // SDL keeps the first values a pad reports to itself and passes on
        // only later changes, as joystick events only: any of the pad's
        // events shows that its state is its own.
        case SDL_CONTROLLERAXISMOTION:
          if (event.caxis.which == id_) translator_.on_reported();
          break;
        case SDL_JOYAXISMOTION:
          if (event.jaxis.which == id_) translator_.on_reported();
          break;
        case SDL_JOYBUTTONDOWN:
        case SDL_JOYBUTTONUP:
          if (event.jbutton.which == id_) translator_.on_reported();
          break;
        case SDL_JOYHATMOTION:
          if (event.jhat.which == id_) translator_.on_reported();
          break;
        case SDL_CONTROLLERDEVICEREMOVED:
          if (event.cdevice.which == id_) lost_ = true;
          break;
        case SDL_JOYDEVICEREMOVED:
          if (event.jdevice.which == id_) lost_ = true;
          break;
        default:
          break;
      }
    }
  }

  std::array<float, kPadAxisCount> raw_axes() const {
    std::array<float, kPadAxisCount> raw{};
    for (std::size_t axis = 0; axis < kPadAxisCount; ++axis) {
      raw[axis] =
          stick_value(SDL_GameControllerGetAxis(pad_, static_cast<SDL_GameControllerAxis>(axis)));
    }
    // Triggers read 0..32767.
    for (std::size_t axis : {std::size_t{4}, std::size_t{5}}) raw[axis] = std::max(0.0f, raw[axis]);
    return raw;
  }

  SDL_GameController* pad_;
  SDL_JoystickID id_;
  std::string name_;
  PadTranslator translator_;
  std::optional<PadReport> last_;
  MonoTime last_sent_{};
  bool lost_ = false;
};

}  // namespace

bool gamepad_support_built_in() {
  return true;
}

Status prepare_gamepads(const std::optional<std::string>& mappings_file) {
  Status started = init_sdl_once();
  if (!started) return started;
  if (mappings_file && SDL_GameControllerAddMappingsFromFile(mappings_file->c_str()) < 0) {
    return fail(fmt::format("cannot load gamepad mappings from {}: {}", *mappings_file,
                            sdl_error("unreadable")));
  }
  return ok();
}

Result<GamepadInfo> find_gamepad(const GamepadSettings& settings) {
  Status prepared = prepare_gamepads(settings.mappings_file);
  if (!prepared) return fail(prepared.error());
  // Notices pads plugged in or pulled since the last look, and drops the
  // events of pads no longer read.
  SDL_PumpEvents();
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  std::vector<GamepadCandidate> candidates;
  const int count = SDL_NumJoysticks();
  for (int index = 0; index < count; ++index) {
    GamepadCandidate candidate;
    candidate.mapped = SDL_IsGameController(index) == SDL_TRUE;
    // The device's own name, which a mapping's name does not replace here.
    const char* name = SDL_JoystickNameForIndex(index);
    candidate.name = name != nullptr ? name : "";
    candidates.push_back(std::move(candidate));
  }
  Result<std::size_t> chosen = choose_gamepad(settings.choice, candidates);
  if (!chosen) return fail(chosen.error());
  GamepadInfo pad;
  pad.index = static_cast<int>(*chosen);
  pad.name = candidates[*chosen].name.empty() ? "<unnamed>" : candidates[*chosen].name;
  pad.guid = guid_text(SDL_JoystickGetDeviceGUID(pad.index));
  if (!candidates[*chosen].mapped) {
    return fail(
        fmt::format("gamepad {} '{}' has no SDL game controller mapping (GUID {}): give one with "
                    "--gamepad-db FILE or SDL_GAMECONTROLLERCONFIG",
                    pad.index, pad.name, pad.guid));
  }
  pad.mapping_name = mapping_name(pad.index);
  return pad;
}

Result<std::unique_ptr<ReportSource>> open_gamepad(const GamepadSettings& settings,
                                                   const GamepadInfo& pad) {
  Status prepared = prepare_gamepads(std::nullopt);
  if (!prepared) return fail(prepared.error());
  SDL_GameController* opened = SDL_GameControllerOpen(pad.index);
  if (opened == nullptr) {
    return fail(Error(
        fmt::format("cannot open gamepad {} '{}': {}", pad.index, pad.name, sdl_error("gone")),
        ErrorKind::ControllerMissing));
  }
  // What is queued was said before this pad was read: its first report must
  // come after the open.
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  return std::unique_ptr<ReportSource>(std::make_unique<SdlGamepad>(opened, pad.name, settings));
}

}  // namespace vq
