#include "app/modes/reconnect.h"

#include <utility>

#include "base/console.h"
#include "transport/sender_telemetry.h"

namespace vq {
namespace {

// A ping goes out one interval after the previous answer; the link is down
// once that ping has waited longer than kLinkDownAfterMs for its pong.
constexpr auto kSilentLinkAfter = kLinkPingInterval + std::chrono::milliseconds(kLinkDownAfterMs);

// The console sender's machine line comes this often.
constexpr std::chrono::seconds kMachineLinePeriod{1};

// Puts what the current connection knows of the machine into the state
// before each publish (the feed Unknown between connections). For the
// dashboard it adds the connection's round trips, so they reach it with every
// frame and keepalive, and marks the link down while the receiver does not
// answer; on the console it says the machine's state once a second while the
// receiver relays telemetry, and once per connection that it relays none.
class LinkHealthPublisher : public StatePublisher {
 public:
  LinkHealthPublisher(StatePublisher& inner, BridgeState& state, bool console)
      : inner_(inner), state_(state), console_(console) {}
  // `fresh`: a connection not watched before (the line that the receiver
  // relays no telemetry is said once per connection, not again after the
  // controller came back).
  void watch(const WanConnection* connection, bool fresh = false) {
    connection_ = connection;
    state_.link_health.reset();
    state_.machine = MachineReport{};
    if (connection != nullptr) {
      // A connection just made has answered its handshake. Pings start with
      // the first frame, so a silence before then means nothing.
      state_.link_down = false;
      watched_since_ = std::chrono::steady_clock::now();
      state_.machine = connection->machine(watched_since_);
      if (fresh && console_ && state_.machine->feed == MachineFeed::NotOfferedByReceiver) {
        out_line("{}", kNoTelemetryLine);
      }
      next_machine_line_ = watched_since_ + kMachineLinePeriod;
    }
  }
  bool publish(const BridgeState& state) override {
    if (connection_ == nullptr || &state != &state_) return inner_.publish(state);
    const auto now = std::chrono::steady_clock::now();
    state_.machine = connection_->machine(now);
    if (console_) {
      if (state_.machine->feed == MachineFeed::Offered && now >= next_machine_line_) {
        out_line("{}", sender_machine_line(*state_.machine));
        next_machine_line_ = now + kMachineLinePeriod;
      }
      return inner_.publish(state);
    }
    const LinkHealth health = connection_->health();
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
    return inner_.publish(state);
  }

 private:
  StatePublisher& inner_;
  BridgeState& state_;
  // The console sender: machine lines, and no round trips (it prints nothing
  // per ping).
  bool console_;
  const WanConnection* connection_ = nullptr;
  std::chrono::steady_clock::time_point watched_since_{};
  std::chrono::steady_clock::time_point next_machine_line_{};
};

}  // namespace

Status run_with_reconnect(BridgeRun run, std::unique_ptr<WanConnection> connection,
                          const ReconnectPolicy& policy) {
  BridgeState& state = run.state;
  BridgeLoopOptions& options = run.options;
  StatePublisher& outer_publisher = run.publisher;
  LinkHealthPublisher health_publisher(outer_publisher, state, options.dashboard == nullptr);
  StatePublisher& publisher = health_publisher;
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
  // The connection handed in is as new as one made here.
  bool fresh = true;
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
      fresh = true;
    }
    WanSink sink(*connection);
    health_publisher.watch(connection.get(), fresh);
    fresh = false;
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
