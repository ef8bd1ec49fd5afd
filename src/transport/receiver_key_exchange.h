// The keyed receiver's handshake on an upgraded connection: HELLO out, the
// sender's PROOF in and checked, the slot asked for, then ACCEPT (or a close
// frame: 1008 for a failed proof, 1013 busy). Layout in ARCHITECTURE.md.
//
// Belongs to one connection and runs on the receiver's thread. Every pending
// operation holds `owner` (the connection that holds this object and the
// socket), so both live until `done` has run.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "protocol/link_auth.h"
#include "protocol/link_key.h"
#include "protocol/relayed_telemetry.h"
#include "transport/receiver_socket.h"

namespace vq {

class ReceiverKeyExchange {
 public:
  enum class Outcome { Accepted, Busy, Failed };
  // Asked once the proof holds: true when this connection gets the slot.
  using ClaimSlot = std::function<bool()>;
  // `error` is empty for Accepted.
  using Done = std::function<void(Outcome, const std::string& error)>;

  // Sends HELLO, reads the PROOF (at most kProofSize bytes) and answers it.
  // With Accepted, the socket's read limit is left at `session_read_limit`.
  void start(SessionSocket& socket, std::shared_ptr<void> owner, const LinkKey& key,
             std::size_t session_read_limit, ClaimSlot claim, Done done);

  // The session key's verifier, once Accepted.
  std::optional<FrameVerifier>& verifier() { return verifier_; }
  const std::optional<FrameVerifier>& verifier() const { return verifier_; }
  // The session key's signer of answers, once Accepted.
  const std::optional<AnswerSigner>& answer_signer() const { return answer_signer_; }
  // And of relayed telemetry.
  const std::optional<RelayedTelemetrySigner>& telemetry_signer() const {
    return telemetry_signer_;
  }

 private:
  void on_proof(std::shared_ptr<void> owner, const boost::system::error_code& ec);
  void finish(Outcome outcome, const std::string& error);
  // A close frame with the reason, then `finish`.
  void close_with(std::shared_ptr<void> owner, boost::beast::websocket::close_code code,
                  std::string reason, Outcome outcome, std::string error);

  SessionSocket* socket_ = nullptr;
  std::size_t session_read_limit_ = 0;
  ClaimSlot claim_;
  Done done_;
  std::optional<ReceiverHandshake> handshake_;
  boost::beast::flat_buffer message_;
  AcceptMessage accept_{};
  std::optional<FrameVerifier> verifier_;
  std::optional<AnswerSigner> answer_signer_;
  std::optional<RelayedTelemetrySigner> telemetry_signer_;
};

}  // namespace vq
