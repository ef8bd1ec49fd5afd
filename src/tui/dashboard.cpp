/*
 * Returns an error at once, whichever form the flag selects.
 */
#include "tui/dashboard.h"

namespace vq {

Status run_dashboard(const BridgeConfig&, bool) { return fail("dashboard not available yet"); }

}  // namespace vq
