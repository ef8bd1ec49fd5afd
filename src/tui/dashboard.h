// The terminal dashboard: a worker thread runs the bridge, the calling thread
// owns the terminal. Returns the worker's result (or the dashboard's own
// error) after the terminal has been restored.
#pragma once

#include "base/error.h"
#include "main/bridge_config.h"

namespace vq {

// wan = false: serial form (port or preview); true: WebSocket form.
Status run_dashboard(const BridgeConfig& config, bool wan);

}  // namespace vq
