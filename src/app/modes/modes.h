// The front end's modes and helpers, entered from run_main.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge_config.h"
#include "app/modes/controller_input.h"
#include "app/settings.h"
#include "base/error.h"
#include "controller/hid.h"

namespace vq {

// Serial bridge mode (console or dashboard). The configuration is only
// printed (the console's configuration block); the mode runs on `settings`.
Status run_serial_bridge(const BridgeConfig& config, const SenderSettings& settings,
                         std::shared_ptr<ControllerInput> input);

// WAN send mode (console or dashboard); reconnects for ever. `config` as above.
Status run_wan_sender(const BridgeConfig& config, const SenderSettings& settings,
                      std::shared_ptr<ControllerInput> input);

// WAN receive mode. Returns only with an error. Serves one WebSocket session
// at a time and forwards every valid frame to the serial port.
Status run_wan_receiver(const ReceiverSettings& settings);

// Listen mode: live HID reports, their changed bytes and decoded values.
Status run_listen(std::uint64_t max_reports, std::int32_t timeout_ms, bool changed_only,
                  ControllerInput& input);

// The two device listings (HID, then SDL gamepads) with an empty line between;
// run_main prints the banner around them. With --gamepad (`pad` set) the
// gamepad listing marks the pad chosen and names its mapping.
Status run_startup_diagnostics(const GamepadSettings* pad = nullptr);
Status list_hid_devices();
bool matches_by_name(const HidDeviceInfo& entry);
Status list_gamepads(const GamepadSettings* pad = nullptr);

// Quick connect: prompt, saved target, then the WAN sender under the dashboard.
inline constexpr char kSavedTargetFileName[] = ".velquarin_last_wan_target.txt";
inline constexpr char kDefaultTarget[] = "ws://127.0.0.1:8443/";
// `settings` as for the WAN sender; the target, the dashboard and an endless
// run are quick connect's own.
Status run_quick_connect(const SenderSettings& settings, std::shared_ptr<ControllerInput> input);
Result<std::string> normalize_target(std::string_view text);

}  // namespace vq
