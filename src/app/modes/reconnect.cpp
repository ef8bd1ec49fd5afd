#include "app/modes/reconnect.h"

#include <utility>

namespace vq {

Status run_with_reconnect(const LoopSettings& settings, ReportSource& controller,
                          std::unique_ptr<WanConnection> connection, BridgeState& state,
                          StatePublisher& publisher, BridgeLoopOptions options,
                          const ReconnectPolicy& policy) {
  options.output_reconnects = true;
  const auto delay = std::chrono::milliseconds(kReconnectDelayMs);
  auto retry = [&](RetryReason reason, const Error& error) {
    ++state.reconnect_attempts;
    policy.on_retry(reason, error, state);
    policy.sleep(delay);
  };
  while (true) {
    if (policy.stop_requested != nullptr &&
        policy.stop_requested->load(std::memory_order_acquire)) {
      if (connection) connection->close();
      return ok();
    }
    if (connection == nullptr) {
      Result<std::unique_ptr<WanConnection>> connected = policy.connect();
      if (!connected) {
        retry(RetryReason::ConnectFailed, connected.error());
        continue;
      }
      connection = std::move(*connected);
    }
    WanSink sink(*connection);
    Status outcome = run_bridge_loop(settings, controller, sink, state, publisher, options);
    if (outcome) {
      connection->close();
      return ok();
    }
    if (!is_connection_error(outcome.error())) return outcome;
    retry(RetryReason::LinkLost, outcome.error());
    // The dead connection is dropped here, before the next connect.
    connection.reset();
  }
}

}  // namespace vq
