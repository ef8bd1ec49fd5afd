/*
 * Runs the keyed handshake as a chain of callbacks: start sends HELLO, reads one message and hands
 * it to on_proof, which answers with ACCEPT or a close frame. Success and failure alike end in
 * finish, which reports the outcome through done_. The verifier and signers are filled only once
 * the proof holds and the slot is granted, so they are to be read after Accepted.
 */
#include "transport/receiver_key_exchange.h"

#include <fmt/format.h>

#include <span>
#include <utility>

namespace vq {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

void ReceiverKeyExchange::start(SessionSocket& socket, std::shared_ptr<void> owner,
                                const LinkKey& key, std::size_t session_read_limit, ClaimSlot claim,
                                Done done) {
  socket_ = &socket;
  session_read_limit_ = session_read_limit;
  claim_ = std::move(claim);
  done_ = std::move(done);
  Result<LinkNonce> nonce = random_link_nonce();
  if (!nonce) {
    finish(Outcome::Failed, nonce.error().text());
    return;
  }
  handshake_.emplace(key, *nonce);
  socket_->binary(true);
  // Until the peer has proved the key, a message larger than kProofSize fails the read instead of
  // being buffered; on_proof raises the limit again before ACCEPT goes out.
  socket_->read_message_max(kProofSize);
  socket_->async_write(net::buffer(handshake_->hello()), [this, owner = std::move(owner)](
                                                             const error_code& ec, std::size_t) {
    if (ec) {
      finish(Outcome::Failed, ec.message());
      return;
    }
    message_.consume(message_.size());
    socket_->async_read(message_, [this, owner](const error_code& read_ec, std::size_t) {
      on_proof(owner, read_ec);
    });
  });
}

void ReceiverKeyExchange::on_proof(std::shared_ptr<void> owner, const error_code& ec) {
  if (ec) {
    finish(Outcome::Failed, ec.message());
    return;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(message_.data().data());
  // A text message is passed on as an empty proof, so its bytes are never judged as one.
  auto checked = handshake_->check_proof(
      socket_->got_text() ? std::span<const std::uint8_t>()
                          : std::span<const std::uint8_t>(bytes, message_.size()));
  message_.consume(message_.size());
  if (const HandshakeError* error = std::get_if<HandshakeError>(&checked)) {
    close_with(
        std::move(owner), websocket::close_code::policy_error, "link key proof failed",
        Outcome::Failed,
        fmt::format("the sender did not prove the link key ({})", handshake_error_name(*error)));
    return;
  }
  auto& established = std::get<ReceiverHandshake::Established>(checked);
  // Asked only after the proof holds, so a peer without the key cannot take the slot or displace
  // its holder.
  if (!claim_()) {
    close_with(std::move(owner), websocket::close_code::try_again_later, kBusyText, Outcome::Busy,
               kBusyText);
    return;
  }
  verifier_.emplace(established.session_key);
  answer_signer_.emplace(established.session_key);
  telemetry_signer_.emplace(established.session_key);
  accept_ = established.accept;
  socket_->read_message_max(session_read_limit_);
  // accept_ is a member because net::buffer does not copy: the bytes must last until the write
  // completes. The slot is already claimed here, so a Failed from this write leaves it to be
  // released by the one who gets the outcome.
  socket_->async_write(net::buffer(accept_),
                       [this, owner = std::move(owner)](const error_code& write_ec, std::size_t) {
                         if (write_ec) {
                           finish(Outcome::Failed, write_ec.message());
                         } else {
                           finish(Outcome::Accepted, {});
                         }
                       });
}

void ReceiverKeyExchange::close_with(std::shared_ptr<void> owner, websocket::close_code code,
                                     std::string reason, Outcome outcome, std::string error) {
  websocket::close_reason close(code);
  close.reason = cut_utf8(std::move(reason), kMaxCloseReason);
  socket_->async_close(close, [this, owner = std::move(owner), outcome, error = std::move(error)](
                                  const error_code&) { finish(outcome, error); });
}

// done_ is moved out and cleared first, so a second call reports nothing, and no member is touched
// after the callback has run.
void ReceiverKeyExchange::finish(Outcome outcome, const std::string& error) {
  Done done = std::move(done_);
  done_ = nullptr;
  claim_ = nullptr;
  if (done) done(outcome, error);
}

}  // namespace vq
