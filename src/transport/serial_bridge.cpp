/*
 * Returns a fixed failure for every configuration, without opening a port.
 */
#include "transport/serial.h"

namespace vq {

Status run_serial_bridge(const BridgeConfig&) {
  return fail("serial bridge not implemented yet");
}

}  // namespace vq
