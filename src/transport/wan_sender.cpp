/*
 * Answers each call with an error and leaves the configuration unread.
 */
#include "transport/wan.h"

namespace vq {

Status run_wan_sender(const BridgeConfig&) { return fail("WAN sender not available yet"); }

}  // namespace vq
