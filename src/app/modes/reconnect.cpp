#include "app/modes/reconnect.h"

#include <utility>

namespace vq {
namespace {

// A ping goes out one interval after the previous answer; the link is down
// once that ping has waited longer than kLinkDownAfterMs for its pong.
constexpr auto kSilentLinkAfter = kLinkPingInterval + std::chrono::milliseconds(kLinkDownAfterMs);

// Puts the current connection's round trips into the state before each
// publish, so they reach the dashboard with every frame and keepalive, and
// marks the link down while the receiver does not answer.
class LinkHealthPublisher : public StatePublisher {
 public:
  LinkHealthPublisher(StatePublisher& inner, BridgeState& state) : inner_(inner), state_(state) {}
  void watch(const WanConnection* connection) {
    connection_ = connection;
    state_.link_health.reset();
    if (connection != nullptr) {
      // A connection just made has answered its handshake. Pings start with
      // the first frame, so a silence before then means nothing.
      state_.link_down = false;
      watched_since_ = std::chrono::steady_clock::now();
    }
  }
  bool publish(const BridgeState& state) override {
    if (connection_ != nullptr && &state == &state_) {
      const LinkHealth health = connection_->health();
      const auto now = std::chrono::steady_clock::now();
      state_.link_health = format_link_health(health);
      state_.link_down =
          health.since_last_pong > kSilentLinkAfter && now - watched_since_ > kSilentLinkAfter;
      if (state_.link_down) {
        // Frames still leave, into a socket nobody reads: what the dashboard
        // shows is the silence, and its age grows from the last answer.
        BridgeState silent = state_;
        silent.status = kNoAnswerStatus;
        silent.last_update = now - health.since_last_pong;
        return inner_.publish(silent);
      }
    }
    return inner_.publish(state);
  }

 private:
  StatePublisher& inner_;
  BridgeState& state_;
  const WanConnection* connection_ = nullptr;
  std::chrono::steady_clock::time_point watched_since_{};
};

}  // namespace

Status run_with_reconnect(BridgeRun run, std::unique_ptr<WanConnection> connection,
                          const ReconnectPolicy& policy) {
  BridgeState& state = run.state;
  BridgeLoopOptions& options = run.options;
  StatePublisher& outer_publisher = run.publisher;
  // Only the dashboard shows the link's round trips; the console prints
  // nothing per ping.
  LinkHealthPublisher health_publisher(outer_publisher, state);
  StatePublisher& publisher = options.dashboard != nullptr
                                  ? static_cast<StatePublisher&>(health_publisher)
                                  : outer_publisher;
  options.output_reconnects = true;
  // The operator's choices and the controller's last read outlive each entry
  // of the loop.
  LoopCarryOver carry;
  if (options.carry == nullptr) options.carry = &carry;
  Clock& clock = options.clock != nullptr ? *options.clock : steady_clock();
  const auto delay = std::chrono::milliseconds(kReconnectDelayMs);
  auto retry = [&](RetryReason reason, const Error& error) {
    // A connect that fails before the loop ever read the controller leaves
    // its queue waiting as well: the first read after it drains.
    if (!options.carry->last_read) options.carry->last_read = clock.now();
    ++state.reconnect_attempts;
    state.link_down = true;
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
    health_publisher.watch(connection.get());
    Status outcome = run_bridge_loop(run.loop, run.controller, sink, state, publisher, options);
    health_publisher.watch(nullptr);
    options.entry_status.reset();
    if (outcome) {
      connection->close();
      return ok();
    }
    if (run.hotplug != nullptr && outcome.error().kind() == ErrorKind::ControllerLost) {
      if (!await_controller_return(*run.hotplug, outcome.error(), state)) {
        connection->close();
        return ok();
      }
      options.entry_status = kControllerBackStatus;
      continue;
    }
    if (!is_connection_error(outcome.error())) return outcome;
    retry(RetryReason::LinkLost, outcome.error());
    // The dead connection is dropped here, before the next connect.
    connection.reset();
  }
}

}  // namespace vq
