/*
 * Publishing passes the state to print_bridge_report, which prints nothing, and returns true.
 */
#include "bridge_runtime/bridge_loop.h"

namespace vq {

bool ConsolePublisher::publish(const BridgeState& state) {
  print_bridge_report(state);
  return true;
}

void print_bridge_report(const BridgeState&) {}

}  // namespace vq
