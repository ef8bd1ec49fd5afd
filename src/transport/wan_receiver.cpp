#include "transport/wan.h"

namespace vq {

Status run_wan_receiver(const BridgeConfig&) { return fail("WAN receiver not available yet"); }

}  // namespace vq
