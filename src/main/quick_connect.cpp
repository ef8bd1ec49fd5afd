/*
 * Refuses every quick connect with a fixed error and leaves the configuration unread.
 */
#include "main/modes.h"

namespace vq {

Status run_quick_connect(const BridgeConfig&) { return fail("quick connect not available yet"); }

}  // namespace vq
