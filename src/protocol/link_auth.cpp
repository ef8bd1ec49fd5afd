/*
 * Builds and checks the messages of the keyed link. The receiver's hello carries its nonce, the
 * sender's proof adds its own nonce and a tag over both, and the receiver's accept returns a
 * second tag; each side then derives the same session key from the shared key and the two nonces.
 * After that, frames and answers travel with shortened HMAC tags, and the signer and verifier each
 * remember the last counter so that counters only rise. A handshake object serves a single
 * attempt, and its steps must run in order.
 */
#include "protocol/link_auth.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

namespace vq {

// Pins the wire sizes, so that a changed constant stops the build. The proof is 32 bytes longer
// than the hello: the same header and nonce, followed by a full HMAC-SHA256 tag.
static_assert(kHelloSize == 22 && kProofSize == 54 && kAcceptSize == 38 && kSignedFrameSize == 56 &&
              kAnswerSize == 48);
// Every kind of message is told apart by its size alone (a plain frame too).
static_assert(kSignedFrameSize != kFrameSize && kSignedFrameSize != kHelloSize &&
              kSignedFrameSize != kProofSize && kSignedFrameSize != kAcceptSize);
static_assert(kAnswerSize != kFrameSize && kAnswerSize != kHelloSize && kAnswerSize != kProofSize &&
              kAnswerSize != kAcceptSize && kAnswerSize != kSignedFrameSize);
// The MAC'ed parts differ in length, so no tag serves both kinds.
static_assert(kAnswerOffsetTag != kSignedOffsetTag);

namespace {

// The NUL is part of each label (sizeof includes it).
constexpr char kSenderLabel[] = "velquarin link v1 sender";
// All three labels are used with the same key and the same nonces. Their different text is what
// separates the proof tag, the accept tag and the session key, so a proof tag cannot be sent back
// as an accept tag.
constexpr char kReceiverLabel[] = "velquarin link v1 receiver";
constexpr char kSessionLabel[] = "velquarin link v1 session";

// Sizes the input buffer in nonce_tag. The receiver label is the longest of the three; a longer
// label added later must be used here instead, or the copy would run past the buffer.
constexpr std::size_t kLongestLabel = sizeof kReceiverLabel;

// HMAC(key, label || receiver nonce || sender nonce).
crypto::Hmac nonce_tag(const crypto::HmacKey& key, std::span<const char> label,
                       const LinkNonce& receiver_nonce, const LinkNonce& sender_nonce) {
  std::array<std::uint8_t, kLongestLabel + 2 * kLinkNonceSize> input{};
  std::size_t size = 0;
  for (char c : label) input[size++] = static_cast<std::uint8_t>(c);
  size =
      std::copy(receiver_nonce.begin(), receiver_nonce.end(), input.begin() + size) - input.begin();
  size = std::copy(sender_nonce.begin(), sender_nonce.end(), input.begin() + size) - input.begin();
  // Hashes only the filled part. Shorter labels leave unused zeros at the end of the buffer, which
  // must not enter the tag.
  return crypto::hmac_sha256(key, std::span(input).first(size));
}

SessionKey derive_session_key(const LinkKey& key, const LinkNonce& receiver_nonce,
                              const LinkNonce& sender_nonce) {
  // Both ends pass the receiver's nonce first, whichever side they are on; swapping the order on
  // one side would give two different session keys.
  crypto::Hmac bytes = nonce_tag(key.bytes(), kSessionLabel, receiver_nonce, sender_nonce);
  SessionKey session(bytes);
  // Clears the local copy of the key material once the session key has been built from it.
  crypto::wipe(bytes);
  return session;
}

template <std::size_t N>
void write_header(std::array<std::uint8_t, N>& message, std::uint8_t type) {
  std::copy(kLinkMagic.begin(), kLinkMagic.end(), message.begin());
  message[kLinkOffsetVersion] = kLinkVersion;
  message[kLinkOffsetType] = type;
}

// The header decides the error before the size of the expected type does, so
// that a message of another kind is reported as such.
std::optional<HandshakeError> check_header(std::span<const std::uint8_t> message, std::uint8_t type,
                                           std::size_t size) {
  // Protects the reads of magic, version and type below, which would run past the end of a shorter
  // message.
  if (message.size() < kLinkHeaderSize) return HandshakeError::WrongSize;
  if (!std::equal(kLinkMagic.begin(), kLinkMagic.end(), message.begin())) {
    return HandshakeError::BadMagic;
  }
  if (message[kLinkOffsetVersion] != kLinkVersion) return HandshakeError::UnsupportedVersion;
  if (message[kLinkOffsetType] != type) return HandshakeError::UnexpectedType;
  if (message.size() != size) return HandshakeError::WrongSize;
  return std::nullopt;
}

// Compares only as many bytes as the message carries, which lets full and shortened tags share
// this function. The caller must pass a span of the fixed tag size, no longer than an HMAC. The
// constant-time comparison keeps the duration from showing how many bytes matched.
bool tag_matches(std::span<const std::uint8_t> carried, const crypto::Hmac& expected) {
  return crypto::constant_time_equal(carried, std::span(expected).first(carried.size()));
}

// Shifting writes the low byte first whatever the host's byte order: 0x0102 becomes 02 01 followed
// by six zeros.
void put_u64_le(std::uint8_t* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void put_u32_le(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t get_u32_le(const std::uint8_t* in) {
  std::uint32_t value = 0;
  // Starts at the highest byte so that each shift makes room for the next lower one: 02 01 00 00
  // gives 0x0102.
  for (int i = 3; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

std::uint64_t get_u64_le(const std::uint8_t* in) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

SignedFrame sign_frame_with(const crypto::HmacSha256Keyed& mac, const EncodedFrame& frame,
                            std::uint64_t counter, const FreshnessToken& token) {
  SignedFrame message{};
  std::copy(frame.begin(), frame.end(), message.begin());
  put_u64_le(message.data() + kSignedOffsetCounter, counter);
  put_u64_le(message.data() + kSignedOffsetTokenNumber, token.number);
  put_u64_le(message.data() + kSignedOffsetTokenValue, token.value);
  // The tag covers the frame, the counter and both token fields, so all of them must be in place
  // before this line.
  const crypto::Hmac tag = mac.mac(std::span(message).first(kSignedOffsetTag));
  // Only the first kFrameTagSize bytes of the HMAC are sent; the verifier compares the same
  // prefix.
  std::copy_n(tag.begin(), kFrameTagSize, message.begin() + kSignedOffsetTag);
  return message;
}

}  // namespace

Result<LinkNonce> random_link_nonce() {
  LinkNonce nonce{};
  // A failing random source is passed on as an error, so the zeroed nonce above is never returned
  // as if it were random.
  if (auto status = crypto::random_bytes(nonce); !status) return fail(std::move(status).error());
  return nonce;
}

std::string_view handshake_error_name(HandshakeError error) {
  switch (error) {
    case HandshakeError::WrongSize:
      return "WrongSize";
    case HandshakeError::BadMagic:
      return "BadMagic";
    case HandshakeError::UnsupportedVersion:
      return "UnsupportedVersion";
    case HandshakeError::UnexpectedType:
      return "UnexpectedType";
    case HandshakeError::BadTag:
      return "BadTag";
    case HandshakeError::OutOfOrder:
      return "OutOfOrder";
  }
  return "Unknown";
}

// Prepares the hello once. The nonce in it is also kept, because check_proof needs the same value
// to recompute the sender's tag.
ReceiverHandshake::ReceiverHandshake(const LinkKey& key, const LinkNonce& nonce)
    : key_(key), nonce_(nonce) {
  write_header(hello_, kLinkTypeHello);
  std::copy(nonce_.begin(), nonce_.end(), hello_.begin() + kLinkOffsetNonce);
}

std::variant<ReceiverHandshake::Established, HandshakeError> ReceiverHandshake::check_proof(
    std::span<const std::uint8_t> message) {
  if (used_) return HandshakeError::OutOfOrder;
  // Set before the message is looked at, so a malformed or wrongly tagged proof also uses up this
  // handshake. Another attempt needs a new object.
  used_ = true;
  if (auto error = check_header(message, kLinkTypeProof, kProofSize)) return *error;
  LinkNonce sender_nonce{};
  std::copy_n(message.begin() + kLinkOffsetNonce, kLinkNonceSize, sender_nonce.begin());
  // Recomputed with this object's own nonce, so a proof made for a different hello does not match.
  const crypto::Hmac expected = nonce_tag(key_.bytes(), kSenderLabel, nonce_, sender_nonce);
  if (!tag_matches(message.subspan(kLinkOffsetProofTag, kHandshakeTagSize), expected)) {
    return HandshakeError::BadTag;
  }
  // Reached only after the sender has shown that it holds the key. The accept message starts as
  // zeros and is filled in below.
  Established established{{}, derive_session_key(key_, nonce_, sender_nonce)};
  write_header(established.accept, kLinkTypeAccept);
  const crypto::Hmac tag = nonce_tag(key_.bytes(), kReceiverLabel, nonce_, sender_nonce);
  std::copy(tag.begin(), tag.end(), established.accept.begin() + kLinkOffsetAcceptTag);
  return established;
}

SenderHandshake::SenderHandshake(const LinkKey& key, const LinkNonce& nonce)
    : key_(key), nonce_(nonce) {}

std::variant<ProofMessage, HandshakeError> SenderHandshake::answer_hello(
    std::span<const std::uint8_t> message) {
  if (step_ != Step::AwaitHello) return HandshakeError::OutOfOrder;
  // Marks the handshake as finished before the checks, so each early return leaves it closed. Only
  // a completed proof moves it on to AwaitAccept.
  step_ = Step::Finished;
  if (auto error = check_header(message, kLinkTypeHello, kHelloSize)) return *error;
  // Kept as a member because check_accept needs it for both the expected tag and the session key.
  // The hello carries no tag, so at this point the receiver has not yet proved anything.
  std::copy_n(message.begin() + kLinkOffsetNonce, kLinkNonceSize, receiver_nonce_.begin());
  ProofMessage proof{};
  write_header(proof, kLinkTypeProof);
  std::copy(nonce_.begin(), nonce_.end(), proof.begin() + kLinkOffsetNonce);
  const crypto::Hmac tag = nonce_tag(key_.bytes(), kSenderLabel, receiver_nonce_, nonce_);
  std::copy(tag.begin(), tag.end(), proof.begin() + kLinkOffsetProofTag);
  step_ = Step::AwaitAccept;
  return proof;
}

std::variant<SessionKey, HandshakeError> SenderHandshake::check_accept(
    std::span<const std::uint8_t> message) {
  if (step_ != Step::AwaitAccept) return HandshakeError::OutOfOrder;
  // The accept also gets one try; after an error here, further calls return OutOfOrder.
  step_ = Step::Finished;
  if (auto error = check_header(message, kLinkTypeAccept, kAcceptSize)) return *error;
  // A match shows that the receiver holds the same key and saw this sender's nonce, so an accept
  // from another handshake fails.
  const crypto::Hmac expected = nonce_tag(key_.bytes(), kReceiverLabel, receiver_nonce_, nonce_);
  if (!tag_matches(message.subspan(kLinkOffsetAcceptTag, kHandshakeTagSize), expected)) {
    return HandshakeError::BadTag;
  }
  return derive_session_key(key_, receiver_nonce_, nonce_);
}

// Sets up the keyed MAC anew for each call and takes the counter as given; FrameSigner reuses its
// MAC and picks rising counters itself.
SignedFrame sign_frame(const SessionKey& key, const EncodedFrame& frame, std::uint64_t counter,
                       const FreshnessToken& token) {
  return sign_frame_with(crypto::HmacSha256Keyed(key.bytes()), frame, counter, token);
}

SignedFrame FrameSigner::sign(const EncodedFrame& frame, MonoTime now,
                              const FreshnessToken& token) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch());
  // A time before the clock's epoch counts as 0, since a negative value would turn into a huge
  // unsigned counter.
  auto counter = static_cast<std::uint64_t>(std::max<std::int64_t>(micros.count(), 0));
  // Keeps counters strictly rising when the clock stands still or steps back: after 500, a reading
  // of 500 or 480 gives 501. The flag lets the very first frame use counter 0.
  if (signed_any_ && counter <= last_counter_) counter = last_counter_ + 1;
  signed_any_ = true;
  last_counter_ = counter;
  return sign_frame_with(mac_, frame, counter, token);
}

std::string_view frame_drop_text(FrameDrop reason) {
  switch (reason) {
    case FrameDrop::WrongSize:
      return "wrong size";
    case FrameDrop::BadTag:
      return "bad tag";
    case FrameDrop::CounterNotRising:
      return "counter not rising";
  }
  return "unknown";
}

// Reads without a length check, so the caller must first make sure that the message has the signed
// frame size, as screen_signed_datagram does. The value is only what the message claims until its
// tag has been verified.
std::uint64_t signed_frame_counter(std::span<const std::uint8_t> message) {
  return get_u64_le(message.data() + kSignedOffsetCounter);
}

std::uint64_t signed_frame_token_number(std::span<const std::uint8_t> message) {
  return get_u64_le(message.data() + kSignedOffsetTokenNumber);
}

std::variant<VerifiedFrame, FrameDrop> FrameVerifier::verify(
    std::span<const std::uint8_t> message) {
  // Counts the drop under its reason and hands the reason back. The enum value is the index into
  // dropped_, so a new reason needs a slot there.
  const auto drop = [this](FrameDrop reason) {
    ++dropped_[static_cast<std::size_t>(reason)];
    return reason;
  };
  if (message.size() != kSignedFrameSize) return drop(FrameDrop::WrongSize);
  // Checked before the counter is used. Otherwise a message with a wrong tag and a high counter
  // could raise last_counter_ and cause genuine frames to be dropped.
  const crypto::Hmac expected = mac_.mac(message.first(kSignedOffsetTag));
  if (!tag_matches(message.subspan(kSignedOffsetTag, kFrameTagSize), expected)) {
    return drop(FrameDrop::BadTag);
  }
  VerifiedFrame verified;
  verified.counter = get_u64_le(message.data() + kSignedOffsetCounter);
  verified.token.number = get_u64_le(message.data() + kSignedOffsetTokenNumber);
  verified.token.value = get_u64_le(message.data() + kSignedOffsetTokenValue);
  // Gaps are accepted but repeats and late arrivals are not: after 500, counter 502 passes, and
  // then 501 and a second 502 are dropped. The flag allows a first counter of 0.
  if (accepted_any_ && verified.counter <= last_counter_) return drop(FrameDrop::CounterNotRising);
  accepted_any_ = true;
  last_counter_ = verified.counter;
  ++accepted_;
  // Copies the frame bytes without decoding them, so the frame's own magic, version, CRC and
  // ranges have not been examined here.
  std::copy_n(message.begin(), kFrameSize, verified.frame.begin());
  return verified;
}

// Keeps no state between calls, so signing the same answer twice gives identical bytes. The fields
// are written before the tag because the tag covers them all.
AnswerMessage AnswerSigner::sign(const Answer& answer) const {
  AnswerMessage message{};
  put_u64_le(message.data() + kAnswerOffsetTokenNumber, answer.token.number);
  put_u64_le(message.data() + kAnswerOffsetTokenValue, answer.token.value);
  put_u64_le(message.data() + kAnswerOffsetLastCounter, answer.last_counter);
  put_u32_le(message.data() + kAnswerOffsetAccepted, answer.accepted);
  put_u32_le(message.data() + kAnswerOffsetBound, answer.age_bound_ms);
  const crypto::Hmac tag = mac_.mac(std::span(message).first(kAnswerOffsetTag));
  std::copy_n(tag.begin(), kFrameTagSize, message.begin() + kAnswerOffsetTag);
  return message;
}

// A wrong size and a wrong tag both return nothing, so the caller cannot tell them apart. No field
// is read until the tag has matched.
std::optional<Answer> AnswerReader::read(std::span<const std::uint8_t> message) const {
  if (message.size() != kAnswerSize) return std::nullopt;
  const crypto::Hmac expected = mac_.mac(message.first(kAnswerOffsetTag));
  if (!tag_matches(message.subspan(kAnswerOffsetTag, kFrameTagSize), expected)) {
    return std::nullopt;
  }
  Answer answer;
  // The offsets and widths must mirror AnswerSigner::sign: three 8-byte values, then two 4-byte
  // ones. Both functions have to change together.
  answer.token.number = get_u64_le(message.data() + kAnswerOffsetTokenNumber);
  answer.token.value = get_u64_le(message.data() + kAnswerOffsetTokenValue);
  answer.last_counter = get_u64_le(message.data() + kAnswerOffsetLastCounter);
  answer.accepted = get_u32_le(message.data() + kAnswerOffsetAccepted);
  answer.age_bound_ms = get_u32_le(message.data() + kAnswerOffsetBound);
  return answer;
}

}  // namespace vq
