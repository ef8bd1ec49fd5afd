// The keyed sender's datagram path: a UDP socket connected to the receiver's
// address and the port number of its listener, the datagrams it sends (each
// one signed frame message, unchanged) and the answers it reads back, dated
// at their arrival, and the choice of path for each frame
// (sender_path_choice.h).
//
// After an outage the receiver's next answer brings a fresh token; the newest
// frame then goes out with it at once (resend_due) instead of with the next
// frame or keepalive, up to 50 ms later.
//
// Used by the connection's owner thread only.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "protocol/frame.h"
#include "protocol/link_auth.h"
#include "protocol/relayed_telemetry.h"
#include "transport/beast_headers.h"
#include "transport/sender_path_choice.h"

namespace vq {

struct SenderDatagramPathSettings {
  PathChoiceSettings choice;
  // Datagrams read per send: a flood of datagrams cannot hold the sender up.
  std::size_t max_reads = 64;
  // While the answers are silent the loop lets the connection look for them
  // this often, so the first one after the path returns sends the newest
  // frame at once, if it left at most resend_within ago: an older one is
  // about to be followed by the next frame or keepalive anyway (within 50 ms
  // of it), and sent again now it would reach the machine a stick move late.
  std::chrono::milliseconds silence_service_period{5};
  std::chrono::milliseconds resend_within{20};
};

class SenderDatagramPath {
 public:
  using Steady = std::chrono::steady_clock;
  // A datagram that came from the receiver, valid during the call.
  using DatagramHandler = std::function<void(std::span<const std::uint8_t>, Steady::time_point)>;

  // Opens the socket; without one, frames stay on the stream and the console
  // says why.
  static std::optional<SenderDatagramPath> open(boost::asio::io_context& io,
                                                const boost::asio::ip::tcp::endpoint& receiver,
                                                const SenderDatagramPathSettings& settings);

  SenderPathChoice& choice() { return choice_; }
  const SenderPathChoice& choice() const { return choice_; }
  const SenderDatagramPathSettings& settings() const { return settings_; }

  // Sends one signed frame message as a datagram: `frame` is what it
  // carries, `counter` its counter and `token_number` its token's number.
  // A datagram the system cannot take now is lost like one on the path.
  void send(const SignedFrame& message, const EncodedFrame& frame, std::uint64_t counter,
            std::uint64_t token_number);
  // Reads what waits, at most max_reads datagrams, each with its arrival.
  void read(const DatagramHandler& handler);
  // The newest frame sent as a datagram, when the token now held is newer
  // than the one it carried and it left at most resend_within before `now`.
  std::optional<EncodedFrame> resend_due(std::uint64_t token_number, Steady::time_point now) const;
  // The newest frame sent as a datagram.
  const std::optional<EncodedFrame>& last_frame() const { return last_frame_; }

  void close();

 private:
  SenderDatagramPath(boost::asio::ip::udp::socket socket,
                     const SenderDatagramPathSettings& settings);

  SenderDatagramPathSettings settings_;
  boost::asio::ip::udp::socket socket_;
  SenderPathChoice choice_;
  // One byte over the longest message that comes as a datagram (an answer, a
  // keyed relayed telemetry): a longer datagram arrives cut and fails.
  std::array<std::uint8_t, std::max(kAnswerSize, kRelayedKeyedSize) + 1> in_{};
  // The newest frame sent as a datagram, the number of the token it carried
  // and when it left.
  std::optional<EncodedFrame> last_frame_;
  std::uint64_t last_token_ = 0;
  Steady::time_point last_sent_{};
};

}  // namespace vq
