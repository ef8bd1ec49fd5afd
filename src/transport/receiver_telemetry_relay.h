// Relaying the machine's telemetry to the sender of the session
// (protocol/relayed_telemetry.h), and the one writer the session's stream
// shares between the answers and the relayed telemetry.
//
// A sender asks for telemetry with the request header kTelemetryRequestHeader
// (wan.h); the receiver answers it in its 101 response, "on" when it reads
// the machine (--telemetry), "off" otherwise, and relays only to a session
// that asked and got "on", only while that session holds the slot. A request
// without the header gets no header back and never a telemetry message.
//
// Newest wins: at most kTelemetryRelayRate messages a second (a burst of
// kTelemetryRelayBurst) and kTelemetryRelaySpacing apart, each carrying the
// newest telemetry read; one already relayed is not sent again, and nothing
// waits in a queue (one pending slot per kind in the writer). Telemetry read
// kTelemetryLostAfter ago or earlier is never relayed: it is no longer the
// machine's state.
//
// Everything here runs on the receiver's thread and belongs to one session.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/clock.h"
#include "protocol/relayed_telemetry.h"
#include "transport/beast_headers.h"
#include "transport/receiver_socket.h"
#include "transport/receiver_telemetry.h"
#include "transport/receiver_upgrade.h"

namespace vq {

// At most 10 relayed telemetry messages a second (520 B/s keyed), as a rate
// with a burst of 2, and at least 50 ms apart. Not one per 100 ms, nor 10 in
// every window of a second: the machine itself sends every 100 ms, and a cap
// that equals its rate exactly falls into step with it (or with the jitter of
// the reads) and holds telemetry up to a period; a failsafe trip, which the
// machine sends at once, would wait as long behind the periodic telemetry
// just relayed. The burst takes up that jitter; the rate still bounds a
// runaway board.
inline constexpr std::chrono::milliseconds kTelemetryRelaySpacing{50};
inline constexpr double kTelemetryRelayRate = 10.0;  // messages a second
inline constexpr double kTelemetryRelayBurst = 2.0;

// The answer to the telemetry request header: none when the request does
// not carry it, otherwise whether telemetry is relayed (`reads`: the
// receiver reads the machine).
std::optional<bool> telemetry_answer(const UpgradeRequest& request, bool reads);

// The 101 response's decorator: the link subprotocol when `keyed`; with
// `telemetry` (the request asked) kTelemetryOn or kTelemetryOff as it says.
std::function<void(boost::beast::websocket::response_type&)> upgrade_response_decorator(
    bool keyed, std::optional<bool> telemetry);

// The session's writer of its own messages (answers, relayed telemetry) on
// the stream; the library writes its pongs and the close itself. One write
// at a time; what comes meanwhile waits in the pending slot of its kind,
// where a newer message replaces an older one. When both kinds wait they
// take turns, so neither starves the other.
// A message waiting in, or being written by, the SessionWriter. At namespace
// scope: nested, with its member initialisers, clang does not count it
// default-constructible inside the writer's own definition, where the
// optional of it is declared.
struct SessionWriterMessage {
  std::array<std::uint8_t, 64> bytes{};
  std::size_t size = 0;
};

class SessionWriter {
 public:
  enum class Kind : std::size_t { Answer = 0, Telemetry = 1 };

  explicit SessionWriter(SessionSocket& ws) : ws_(ws) {}

  // `owner` stays alive until the write that takes the message completes.
  void put(Kind kind, std::span<const std::uint8_t> message, const std::shared_ptr<void>& owner);
  // Nothing more is written (the session ended); a write under way ends.
  void stop();
  bool writing() const { return writing_; }

 private:
  using Message = SessionWriterMessage;
  static constexpr std::size_t kLargest = sizeof(Message::bytes);

  void write_next(std::shared_ptr<void> owner);

  SessionSocket& ws_;
  std::array<std::optional<Message>, 2> pending_;
  Message out_;
  Kind last_ = Kind::Telemetry;
  bool writing_ = false;
  bool stopped_ = false;
};

struct TelemetryRelaySettings {
  std::chrono::milliseconds spacing{kTelemetryRelaySpacing};
  double rate = kTelemetryRelayRate;
  double burst = kTelemetryRelayBurst;
  // Keyed: signs each message under the session key.
  std::optional<RelayedTelemetrySigner> signer;
};

// Where the relay's messages go, and what it asks of the session.
struct TelemetryRelayPaths {
  // The session's stream (its SessionWriter, kind Telemetry).
  std::function<void(std::span<const std::uint8_t>)> stream;
  // Keyed with datagrams: the same bytes to the proven answer address, when
  // there is one (never to an unproven source).
  std::function<void(std::span<const std::uint8_t>)> datagram;
  // Keyed: the counter of the newest frame accepted (0 before the first).
  std::function<std::uint64_t()> newest_counter;
};

class TelemetryRelay {
 public:
  // `owner` (the session) is kept alive while the relay's timer waits.
  TelemetryRelay(boost::asio::any_io_executor executor, TelemetryRelaySettings settings,
                 TelemetryRelayPaths paths, std::weak_ptr<void> owner);

  // Telemetry read from the machine: relayed now, or, when the spacing or
  // the window's count does not let it go yet, the newest by then as soon as
  // they do.
  void take(const ReadTelemetry& read);
  void stop();
  std::uint64_t relayed() const { return relay_number_; }

 private:
  void send(MonoTime now);
  // When the next message may go; none: now.
  std::optional<MonoTime> next_allowed(MonoTime now);

  TelemetryRelaySettings settings_;
  TelemetryRelayPaths paths_;
  std::weak_ptr<void> owner_;
  boost::asio::steady_timer timer_;
  std::optional<ReadTelemetry> newest_;
  std::uint64_t sent_sequence_ = 0;
  std::uint64_t relay_number_ = 0;
  // The rate's tokens as of refilled_at_, and the last send.
  void refill(MonoTime now);
  double tokens_ = 0;
  std::optional<MonoTime> refilled_at_;
  std::optional<MonoTime> last_sent_;
  bool waiting_ = false;
  bool stopped_ = false;
};

}  // namespace vq
