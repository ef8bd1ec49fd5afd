// Setting up the sender's stream: the TCP connect to the first address that
// answers, the socket options (no delay, the short send queue of newest-wins,
// dead-peer detection), the WebSocket upgrade and, keyed, the link key proof
// (HELLO -> PROOF -> ACCEPT), with their progress lines. Each step is bounded
// (connect_bound); a receiver's refusal becomes an error that says why.
//
// Runs on the thread that connects, before the connection is handed on.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "protocol/link_auth.h"
#include "protocol/link_key.h"
#include "transport/beast_headers.h"
#include "transport/sender_stream.h"

namespace vq {

struct SenderSetupSettings {
  std::string host;  // as in the URL (an IPv6 literal in brackets)
  std::uint16_t port = 0;
  std::string url_text;        // the URL as typed, for the progress line
  std::string host_and_port;   // the upgrade request's Host
  std::string request_target;  // path and query
  // Keyed: ask for the link subprotocol and prove the key.
  std::optional<LinkKey> link_key;
  // Each of the TCP connect, the WebSocket handshake and each message of
  // the link key proof gives up after this.
  std::chrono::milliseconds connect_bound{3000};
};

struct SenderSetup {
  boost::asio::ip::tcp::endpoint remote;
  // Keyed: the session's key, from the proof.
  std::optional<SessionKey> session_key;
  // What the 101 response said to the telemetry request header (sent always):
  // true "on", false "off" or anything else, none when it had no such header
  // (a receiver that does not relay telemetry at all).
  std::optional<bool> telemetry_offered;
};

Result<SenderSetup> set_up_sender_stream(SenderStream& stream, const SenderSetupSettings& settings);

}  // namespace vq
