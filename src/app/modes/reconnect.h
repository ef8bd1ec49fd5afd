// The WAN sender's reconnect policy, shared by the console and the dashboard
// form: the link is made again after every failed connect and every lost link,
// for ever, kReconnectDelayMs apart, while the bridge state (and so the frame
// counters) carries on. Runs on the thread that runs the bridge loop.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "app/modes/controller_wait.h"
#include "base/error.h"
#include "bridge/bridge_loop.h"
#include "bridge/bridge_state.h"
#include "controller/report_source.h"
#include "transport/wan.h"

namespace vq {

// The dashboard's status while the receiver leaves the link's pings
// unanswered (the header says LINK DOWN).
inline constexpr char kNoAnswerStatus[] = "no answer from the receiver";

enum class RetryReason { ConnectFailed, LinkLost };

struct ReconnectPolicy {
  std::function<Result<std::unique_ptr<WanConnection>>()> connect;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Tells the operator, after state.reconnect_attempts was counted and before
  // the wait.
  std::function<void(RetryReason, const Error&, BridgeState&)> on_retry;
  // Checked before every attempt; nullptr: never stops on its own.
  const std::atomic<bool>* stop_requested = nullptr;
};

// Runs the loop over `connection` (connecting first when it is null) until
// the loop ends without error (the connection is then closed with the
// WebSocket handshake) or with an error that is no lost link
// (is_connection_error) nor, with run.hotplug, a lost controller; that error
// is returned unchanged. With run.hotplug a lost controller is waited for
// while the connection stays open, then the loop runs on over the same
// connection. While the controller is away nothing is sent: a receiver that
// gives the quiet session to another sender meanwhile closes it, and the
// first send after the return finds the link lost and reconnects.
Status run_with_reconnect(BridgeRun run, std::unique_ptr<WanConnection> connection,
                          const ReconnectPolicy& policy);

}  // namespace vq
