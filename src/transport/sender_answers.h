// The keyed sender's side of the answers: it signs each frame under the
// session key with the newest freshness token the receiver's answers brought,
// and checks each answer (its tag, then that its token is newer than the one
// held). The receiver's age bound comes with every answer.
//
// Plain object with no socket and no clock: the caller hands it the bytes
// that arrived (on the stream or as a datagram) and the time to sign at. Used
// by the connection's owner thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "base/clock.h"
#include "protocol/frame.h"
#include "protocol/link_auth.h"

namespace vq {

// The session's key is all an instance needs: it comes from the link key
// proof (link_auth.h), once per connection.
struct SenderAnswersSettings {
  SessionKey session_key;
};

class SenderAnswers {
 public:
  explicit SenderAnswers(const SenderAnswersSettings& settings)
      : signer_(settings.session_key), reader_(settings.session_key) {}

  // The frame signed at `now` with the token held (none before the first
  // answer); every call gets a new, rising counter.
  SignedFrame sign(const EncodedFrame& frame, MonoTime now) {
    return signer_.sign(frame, now, token_);
  }
  std::uint64_t last_counter() const { return signer_.last_counter(); }

  // The answer in `message` when it is one of this session's (size and tag);
  // none for anything else.
  std::optional<Answer> read(std::span<const std::uint8_t> message) const {
    return reader_.read(message);
  }

  enum class Taken { Older, Newer, First };
  // Takes a genuine answer: only a newer token replaces the one held, and
  // brings the age bound with it. First: the first token of the session,
  // which a frame held back until now may carry.
  Taken take(const Answer& answer);

  // No answer has brought a token yet (tokens count from 1): the receiver
  // would drop any frame.
  bool awaiting_first_token() const { return token_.number == 0; }
  std::uint64_t token_number() const { return token_.number; }
  std::optional<std::chrono::milliseconds> age_bound() const { return age_bound_; }

 private:
  FrameSigner signer_;
  AnswerReader reader_;
  FreshnessToken token_;
  std::optional<std::chrono::milliseconds> age_bound_;
};

}  // namespace vq
