#include "transport/wan.h"

namespace vq {

Result<std::unique_ptr<WanConnection>> connect_wan(const BridgeConfig&) {
  return fail("WebSocket client not available yet");
}

bool is_connection_error(const Error&) { return false; }

}  // namespace vq
