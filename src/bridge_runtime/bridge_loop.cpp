/*
 * Fails at once with a fixed error, leaving the source, sink, state and publisher untouched.
 */
#include "bridge_runtime/bridge_loop.h"

namespace vq {

Status run_bridge_loop(const BridgeConfig&, ReportSource&, OutputSink&, BridgeState&,
                       StatePublisher&, const BridgeLoopOptions&) {
  return fail("bridge loop not implemented yet");
}

}  // namespace vq
