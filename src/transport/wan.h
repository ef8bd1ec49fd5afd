// WebSocket link: the sender (client) and the receiver (server).
//
// A WanConnection is one WebSocket client connection over TCP with one owner
// thread at a time; it may be handed from the thread that connected it to
// another (the dashboard worker) before use. Destroying it closes the socket.
//
// Error texts are the libraries' own ("Connection refused", "Broken pipe",
// "Connection reset by peer", ...). A failed frame send always means the link
// is gone (the WebSocket stream is unusable after any write error), so its
// text is prefixed with "connection lost: " when the library's wording holds
// none of the words is_connection_error looks for ("No route to host" after a
// retransmission timeout, for example); the sender then reconnects instead of
// ending the mode.
//
// Newest wins: send_frame hands a frame to TCP only when TCP holds nothing
// unsent and few frames unacknowledged (sender_stream.h); otherwise the
// frame is skipped and the next send carries the newer one, so a stalled path
// never builds a backlog of old positions. The bytes of each message are
// unchanged.
//
// The connection also reads what the receiver sends while frames go out: a
// keyed receiver's answers bring the freshness tokens the frames carry (and
// its age bound); pongs for its own pings (once a second, after a frame,
// never ahead of one) and the kernel's TCP figures feed health(); a close
// frame's code and reason become the text of the next send's error ("connection closed by the
// receiver: serial port lost:
// ..."). Connect and handshake are bounded (kWanConnectBound each); a busy
// receiver's 503 answer is the error "receiver busy: ...".
//
// Keyed, unless WanClientSettings::datagrams is off, the connection also has
// a UDP socket to the receiver's address and port number: frames start on
// the stream, one every 250 ms goes as a signed datagram instead, and the
// first datagram the receiver acknowledges moves the frames to datagrams.
// When datagrams stay unacknowledged for 1 s while the stream still answers,
// the frames go back on the stream and one a second probes again; when they
// get through only in part, each frame goes on both paths for a second, then
// on the stream alone if the loss stays high. Each change
// is said once on the console; health() names the path (sender_path_choice.h).
// The stream stays the control channel throughout (handshake, answers, pings,
// close).
//
// The connection (wan_connection.cpp) is put together from parts, each in
// its own sender_* file with its own settings; it hands each message the
// receiver sends to the part that reads its kind.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "bridge/bridge_loop.h"
#include "bridge/machine_report.h"
#include "protocol/frame.h"
#include "protocol/link_key.h"
#include "transport/link_health.h"

namespace vq {

inline constexpr int kReconnectDelayMs = 1000;
// Each of the TCP connect and the WebSocket handshake gives up after this.
inline constexpr std::chrono::milliseconds kWanConnectBound{3000};

class WanConnection {
 public:
  virtual ~WanConnection() = default;
  // One binary message with the 16 bytes, flushed.
  virtual Status send_frame(const EncodedFrame& frame) = 0;
  // Starts the WebSocket closing handshake (a close frame without a code) and
  // waits a short, bounded time for the peer's answer. Destroying the
  // connection without close() just closes the socket.
  virtual void close() {}
  // Round trips of the pings sent so far (see link_health.h).
  virtual LinkHealth health() const { return {}; }
  // What the receiver relays of the machine, with the freshness figures,
  // as of `now`. Unknown until the receiver has said whether it sends any.
  virtual MachineReport machine(MonoTime /*now*/) const { return {}; }
  // See OutputSink: a link that waits for the receiver's answer after a
  // silence wants service() soon, to send its newest frame the moment the
  // answer lets it through.
  virtual std::optional<std::chrono::milliseconds> service_within() const { return std::nullopt; }
  virtual Status service() { return {}; }
};

// The WebSocket subprotocol a keyed sender asks for; a keyed receiver insists
// on it and echoes it, an open receiver ignores it.
// v2: frames carry the receiver's freshness tokens (link_auth.h).
inline constexpr char kLinkSubprotocol[] = "velquarin-link-v2";

// A sender that takes relayed telemetry (protocol/relayed_telemetry.h) says so
// in its upgrade request with this header, value kTelemetryRequestValue, open
// and keyed alike. A receiver that knows the header answers it in its 101
// response: kTelemetryOn when it reads the machine (--telemetry) and relays
// what it reads to this session, kTelemetryOff otherwise. A request without
// the header gets none back and never a telemetry message; a response
// without it comes from a receiver that does not know it.
inline constexpr char kTelemetryRequestHeader[] = "Velquarin-Telemetry";
inline constexpr char kTelemetryRequestValue[] = "1";
inline constexpr char kTelemetryOn[] = "on";
inline constexpr char kTelemetryOff[] = "off";

struct WanClientSettings {
  std::optional<std::string> url;  // the receiver's ws:// URL as typed
  // With a key the link is authenticated: handshake, then signed frames.
  std::optional<LinkKey> link_key;
  // Keyed: frames go as signed UDP datagrams once the receiver acknowledges
  // them, on the stream otherwise (--no-datagram: always on the stream).
  bool datagrams = true;

  friend bool operator==(const WanClientSettings& a, const WanClientSettings& b) {
    if (a.url != b.url || a.datagrams != b.datagrams ||
        a.link_key.has_value() != b.link_key.has_value()) {
      return false;
    }
    return !a.link_key || crypto::constant_time_equal(a.link_key->bytes(), b.link_key->bytes());
  }
};

// Prints the progress lines ("Connecting TCP to ...", ...).
Result<std::unique_ptr<WanConnection>> connect_wan(const WanClientSettings& settings);

class WanSink : public OutputSink {
 public:
  explicit WanSink(WanConnection& connection) : connection_(connection) {}
  Status send_frame(const EncodedFrame& frame) override { return connection_.send_frame(frame); }
  std::optional<std::chrono::milliseconds> service_within() const override {
    return connection_.service_within();
  }
  Status service() override { return connection_.service(); }

 private:
  WanConnection& connection_;
};

// True when the error's text marks a lost link: it contains, ignoring ASCII
// case, "connection", "closed", "broken pipe", "reset" or "timed out".
bool is_connection_error(const Error& error);

}  // namespace vq
