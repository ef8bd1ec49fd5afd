/*
 * Sends signed frames as datagrams, remembers the newest one, and hands waiting datagrams to a
 * handler. An instance comes from open, which sets up a connected, non-blocking socket or gives up
 * with a console line. send records the frame, its token number and the time, and resend_due
 * compares these with the token held now.
 */
#include "transport/sender_datagram_path.h"

#include <utility>

#include "base/console.h"
#include "transport/datagram_socket.h"

namespace vq {

namespace net = boost::asio;
using boost::system::error_code;

std::optional<SenderDatagramPath> SenderDatagramPath::open(
    net::io_context& io, const net::ip::tcp::endpoint& receiver,
    const SenderDatagramPathSettings& settings) {
  error_code ec;
  net::ip::udp::socket socket(io);
  const net::ip::udp::endpoint target(receiver.address(), receiver.port());
  socket.open(target.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec keeps the first failure for the message
  // below.
  if (!ec) socket.connect(target, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) {
    out_line("datagrams off: {}; frames stay on the stream", ec.message());
    return std::nullopt;
  }
  ask_for_arrival_times(socket);
  return SenderDatagramPath(std::move(socket), settings);
}

SenderDatagramPath::SenderDatagramPath(net::ip::udp::socket socket,
                                       const SenderDatagramPathSettings& settings)
    : settings_(settings), socket_(std::move(socket)), choice_(settings.choice) {}

void SenderDatagramPath::send(const SignedFrame& message, const EncodedFrame& frame,
                              std::uint64_t counter, std::uint64_t token_number) {
  // Recorded whatever the socket then does, so a frame the system refused can still be sent again.
  last_frame_ = frame;
  last_token_ = token_number;
  last_sent_ = Steady::now();
  error_code ignored;
  socket_.send(net::buffer(message), 0, ignored);
  choice_.datagram_sent(counter, last_sent_);
}

void SenderDatagramPath::read(const DatagramHandler& handler) {
  for (std::size_t i = 0; i < settings_.max_reads; ++i) {
    const std::optional<ReceivedDatagram> received = read_datagram(socket_, in_);
    if (!received) return;
    // The next pass overwrites in_, so a handler that needs the bytes later must copy them.
    handler(std::span<const std::uint8_t>(in_.data(), received->size), received->arrived);
  }
}

std::optional<EncodedFrame> SenderDatagramPath::resend_due(std::uint64_t token_number,
                                                           Steady::time_point now) const {
  // If the frame left with token 7 and token 8 is held 15 ms later, it is returned under the
  // default 20 ms limit; at 25 ms it is not. Sending it again records token 8, which ends the
  // resend until another token comes.
  if (!last_frame_ || token_number == last_token_) return std::nullopt;
  if (now - last_sent_ > settings_.resend_within) return std::nullopt;
  return last_frame_;
}

void SenderDatagramPath::close() {
  error_code ignored;
  socket_.close(ignored);
}

}  // namespace vq
