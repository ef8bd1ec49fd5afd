// The receiver's accept loop and its entry points: connections are taken as
// they come, each runs its handshake (receiver_connection.h), and the one
// session slot (receiver_slot.h) decides who is served.

#include "transport/wan_receiver.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/console.h"
#include "base/text.h"
#include "transport/beast_headers.h"
#include "transport/datagram_socket.h"
#include "transport/receiver_connection.h"
#include "transport/receiver_slot.h"
#include "transport/receiver_summary.h"
#include "transport/socket_options.h"
#include "transport/wan.h"

namespace vq {

namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Steady = std::chrono::steady_clock;

net::io_context& context_of(tcp::socket& socket) {
  return static_cast<net::io_context&>(net::query(socket.get_executor(), net::execution::context));
}

// Connections a second that get their own lines; the rest are counted in
// one line per period.
constexpr std::size_t kConnectionLinesPerSecond = 5;
constexpr std::chrono::seconds kUnshownPeriod{1};
// The datagram socket's receive buffer: a burst of junk waits there instead
// of pushing the sender's datagrams out (the system may allow less).
constexpr int kDatagramReceiveBuffer = 4 << 20;
// Batches read before the other work of the thread (the stream, the timers)
// gets its turn again.
constexpr int kDatagramBatchesPerTurn = 16;

ForwarderSettings forwarder_settings(const WanReceiverOptions& options) {
  ForwarderSettings settings;
  settings.reopen = options.reopen;
  settings.quiet = options.quiet;
  settings.max_frame_age = options.max_frame_age;
  settings.max_round_trip = options.max_round_trip;
  settings.machine_summary = options.machine_summary;
  return settings;
}

// Steps that come before the handshake: no-delay, keep-alive, the addresses
// and, for an announced connection, the line that starts the handshake.
Result<std::shared_ptr<ReceiverConnection>> prepare_connection(tcp::socket stream, bool announced) {
  error_code ec;
  stream.set_option(tcp::no_delay(true), ec);
  if (ec) return fail(ec.message());
  Status keepalive = enable_dead_peer_detection(stream);
  if (!keepalive) return fail(keepalive.error());
  const tcp::endpoint local = stream.local_endpoint(ec);
  if (ec) return fail(ec.message());
  const tcp::endpoint remote = stream.remote_endpoint(ec);
  if (ec) return fail(ec.message());
  if (announced) {
    out_line("Starting WebSocket server handshake: local={} remote={}", format_endpoint(local),
             format_endpoint(remote));
  }
  return std::make_shared<ReceiverConnection>(std::move(stream), format_endpoint(remote),
                                              remote.address().to_string(), announced);
}

// The one-connection form used by accept_wan_session: runs the connection's
// io_context on the calling thread until each step is done.
class SteppedSession : public WanSession {
 public:
  SteppedSession(std::shared_ptr<ReceiverConnection> connection, net::io_context& io)
      : connection_(std::move(connection)), io_(io) {}

  const std::string& peer() const override { return connection_->peer(); }

  void serve(const WanReceiverOptions& options, std::unique_ptr<SerialLink>& link) override {
    ForwarderSettings settings;
    settings.reopen = options.reopen;
    settings.quiet = options.quiet;
    bool ended = false;
    connection_->start_session(link, settings,
                               [&ended](ReceiverConnection&, const std::string& line) {
                                 out_line("{}", line);
                                 ended = true;
                               });
    io_.restart();
    while ((!ended || connection_->socket_open()) && io_.run_one() != 0) {
    }
    // Let the handlers of the closed socket run now, not in a later session.
    io_.restart();
    io_.poll();
  }

 private:
  std::shared_ptr<ReceiverConnection> connection_;
  net::io_context& io_;
};

// The receiver's accept loop: one session slot, any number of connections in
// their handshake (bounded), all on the thread that runs the io_context.
class ReceiverServer {
 public:
  ReceiverServer(net::io_context& io, tcp::acceptor& listener, std::unique_ptr<SerialLink>& link,
                 const WanReceiverOptions& options)
      : io_(io),
        listener_(listener),
        link_(link),
        link_key_(options.link_key),
        forwarding_(forwarder_settings(options)),
        telemetry_(options.telemetry),
        backoff_(io),
        unshown_timer_(io),
        datagrams_(io) {
    if (link_key_ && options.datagrams) open_datagrams();
    error_code ec;
    const tcp::endpoint bound = listener_.local_endpoint(ec);
    if (!ec) open_warning_ = open_link_warning_for(bound, link_key_.has_value());
    if (telemetry_) {
      telemetry_->on_frame([this](const ReadTelemetry& read) {
        if (const std::shared_ptr<ReceiverConnection> session = session_.lock()) {
          session->take_telemetry(read);
        }
      });
    }
  }
  ReceiverServer(const ReceiverServer&) = delete;
  ReceiverServer& operator=(const ReceiverServer&) = delete;
  ~ReceiverServer() {
    if (telemetry_) telemetry_->on_frame(nullptr);
  }

  Status run() {
    out_line("Waiting for TCP connections...");
    accept_next();
    if (datagrams_.is_open()) wait_for_datagrams();
    io_.run();
    if (fatal_) return fail(*fatal_);
    return fail("the receiver stopped");
  }

 private:
  // The UDP socket on the listener's address and port number. A receiver
  // that cannot have one still serves frames on the stream.
  void open_datagrams() {
    error_code ec;
    const tcp::endpoint local = listener_.local_endpoint(ec);
    if (ec) {
      out_line("datagrams off: {}", ec.message());
      return;
    }
    const net::ip::udp::endpoint endpoint(local.address(), local.port());
    datagrams_.open(endpoint.protocol(), ec);
    if (!ec) datagrams_.bind(endpoint, ec);
    if (!ec) datagrams_.non_blocking(true, ec);
    if (ec) {
      out_line("datagrams off: cannot use UDP port {}: {}", local.port(), ec.message());
      error_code ignored;
      datagrams_.close(ignored);
      return;
    }
    error_code best_effort;
    datagrams_.set_option(net::socket_base::receive_buffer_size(kDatagramReceiveBuffer),
                          best_effort);
    forwarding_.datagrams = true;
    out_line("Datagrams on UDP {}", format_endpoint(local));
  }

  // Datagrams are read in batches, as many as wait (up to a bound per
  // turn): a flood costs a system call per batch, not per datagram, and the
  // session's checks turn most of it away before any MAC.
  void wait_for_datagrams() {
    datagrams_.async_wait(net::ip::udp::socket::wait_read, [this](const error_code& ec) {
      if (ec == net::error::operation_aborted || !datagrams_.is_open()) return;
      for (int turn = 0; turn < kDatagramBatchesPerTurn; ++turn) {
        read_datagram_batch(datagrams_, batch_);
        // Between sessions what comes is read and let go.
        if (const std::shared_ptr<ReceiverConnection> session = session_.lock()) {
          for (std::size_t i = 0; i < batch_.count; ++i) {
            session->take_datagram(batch_.datagram(i), batch_.sources[i]);
          }
        }
        if (batch_.count < DatagramBatch::kCapacity) break;
      }
      wait_for_datagrams();
    });
  }

  void accept_next() {
    listener_.async_accept(peer_endpoint_, [this](const error_code& ec, tcp::socket stream) {
      on_accept(ec, std::move(stream));
    });
  }

  void on_accept(const error_code& ec, tcp::socket stream) {
    if (ec) {
      if (!is_transient_accept_error(ec)) {
        fatal_ = Error(ec.message());
        io_.stop();
        return;
      }
      // Out of descriptors or memory, or a connection gone before it was
      // taken: counted in the count line, not a line each (a flood makes
      // them by the hundred); let the pressure ease, and go on.
      ++failed_accepts_;
      failed_accept_reason_ = ec.message();
      start_count_period();
      backoff_.expires_after(kWanAcceptBackoff);
      backoff_.async_wait([this](const error_code&) { accept_next(); });
      return;
    }
    take(std::move(stream));
    accept_next();
  }

  void take(tcp::socket stream) {
    // A flood must not cost the forwarding thread its time in console
    // writes: beyond a few a second, connections are only counted.
    const bool announced = !slot_.taken() && line_allowed();
    error_code ec;
    const tcp::endpoint local = stream.local_endpoint(ec);
    if (ec) {
      if (announced) setup_failed(format_endpoint(peer_endpoint_), ec.message());
      return;
    }
    if (announced) {
      out_line("Incoming TCP connection from {} to {}", format_endpoint(peer_endpoint_),
               format_endpoint(local));
    }
    Result<std::shared_ptr<ReceiverConnection>> prepared =
        prepare_connection(std::move(stream), announced);
    if (!prepared) {
      if (announced) setup_failed(format_endpoint(peer_endpoint_), prepared.error().text());
      return;
    }
    std::shared_ptr<ReceiverConnection> connection = std::move(*prepared);
    if (!slot_.add_pending(connection)) {
      if (announced) setup_failed(connection->peer(), "too many connections are waiting");
      return;
    }
    connection->on_upgrade([this](ReceiverConnection& c) { slot_.passed_upgrade(c); });
    connection->use_telemetry(telemetry_);
    connection->start_handshake(
        {kWanUpgradeBound, link_key_ ? kLinkProofBound : kWanHandshakeBound},
        [this](ReceiverConnection& c) { return slot_.claim(c.shared_from_this(), Steady::now()); },
        [this](ReceiverConnection& c, Status outcome) { on_handshake(c, std::move(outcome)); },
        link_key_);
  }

  void on_handshake(ReceiverConnection& connection, Status outcome) {
    slot_.remove_pending(connection);
    const bool held_slot = slot_.held_by(connection);
    if (outcome) {
      // An open receiver reachable from outside says so as each session
      // starts, where whoever reads the log of that session sees it.
      if (open_warning_) out_line("{}", *open_warning_);
      out_line("WebSocket server handshake completed.");
      out_line("WebSocket session established from {}", connection.peer());
      if (connection.authenticated()) {
        out_line("link: authenticated (key {})", key_id(*link_key_));
      }
      if (forwarding_.datagrams) connection.use_datagram_socket(&datagrams_);
      session_ = connection.shared_from_this();
      connection.start_session(
          link_, forwarding_,
          [this](ReceiverConnection& c, const std::string& line) { on_session_end(c, line); });
      return;
    }
    if (held_slot) slot_.release(connection);
    if (connection.refused_busy() && !line_allowed()) return;
    if (connection.refused_busy()) {
      if (link_key_) {
        out_line("WebSocket handshake from {} refused after the link key proof: {} (close code {})",
                 connection.peer(), kBusyText,
                 static_cast<int>(websocket::close_code::try_again_later));
      } else {
        out_line("WebSocket handshake from {} refused: {} (503 Service Unavailable)",
                 connection.peer(), kBusyText);
      }
      return;
    }
    if (connection.announced() || held_slot) {
      setup_failed(connection.peer(), outcome.error().text());
    }
  }

  // Handshakes run side by side, so the line names whose failed.
  void setup_failed(const std::string& peer, const std::string& why) {
    std::string text = fmt::format("WebSocket session setup failed from {}: {}\n", peer, why);
    if (!slot_.taken()) text += "Waiting for TCP connections...\n";
    out_text(text);
  }

  // True while this second's lines about single connections last; otherwise
  // counts the connection for the next "not shown" line.
  bool line_allowed() {
    const Steady::time_point now = Steady::now();
    if (now - window_start_ >= kUnshownPeriod) {
      window_start_ = now;
      lines_in_window_ = 0;
    }
    if (lines_in_window_ < kConnectionLinesPerSecond) {
      ++lines_in_window_;
      return true;
    }
    ++unshown_;
    start_count_period();
    return false;
  }

  // The count line: connections not shown one by one and failed accepts,
  // once per kUnshownPeriod while there are any.
  void start_count_period() {
    if (count_period_running_) return;
    count_period_running_ = true;
    unshown_timer_.expires_after(kUnshownPeriod);
    unshown_timer_.async_wait([this](const error_code& ec) {
      count_period_running_ = false;
      if (ec) return;
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kUnshownPeriod).count();
      std::string line;
      if (unshown_ > 0) {
        line = fmt::format(
            "{} more connections in the last {} s not shown one by one (refused, dropped or "
            "failed)",
            unshown_, seconds);
      }
      if (failed_accepts_ > 0) {
        line += line.empty() ? fmt::format("in the last {} s: ", seconds) : "; ";
        line += fmt::format("{} accepts failed ({}), retried every {} ms", failed_accepts_,
                            failed_accept_reason_, kWanAcceptBackoff.count());
      }
      unshown_ = 0;
      failed_accepts_ = 0;
      if (!line.empty()) out_line("{}", line);
    });
  }

  void on_session_end(ReceiverConnection& connection, const std::string& final_line) {
    if (session_.lock().get() == &connection) session_.reset();
    if (!slot_.held_by(connection)) {
      out_line("{}", final_line);
      return;
    }
    slot_.release(connection);
    // One write, so that nobody reading the output sees one without the other.
    out_text(final_line + "\nWaiting for TCP connections...\n");
  }

  net::io_context& io_;
  tcp::acceptor& listener_;
  std::unique_ptr<SerialLink>& link_;
  std::optional<LinkKey> link_key_;
  ForwarderSettings forwarding_;
  ReceiverTelemetry* telemetry_;
  net::steady_timer backoff_;
  tcp::endpoint peer_endpoint_;
  ReceiverSlot slot_;
  Steady::time_point window_start_{};
  std::size_t lines_in_window_ = 0;
  std::uint64_t unshown_ = 0;
  net::steady_timer unshown_timer_;
  bool count_period_running_ = false;
  std::uint64_t failed_accepts_ = 0;
  std::string failed_accept_reason_;
  std::optional<Error> fatal_;
  std::optional<std::string> open_warning_;
  net::ip::udp::socket datagrams_;
  DatagramBatch batch_;
  // The session datagrams go to; none between sessions.
  std::weak_ptr<ReceiverConnection> session_;
};

bool is_port_text(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

}  // namespace

std::string describe_close(std::uint16_t code, bool has_code, std::string_view reason) {
  if (!has_code) return "None";
  return fmt::format("code={} reason=\"{}\"", code, escape_peer_text(reason, true));
}

Result<std::unique_ptr<WanSession>> accept_wan_session(tcp::socket stream,
                                                       std::chrono::milliseconds handshake_bound) {
  net::io_context& io = context_of(stream);
  Result<std::shared_ptr<ReceiverConnection>> prepared =
      prepare_connection(std::move(stream), true);
  if (!prepared) return fail(prepared.error());
  std::shared_ptr<ReceiverConnection> connection = std::move(*prepared);
  std::optional<Status> outcome;
  connection->start_handshake(
      {handshake_bound, handshake_bound}, [](ReceiverConnection&) { return true; },
      [&outcome](ReceiverConnection&, Status result) { outcome = std::move(result); });
  io.restart();
  while (!outcome && io.run_one() != 0) {
  }
  // Let the cancelled deadline timer's handler run now, not in a later session.
  io.restart();
  io.poll();
  if (!outcome) return fail("WebSocket handshake did not complete");
  if (!*outcome) return fail(outcome->error());
  out_line("WebSocket server handshake completed.");
  return std::unique_ptr<WanSession>(std::make_unique<SteppedSession>(std::move(connection), io));
}

Status serve_wan_receiver(net::io_context& io, tcp::acceptor& listener,
                          std::unique_ptr<SerialLink>& link, const WanReceiverOptions& options) {
  ReceiverServer server(io, listener, link, options);
  return server.run();
}

std::optional<std::string> open_link_warning_for(const tcp::endpoint& bound, bool keyed) {
  const net::ip::address address = bound.address();
  const bool loopback =
      address.is_loopback() ||
      (address.is_v6() && address.to_v6().is_v4_mapped() &&
       net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).is_loopback());
  return open_link_warning(keyed, loopback, format_endpoint(bound));
}

Result<tcp::acceptor> bind_wan_listener(net::io_context& io, std::string_view bind_text) {
  const std::size_t colon = bind_text.rfind(':');
  if (colon == std::string_view::npos) return fail("invalid socket address");
  std::string host(bind_text.substr(0, colon));
  const std::string_view port = bind_text.substr(colon + 1);
  if (!is_port_text(port)) return fail("invalid port value");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }

  error_code ec;
  tcp::resolver resolver(io);
  const tcp::resolver::results_type endpoints =
      resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return fail(ec.message());
  if (endpoints.empty()) return fail("could not resolve to any addresses");

  error_code last_error;
  for (const auto& entry : endpoints) {
    tcp::acceptor acceptor(io);
    const tcp::endpoint endpoint = entry.endpoint();
    acceptor.open(endpoint.protocol(), last_error);
    if (last_error) continue;
    // A restarted receiver can bind again while the previous one's sessions
    // linger in TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true), last_error);
    if (last_error) continue;
    acceptor.bind(endpoint, last_error);
    if (last_error) continue;
    acceptor.listen(kWanListenBacklog, last_error);
    if (last_error) continue;
    return acceptor;
  }
  return fail(last_error.message());
}

}  // namespace vq
