/*
 * Reads a connection's HTTP upgrade request, decides whether it may go on, and writes a plain-text
 * refusal when it may not. The checks look only at the parsed request and return a refusal value
 * or nothing; refuse turns that value into a response. Parser, buffer and response are members
 * because the asynchronous operations use them after the starting call has returned.
 */
#include "transport/receiver_upgrade.h"

#include <string_view>
#include <utility>

#include "transport/receiver_socket.h"
#include "transport/wan.h"

namespace vq {

namespace http = boost::beast::http;
using boost::system::error_code;

bool asks_for_link(const UpgradeRequest& request) {
  const auto found = request.find(http::field::sec_websocket_protocol);
  if (found == request.end()) return false;
  // A comma-separated list; ours must be one of its entries.
  std::string_view list(found->value().data(), found->value().size());
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    // Without a comma, substr takes the rest of the list. For "a, b" the first pass compares "a"
    // and the second " b" trimmed to "b".
    std::string_view entry = list.substr(0, comma);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (entry == kLinkSubprotocol) return true;
    // npos + 1 wraps to 0, which would remove nothing and repeat the last entry forever.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<UpgradeRefusal> refusal_for(const UpgradeRequest& request, bool keyed) {
  // Checked before the key, so a request with an Origin gets 403 even when it also lacks the
  // subprotocol.
  if (request.find(http::field::origin) != request.end()) {
    // Only web browsers send Origin. Refusing them keeps any web page the
    // operator happens to open from driving the machine through the
    // browser (cross-site WebSocket hijacking).
    return UpgradeRefusal{
        http::status::forbidden, "cross-origin WebSocket connections are not accepted\n",
        "handshake refused: the request carries an Origin header (403 Forbidden)"};
  }
  if (keyed && !asks_for_link(request)) {
    return UpgradeRefusal{http::status::unauthorized, std::string(kKeyRequiredText) + "\n",
                          "handshake refused: the sender holds no link key (401 Unauthorized)"};
  }
  return std::nullopt;
}

UpgradeRefusal busy_refusal() {
  return UpgradeRefusal{http::status::service_unavailable, std::string(kBusyText) + "\n",
                        kBusyText};
}

void ReceiverUpgrade::read(boost::beast::tcp_stream& stream, std::chrono::milliseconds bound,
                           ReadDone done) {
  // A parser handles one message, so each read starts with a new one.
  parser_.emplace();
  parser_->header_limit(kMaxUpgradeRequestBytes);
  // A request that declares a body fails the read.
  parser_->body_limit(0);
  stream.expires_after(bound);
  http::async_read(stream, buffer_, *parser_,
                   [done = std::move(done)](const error_code& ec, std::size_t) { done(ec); });
}

void ReceiverUpgrade::refuse(boost::beast::tcp_stream& stream, const UpgradeRefusal& refusal,
                             WriteDone done) {
  // 11 is HTTP/1.1, used when no parser holds a request to take the version from.
  refusal_.version(parser_ ? parser_->get().version() : 11);
  refusal_.result(refusal.status);
  refusal_.set(http::field::content_type, "text/plain");
  if (refusal.status == http::status::service_unavailable) {
    refusal_.set(http::field::retry_after, "1");
  }
  // The version must be set first, since it decides how the Connection field expresses this.
  // Likewise prepare_payload follows the body, whose length it writes.
  refusal_.keep_alive(false);
  refusal_.body() = refusal.body;
  refusal_.prepare_payload();
  http::async_write(stream, refusal_,
                    [done = std::move(done)](const error_code&, std::size_t) { done(); });
}

void ReceiverUpgrade::release() {
  parser_.reset();
  // Clearing the buffer would keep its memory; replacing it gives the memory back.
  buffer_ = boost::beast::flat_buffer(kMaxUpgradeRequestBytes);
}

}  // namespace vq
