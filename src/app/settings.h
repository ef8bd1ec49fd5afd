// The one place where the command line becomes the settings of each layer.
// Pure functions of the configuration.
#pragma once

#include <optional>
#include <string>

#include "app/bridge_config.h"
#include "bridge/bridge_loop.h"
#include "protocol/mapping.h"
#include "transport/serial.h"
#include "transport/wan.h"
#include "transport/wan_receiver.h"

namespace vq {

InvertFlags invert_flags_from_config(const BridgeConfig& config);
MappingSettings mapping_settings(const BridgeConfig& config);
LoopSettings loop_settings(const BridgeConfig& config);
SerialSettings serial_settings(const BridgeConfig& config);
// The key of --link-key, read and checked; nothing without the option.
Result<std::optional<LinkKey>> configured_link_key(const BridgeConfig& config);
WanClientSettings wan_client_settings(const BridgeConfig& config,
                                      const std::optional<LinkKey>& key = std::nullopt);
// The reopen opens the serial output the configuration names, again.
WanReceiverOptions receiver_options(const BridgeConfig& config,
                                    const std::optional<LinkKey>& key = std::nullopt);

// Everything a sending mode (serial bridge or WAN sender, on the console or
// under the dashboard) runs on, derived once at the mode's entry and handed
// down as this one value.
struct SenderSettings {
  LoopSettings loop;
  // The serial bridge's port as typed; no port: preview only, nothing is sent.
  SerialSettings serial;
  // The WAN sender's target and, with --link-key, the key read at the start:
  // every reconnect signs with it, whatever becomes of the key file meanwhile.
  WanClientSettings link;
  bool dashboard = false;
  bool wait_for_controller = false;
  // Read the machine's telemetry from the serial port (--telemetry).
  bool telemetry = false;
};
SenderSettings sender_settings(const BridgeConfig& config,
                               const std::optional<LinkKey>& key = std::nullopt);

// The receiver's, likewise.
struct ReceiverSettings {
  std::string bind;
  SerialSettings serial;
  WanReceiverOptions options;  // its reopen opens `serial` again
  // Read the machine's telemetry from the serial port (--telemetry).
  bool telemetry = false;
};
ReceiverSettings receiver_settings(const BridgeConfig& config, const std::optional<LinkKey>& key);

}  // namespace vq
