/*
 * Builds a starting BridgeState: defaults except the given target and update time.
 */
#include "bridge/bridge_state.h"

#include <utility>

namespace vq {

BridgeState new_bridge_state(std::string target, MonoTime now) {
  BridgeState state;
  state.target = std::move(target);
  state.last_update = now;
  return state;
}

}  // namespace vq
