// Authenticated link: the session handshake and signed frame messages.
//
// Both ends hold the same 32-byte link key K. After the WebSocket handshake the
// two ends exchange three binary messages, each end proving that it holds K
// over fresh random nonces of both ends; then every frame travels as a signed
// frame message under a key derived for that session. Integrity and origin are
// protected, contents are not hidden. All MACs are HMAC-SHA-256.
//
// Handshake messages (every one starts with the same 6-byte header):
//   offset size field
//   0      4    magic "VQLK" (56 51 4c 4b)
//   4      1    version 0x01
//   5      1    type: 0x01 HELLO, 0x02 PROOF, 0x03 ACCEPT
//   HELLO  (receiver -> sender, 22 bytes)
//   6      16   receiver nonce RN
//   PROOF  (sender -> receiver, 54 bytes)
//   6      16   sender nonce SN
//   22     32   sender tag   = HMAC(K, "velquarin link v1 sender\0"   || RN || SN)
//   ACCEPT (receiver -> sender, 38 bytes)
//   6      32   receiver tag = HMAC(K, "velquarin link v1 receiver\0" || RN || SN)
// Session key KS = HMAC(K, "velquarin link v1 session\0" || RN || SN).
//
// The labels (each ending in a NUL, so none is a prefix of another) keep a tag
// made for one purpose from being valid for any other: a sender's proof is
// never an ACCEPT, a receiver's ACCEPT never a proof, and neither is a session
// key. The receiver computes nothing under K for a client until that client has
// sent a correct proof over the receiver's fresh nonce, so a client without the
// key learns nothing it can use. The sender does sign the peer's nonce, but
// only together with its own fresh nonce and under the sender label, which no
// receiver accepts in place of its own tag and no later session reuses.
//
// Signed frame message (sender -> receiver, 56 bytes, little-endian), the
// same over the WebSocket and as a UDP datagram:
//   offset size field
//   0      16   the 16-byte frame, unchanged
//   16     8    counter (u64): the sender's monotonic time in microseconds,
//               strictly rising within the session, across both paths
//   24     8    freshness token number (u64; 0: none received yet)
//   32     8    freshness token value
//   40     16   tag = first 16 bytes of HMAC(KS, bytes 0..39)
// Answer message (receiver -> sender, 48 bytes, on the path the frames take
// and at least every 50 ms):
//   0      8    token number (u64, rising from 1 within the session)
//   8      8    token value (random)
//   16     8    counter of the newest frame accepted (0: none yet)
//   24     4    frames accepted in the session (u32, wrapping)
//   28     4    the receiver's age bound in milliseconds (u32)
//   32     16   tag = first 16 bytes of HMAC(KS, bytes 0..31)
// The sizes (22, 54, 38, 56, 48) differ from one another and from a plain
// 16-byte frame, so a message of the wrong kind is always caught by its size,
// and the two MAC'ed lengths under KS differ, so an answer never passes as a
// frame or back.
//
// All classes are plain state machines without I/O or clocks of their own;
// each instance belongs to one session and one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/error.h"
#include "protocol/frame.h"
#include "protocol/link_key.h"

namespace vq {

inline constexpr std::array<std::uint8_t, 4> kLinkMagic = {0x56, 0x51, 0x4C, 0x4B};  // "VQLK"
// 0x02: frames echo the receiver's freshness tokens and answers carry them.
inline constexpr std::uint8_t kLinkVersion = 0x02;
inline constexpr std::uint8_t kLinkTypeHello = 0x01;
inline constexpr std::uint8_t kLinkTypeProof = 0x02;
inline constexpr std::uint8_t kLinkTypeAccept = 0x03;

inline constexpr std::size_t kLinkNonceSize = 16;
inline constexpr std::size_t kLinkHeaderSize = 6;
inline constexpr std::size_t kLinkOffsetVersion = 4;
inline constexpr std::size_t kLinkOffsetType = 5;
inline constexpr std::size_t kLinkOffsetNonce = 6;
inline constexpr std::size_t kLinkOffsetProofTag = 22;
inline constexpr std::size_t kLinkOffsetAcceptTag = 6;
inline constexpr std::size_t kHandshakeTagSize = crypto::kHmacSize;
inline constexpr std::size_t kHelloSize = kLinkHeaderSize + kLinkNonceSize;  // 22
inline constexpr std::size_t kProofSize =
    kLinkHeaderSize + kLinkNonceSize + kHandshakeTagSize;                        // 54
inline constexpr std::size_t kAcceptSize = kLinkHeaderSize + kHandshakeTagSize;  // 38

inline constexpr std::size_t kSignedOffsetCounter = kFrameSize;          // 16
inline constexpr std::size_t kSignedOffsetTokenNumber = kFrameSize + 8;  // 24
inline constexpr std::size_t kSignedOffsetTokenValue = kFrameSize + 16;  // 32
inline constexpr std::size_t kSignedOffsetTag = kFrameSize + 24;         // 40
inline constexpr std::size_t kFrameTagSize = 16;
inline constexpr std::size_t kSignedFrameSize = kSignedOffsetTag + kFrameTagSize;  // 56

inline constexpr std::size_t kAnswerOffsetTokenNumber = 0;
inline constexpr std::size_t kAnswerOffsetTokenValue = 8;
inline constexpr std::size_t kAnswerOffsetLastCounter = 16;
inline constexpr std::size_t kAnswerOffsetAccepted = 24;
inline constexpr std::size_t kAnswerOffsetBound = 28;
inline constexpr std::size_t kAnswerOffsetTag = 32;
inline constexpr std::size_t kAnswerSize = kAnswerOffsetTag + kFrameTagSize;  // 48

using LinkNonce = std::array<std::uint8_t, kLinkNonceSize>;
using HelloMessage = std::array<std::uint8_t, kHelloSize>;
using ProofMessage = std::array<std::uint8_t, kProofSize>;
using AcceptMessage = std::array<std::uint8_t, kAcceptSize>;
using SignedFrame = std::array<std::uint8_t, kSignedFrameSize>;
using AnswerMessage = std::array<std::uint8_t, kAnswerSize>;

// A freshness token as the receiver issued it; number 0 stands for none.
struct FreshnessToken {
  std::uint64_t number = 0;
  std::uint64_t value = 0;

  friend bool operator==(const FreshnessToken&, const FreshnessToken&) = default;
};

// The key both ends derive for one session; it signs that session's frames.
class SessionKey : public crypto::SecretKey {
 public:
  using SecretKey::SecretKey;
};

// A nonce from the system's secure random source; never reuse one.
Result<LinkNonce> random_link_nonce();

// Checked in this order: the header (size, magic, version, type), then the
// exact size of that type, then the tag. OutOfOrder: a call the state machine
// does not expect now (also every call after a failure or after success).
enum class HandshakeError {
  WrongSize,
  BadMagic,
  UnsupportedVersion,
  UnexpectedType,
  BadTag,
  OutOfOrder
};

// "WrongSize", "BadMagic", "UnsupportedVersion", "UnexpectedType", "BadTag", "OutOfOrder".
std::string_view handshake_error_name(HandshakeError error);

// The receiver's side of one session: hello() goes out first; the sender's
// PROOF is checked by check_proof, which on success yields the ACCEPT to send
// and the session key. One proof attempt per instance.
class ReceiverHandshake {
 public:
  struct Established {
    AcceptMessage accept;
    SessionKey session_key;
  };

  // `nonce` must be fresh (random_link_nonce); tests inject fixed ones.
  ReceiverHandshake(const LinkKey& key, const LinkNonce& nonce);

  const HelloMessage& hello() const { return hello_; }
  std::variant<Established, HandshakeError> check_proof(std::span<const std::uint8_t> message);

 private:
  LinkKey key_;
  LinkNonce nonce_;
  HelloMessage hello_{};
  bool used_ = false;
};

// The sender's side: answer_hello turns the receiver's HELLO into the PROOF
// to send; check_accept verifies the receiver's ACCEPT and yields the session
// key. Nothing may be signed before check_accept has succeeded.
class SenderHandshake {
 public:
  SenderHandshake(const LinkKey& key, const LinkNonce& nonce);

  std::variant<ProofMessage, HandshakeError> answer_hello(std::span<const std::uint8_t> message);
  std::variant<SessionKey, HandshakeError> check_accept(std::span<const std::uint8_t> message);

 private:
  enum class Step { AwaitHello, AwaitAccept, Finished };

  LinkKey key_;
  LinkNonce nonce_;
  LinkNonce receiver_nonce_{};
  Step step_ = Step::AwaitHello;
};

// One signed frame message; `counter` and `token` are written as given.
SignedFrame sign_frame(const SessionKey& key, const EncodedFrame& frame, std::uint64_t counter,
                       const FreshnessToken& token = {});

// The sender's signer: the counter is the monotonic time in microseconds, or
// one more than the previous counter when the clock has not moved on.
class FrameSigner {
 public:
  explicit FrameSigner(const SessionKey& key) : mac_(key.bytes()) {}

  SignedFrame sign(const EncodedFrame& frame, MonoTime now, const FreshnessToken& token = {});
  std::uint64_t last_counter() const { return last_counter_; }

 private:
  crypto::HmacSha256Keyed mac_;
  std::uint64_t last_counter_ = 0;
  bool signed_any_ = false;
};

// Why the receiver dropped a message. Checked in this order; a message with a
// wrong tag never changes the verifier's state.
enum class FrameDrop { WrongSize, BadTag, CounterNotRising };
inline constexpr std::size_t kFrameDropReasons = 3;

// "wrong size", "bad tag", "counter not rising".
std::string_view frame_drop_text(FrameDrop reason);

// Fields of a signed frame message of kSignedFrameSize bytes, read as they
// stand: nothing is checked (a caller's cheap test before the tag's).
std::uint64_t signed_frame_counter(std::span<const std::uint8_t> message);
std::uint64_t signed_frame_token_number(std::span<const std::uint8_t> message);

struct VerifiedFrame {
  EncodedFrame frame{};
  std::uint64_t counter = 0;
  FreshnessToken token;
};

// The receiver's checker of signed frame messages for one session. The tag
// comparison takes the same time whatever the tag holds.
class FrameVerifier {
 public:
  explicit FrameVerifier(const SessionKey& key) : mac_(key.bytes()) {}

  std::variant<VerifiedFrame, FrameDrop> verify(std::span<const std::uint8_t> message);

  std::uint64_t accepted() const { return accepted_; }
  // The counter of the newest accepted message; none before the first.
  std::optional<std::uint64_t> newest_counter() const {
    if (!accepted_any_) return std::nullopt;
    return last_counter_;
  }
  std::uint64_t dropped(FrameDrop reason) const {
    return dropped_[static_cast<std::size_t>(reason)];
  }

 private:
  crypto::HmacSha256Keyed mac_;
  std::uint64_t last_counter_ = 0;
  bool accepted_any_ = false;
  std::uint64_t accepted_ = 0;
  std::array<std::uint64_t, kFrameDropReasons> dropped_{};
};

struct Answer {
  FreshnessToken token;
  std::uint64_t last_counter = 0;
  std::uint32_t accepted = 0;
  std::uint32_t age_bound_ms = 0;
};

// The receiver's answers for one session.
class AnswerSigner {
 public:
  explicit AnswerSigner(const SessionKey& key) : mac_(key.bytes()) {}
  AnswerMessage sign(const Answer& answer) const;

 private:
  crypto::HmacSha256Keyed mac_;
};

// The sender's reader of answers for one session: the size, then the tag
// (constant time); none for anything else. Which answer is newest is the
// caller's business (token numbers rise).
class AnswerReader {
 public:
  explicit AnswerReader(const SessionKey& key) : mac_(key.bytes()) {}
  std::optional<Answer> read(std::span<const std::uint8_t> message) const;

 private:
  crypto::HmacSha256Keyed mac_;
};

}  // namespace vq
