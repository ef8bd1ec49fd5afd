// One accepted TCP connection of the receiver: the upgrade
// (receiver_upgrade.h), on a keyed receiver the key handshake
// (receiver_key_exchange.h), and, once it has the slot, the session that reads
// messages and hands each to its FrameForwarder, with the close handshake and
// the quiet summary timer.
//
// Runs on the receiver's thread. Kept alive by the handlers of its own
// operations (and by the receiver while it holds the slot or waits in its
// handshake).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "protocol/link_key.h"
#include "transport/beast_headers.h"
#include "transport/link_health.h"
#include "transport/receiver_answer_address.h"
#include "transport/receiver_forwarder.h"
#include "transport/receiver_key_exchange.h"
#include "transport/receiver_slot.h"
#include "transport/receiver_socket.h"
#include "transport/receiver_telemetry.h"
#include "transport/receiver_telemetry_relay.h"
#include "transport/receiver_upgrade.h"

namespace vq {

// A keyed session that has not yet brought one validly signed message this
// long after ACCEPT gives way to the next sender that proves the key: a relay
// without the key passes the handshake along but can never sign.
inline constexpr std::chrono::milliseconds kFirstSignedFrameBound{1000};

struct HandshakeBounds {
  // For the upgrade request to have arrived, from the start.
  std::chrono::milliseconds upgrade;
  // For the whole setup (upgrade and, with a key, its proof), from the start.
  std::chrono::milliseconds whole;
};

class ReceiverConnection : public SlotOccupant,
                           public std::enable_shared_from_this<ReceiverConnection> {
 public:
  // Asked once the handshake has got so far that the connection would be
  // served: true when it gets the slot.
  using ClaimSlot = std::function<bool(ReceiverConnection&)>;
  using HandshakeDone = std::function<void(ReceiverConnection&, Status)>;
  // Called once with the line that says why the session ended, for the
  // receiver to print (together with what it prints next).
  using SessionEnded = std::function<void(ReceiverConnection&, const std::string&)>;

  // `peer` is the address with its port, `source` the address alone.
  ReceiverConnection(boost::asio::ip::tcp::socket&& socket, std::string peer, std::string source,
                     bool announced);
  ~ReceiverConnection() override;

  const std::string& peer() const { return peer_; }
  // Its arrival was shown (no session was up when it came).
  bool announced() const { return announced_; }
  // Turned away because the slot was taken: with 503 before the upgrade, or,
  // on a keyed link, with close code 1013 after its key proof.
  bool refused_busy() const { return refused_busy_; }
  bool in_session() const { return state_ == State::Session; }
  bool authenticated() const;
  bool socket_open() const;

  void start_handshake(HandshakeBounds bounds, ClaimSlot claim, HandshakeDone done,
                       const std::optional<LinkKey>& link_key = std::nullopt);
  // Called once the upgrade request has been taken (before start_handshake).
  void on_upgrade(std::function<void(ReceiverConnection&)> upgraded) {
    upgraded_ = std::move(upgraded);
  }
  // With --telemetry: the machine's reading. A sender that asks for telemetry
  // in its upgrade request is told "on" and, once it has the slot, gets it
  // relayed (receiver_telemetry_relay.h). Before start_handshake.
  void use_telemetry(const ReceiverTelemetry* telemetry) { telemetry_ = telemetry; }
  // Telemetry newly read: relayed when this session asked for it.
  void take_telemetry(const ReadTelemetry& read) {
    if (relay_) relay_->take(read);
  }
  void start_session(std::unique_ptr<SerialLink>& link, const ForwarderSettings& settings,
                     SessionEnded ended);
  // Keyed session with the datagram path: `socket` (the receiver's, which
  // outlives every session) sends the answers to datagrams. Before
  // start_session.
  void use_datagram_socket(boost::asio::ip::udp::socket* socket) { datagram_socket_ = socket; }
  // One datagram that came for this session from `source`. Bounded work:
  // the checks that cost no MAC, then one MAC check, before anything else;
  // nothing is sent and nothing kept unless both pass. The answers go to the
  // address that proved it receives them (receiver_answer_address.h); a new
  // source that brings frames is answered within its byte budget, each time
  // with a token sent to it alone, and takes over once a frame from it
  // carries one: a sender behind a NAT that changed its mapping is followed
  // within about a round trip, a forged source never is.
  void take_datagram(std::span<const std::uint8_t> datagram,
                     const boost::asio::ip::udp::endpoint& source);

  bool may_yield(std::chrono::steady_clock::time_point now) const override;
  // Another sender takes the slot from this quiet session.
  void yield() override;
  // Drops a connection still in its handshake (the receiver has too many).
  void drop() override;
  const std::string& source() const override { return source_; }
  bool past_upgrade() const override { return past_upgrade_; }
  std::size_t progress() const override { return upgrade_.bytes_buffered(); }

 private:
  enum class State { Handshake, Session, Ended };
  using Steady = std::chrono::steady_clock;

  void on_request(const boost::system::error_code& ec);
  void refuse(const UpgradeRefusal& refusal, bool busy);
  void on_key_exchange(ReceiverKeyExchange::Outcome outcome, const std::string& error);
  void finish_handshake(Status outcome);
  // The relay of telemetry to this session's sender (it asked, and we read).
  void start_relay();
  void read_next();
  void on_message(const boost::system::error_code& ec);
  std::string end_text(const boost::system::error_code& ec) const;
  void end_for_serial(const std::string& detail);
  void end_for_bad_tag();
  // The slot is free from here on; a close handshake may still follow.
  void end_session(const std::string& final_line);
  void close_with(boost::beast::websocket::close_code code, std::string reason);
  void close_socket();
  void arm_summary();
  // Keyed: an answer (freshness token, newest counter) now, unless one is
  // still being written; a new token with each tick of kTokenPeriod.
  void send_answer(bool new_token);
  // What the stream and the answer address get: the newest token that went
  // out on the stream (a new one first when `new_token`), never a challenge.
  Answer public_answer(bool new_token);
  // An answer to `destination` if AnswerAddresses::charge lets it go.
  void send_datagram_answer(const Answer& answer,
                            const boost::asio::ip::udp::endpoint& destination);
  // An answer with a token sent to the unproven `candidate` alone (a new one
  // unless its last is still the newest), within its budget.
  void challenge(const boost::asio::ip::udp::endpoint& candidate);
  // The console lines about the answer address, each kind at most one a
  // second; what is held back is said when the second is over.
  void say_answer_address(const std::optional<boost::asio::ip::udp::endpoint>& previous);
  void say_new_source(const boost::asio::ip::udp::endpoint& source);
  // `proven`: the answer address when the source came.
  void new_source_line(const boost::asio::ip::udp::endpoint& source,
                       const std::optional<boost::asio::ip::udp::endpoint>& proven,
                       std::size_t in_the_period);
  void flush_address_lines();
  void arm_answers();
  // While the sender's datagrams stay away and no frame comes on any path
  // (an outage), an answer goes to the answer address every few
  // milliseconds: the first to cross the returned path brings the sender a
  // fresh token, so its next frame passes, without one of its own datagrams
  // having to make the trip (and be dropped) first.
  void push_while_silent();
  // The quiet summary's second line: the link figures as the kernel sees
  // them from this end.
  void sample_figures();
  std::string figures_line() const;

  SessionSocket ws_;
  std::string peer_;
  std::string source_;
  bool announced_;
  Steady::time_point started_{};
  std::chrono::milliseconds whole_bound_{};
  bool past_upgrade_ = false;
  std::function<void(ReceiverConnection&)> upgraded_;
  State state_ = State::Handshake;
  ClaimSlot claim_;
  HandshakeDone handshake_done_;
  ReceiverUpgrade upgrade_;
  bool refused_busy_ = false;
  std::optional<LinkKey> link_key_;
  ReceiverKeyExchange key_exchange_;
  std::optional<FrameForwarder> forwarder_;
  bool quiet_ = false;
  std::function<std::string()> machine_summary_;
  SessionEnded session_ended_;
  boost::beast::flat_buffer message_;
  // The last message that passed every check and was forwarded; nothing
  // else counts as the sender being there.
  Steady::time_point last_message_{};
  Steady::time_point session_start_{};
  bool authentic_seen_ = false;
  bool close_seen_ = false;
  bool slot_taken_ = false;
  Steady::time_point tally_since_{};
  boost::asio::steady_timer summary_timer_;
  boost::asio::steady_timer answer_timer_;
  boost::asio::steady_timer push_timer_;
  bool pushing_ = false;
  std::optional<AnswerSigner> answer_signer_;
  SessionWriter writer_{ws_};
  const ReceiverTelemetry* telemetry_ = nullptr;
  bool asks_telemetry_ = false;
  // Declared after the writer it writes through.
  std::optional<TelemetryRelay> relay_;
  LinkHealthMeter figures_{Steady::now()};
  std::optional<Steady::time_point> figures_sampled_;
  std::optional<std::chrono::milliseconds> age_bound_;
  boost::asio::ip::udp::socket* datagram_socket_ = nullptr;
  AnswerAddresses answer_addresses_;
  // The newest datagram from the answer address that passed.
  Steady::time_point last_datagram_{};
  // The newest token that went on the stream, and the newest issued at all
  // (challenges included).
  FreshnessToken public_token_;
  std::uint64_t issued_newest_ = 0;
  // Rate of the answer address lines.
  boost::asio::steady_timer address_line_timer_;
  Steady::time_point address_line_at_{};
  bool address_line_waiting_ = false;
  std::optional<boost::asio::ip::udp::endpoint> address_said_;
  std::size_t address_changes_unsaid_ = 0;
  std::optional<boost::asio::ip::udp::endpoint> address_change_from_;
  boost::asio::steady_timer source_line_timer_;
  Steady::time_point source_line_at_{};
  bool source_line_waiting_ = false;
  std::optional<boost::asio::ip::udp::endpoint> source_unsaid_;
  std::optional<boost::asio::ip::udp::endpoint> source_unsaid_instead_of_;
  std::size_t sources_unsaid_ = 0;
};

}  // namespace vq
