// The one place where the command line becomes the settings of each layer.
// Pure functions of the configuration.
#pragma once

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

}  // namespace vq
