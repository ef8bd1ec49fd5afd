/*
 * Drives the link's key handshake and the signed messages that follow it, mostly with fixed keys
 * and nonces so that results repeat. The receiver opens with HELLO, the sender answers with PROOF,
 * and the receiver checks it, which yields a session key and an ACCEPT; checking the ACCEPT gives
 * the sender the same key. That key then signs frames and answers. Both handshake objects hold
 * state and take their steps once and in order, and a frame verifier remembers the last accepted
 * counter and counts its drops.
 */
#include "protocol/link_auth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace {

using vq::FrameDrop;
using vq::HandshakeError;
using vq::LinkKey;
using vq::LinkNonce;
using vq::ReceiverHandshake;
using vq::SenderHandshake;
using vq::SessionKey;
using Bytes = std::vector<std::uint8_t>;

// The separator goes in before each byte except the first, when the text is still empty, so the
// output has no space at either end.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : bytes) {
    if (!text.empty()) text.push_back(' ');
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

// Copies a fixed-size message into a vector, so that a test can also shorten, lengthen or replace
// it.
template <typename Array>
Bytes bytes(const Array& array) {
  return Bytes(array.begin(), array.end());
}

// Fills the key with first, first + 1 and so on, wrapping after 0xFF. Two keys with different
// starts therefore differ in every byte.
LinkKey key_from(std::uint8_t first) {
  vq::crypto::HmacKey bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return LinkKey(bytes);
}

// The same pattern for nonces: nonce_from(0x10) is the sixteen bytes 10 to 1f, which makes them
// easy to find in the expected messages below.
LinkNonce nonce_from(std::uint8_t first) {
  LinkNonce nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(first + i);
  return nonce;
}

// The worked example frame of the frame format.
const vq::EncodedFrame kFrame = {0xa5, 0x01, 0x05, 0x00, 0x01, 0x00, 0xf4, 0x01,
                                 0x18, 0xfc, 0x00, 0x00, 0x00, 0x00, 0xa2, 0x98};

// Runs one handshake with the messages passed through `tamper` (which may
// change a message in transit); returns what each side ended with.
struct HandshakeRun {
  // At most one of the two errors is set, because the run stops at the first refusal. A sender
  // session means that all three messages passed. A receiver session can stand beside a sender
  // error, when the ACCEPT was refused.
  std::optional<SessionKey> sender_session;
  std::optional<SessionKey> receiver_session;
  std::optional<HandshakeError> sender_error;
  std::optional<HandshakeError> receiver_error;
};

// Tells the tamper function which message it holds. Googletest has a class of the same name, so
// that one is written out as ::testing::Message below.
enum class Message { Hello, Proof, Accept };

// Takes the sender's key and nonce before the receiver's, although the receiver speaks first. Both
// sides are built anew for each run, because a handshake object cannot be used twice.
HandshakeRun run_handshake(const LinkKey& sender_key, const LinkKey& receiver_key,
                           const LinkNonce& sender_nonce, const LinkNonce& receiver_nonce,
                           const std::function<void(Message, Bytes&)>& tamper = {}) {
  HandshakeRun run;
  ReceiverHandshake receiver(receiver_key, receiver_nonce);
  SenderHandshake sender(sender_key, sender_nonce);
  Bytes hello = bytes(receiver.hello());
  // An empty std::function tests as false, so the default argument leaves the messages untouched.
  if (tamper) tamper(Message::Hello, hello);
  auto proof = sender.answer_hello(hello);
  // Each step returns either its result or an error. The error is looked for first, since std::get
  // on the wrong alternative would throw.
  if (auto* error = std::get_if<HandshakeError>(&proof)) {
    run.sender_error = *error;
    return run;
  }
  Bytes proof_bytes = bytes(std::get<vq::ProofMessage>(proof));
  if (tamper) tamper(Message::Proof, proof_bytes);
  auto established = receiver.check_proof(proof_bytes);
  if (auto* error = std::get_if<HandshakeError>(&established)) {
    run.receiver_error = *error;
    return run;
  }
  auto& outcome = std::get<ReceiverHandshake::Established>(established);
  // Recorded before the ACCEPT is passed on: the receiver has its key at this point and does not
  // learn whether the sender took the message.
  run.receiver_session = outcome.session_key;
  Bytes accept = bytes(outcome.accept);
  if (tamper) tamper(Message::Accept, accept);
  auto session = sender.check_accept(accept);
  if (auto* error = std::get_if<HandshakeError>(&session)) {
    run.sender_error = *error;
    return run;
  }
  run.sender_session = std::get<SessionKey>(session);
  return run;
}

// Pins the exact bytes. The other tests use the same code on both sides, so a change of layout,
// tag input or key derivation made to both would still pass there and show up just here.
TEST(LinkWireFormat, MatchesIndependentlyComputedMessages) {
  // Expected bytes computed with Python's hmac and hashlib modules.
  const LinkKey key = key_from(0x00);
  ReceiverHandshake receiver(key, nonce_from(0x10));
  SenderHandshake sender(key, nonce_from(0x20));
  // Four magic bytes, the version 02 and the type 01 form a six-byte header; the receiver's nonce
  // brings HELLO to 22 bytes. It carries no tag.
  EXPECT_EQ(hex(receiver.hello()),
            "56 51 4c 4b 02 01 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f");
  auto proof = sender.answer_hello(receiver.hello());
  ASSERT_TRUE(std::holds_alternative<vq::ProofMessage>(proof));
  // After the header come the sender's nonce and a 32-byte tag: 6 + 16 + 32 = 54 bytes.
  EXPECT_EQ(hex(std::get<vq::ProofMessage>(proof)),
            "56 51 4c 4b 02 02 20 21 22 23 24 25 26 27 28 29 2a 2b 2c 2d 2e 2f b4 37 b1 e6 03 de "
            "23 6d c4 3b 9a 35 a5 26 ef 7b e1 6d 5e f6 98 b3 43 10 9e 2a 51 98 99 ff da 1e");
  auto established = receiver.check_proof(std::get<vq::ProofMessage>(proof));
  ASSERT_TRUE(std::holds_alternative<ReceiverHandshake::Established>(established));
  const auto& outcome = std::get<ReceiverHandshake::Established>(established);
  // ACCEPT has no nonce, just the header and a 32-byte tag, 38 bytes in all.
  EXPECT_EQ(hex(outcome.accept),
            "56 51 4c 4b 02 03 c3 10 60 14 13 2c 5d 2c db 1a dd 78 e0 43 22 43 54 34 c0 bf 61 0d "
            "4b fd 0b c5 9c 70 68 ed cc d6");
  EXPECT_EQ(hex(outcome.session_key.bytes()),
            "b9 55 1e ce f7 35 c7 c0 d4 57 f3 43 1c 44 93 95 66 16 03 a9 c8 3b 48 60 6c 9b 83 87 "
            "08 b0 18 5f");
  const vq::FreshnessToken token{7, 0x1122334455667788};
  // The frame's sixteen bytes come first and unchanged, then the counter, the two halves of the
  // token and a 16-byte tag: 16 + 8 + 16 + 16 = 56. Numbers go out low byte first, so the counter
  // 0x0102030405060708 starts with 08.
  EXPECT_EQ(hex(vq::sign_frame(outcome.session_key, kFrame, 0x0102030405060708, token)),
            "a5 01 05 00 01 00 f4 01 18 fc 00 00 00 00 a2 98 08 07 06 05 04 03 02 01 07 00 00 00 "
            "00 00 00 00 88 77 66 55 44 33 22 11 b7 14 fa a4 ef c7 dc f0 e5 69 9b 30 4f c9 05 28");
  const vq::AnswerSigner answers(outcome.session_key);
  // Here the token comes before the counter, the other way round than in a signed frame. The count
  // 42 and the bound 500 take four bytes each, as 2a 00 00 00 and f4 01 00 00, and a 16-byte tag
  // ends the 48 bytes.
  EXPECT_EQ(hex(answers.sign({token, 0x0102030405060708, 42, 500})),
            "07 00 00 00 00 00 00 00 88 77 66 55 44 33 22 11 08 07 06 05 04 03 02 01 2a 00 00 00 "
            "f4 01 00 00 d0 6c ad 48 e8 ac e6 71 a1 76 63 40 09 eb 3b a1");
}

TEST(LinkHandshake, BothSidesProveTheKeyAndDeriveOneSessionKey) {
  auto key_bytes = vq::random_link_key();
  auto sender_nonce = vq::random_link_nonce();
  auto receiver_nonce = vq::random_link_nonce();
  // The random functions return optionals, so they are checked before being dereferenced below.
  ASSERT_TRUE(key_bytes && sender_nonce && receiver_nonce);
  // Two separate draws of sixteen random bytes coincide with a chance of about 1 in 2^128, so
  // equal values point to a broken generator.
  ASSERT_NE(*sender_nonce, *receiver_nonce);
  const HandshakeRun run = run_handshake(*key_bytes, *key_bytes, *sender_nonce, *receiver_nonce);
  ASSERT_TRUE(run.sender_session.has_value());
  ASSERT_TRUE(run.receiver_session.has_value());
  EXPECT_EQ(run.sender_session->bytes(), run.receiver_session->bytes());
  // The long-term key must not itself become the session key, or each session would sign with the
  // same one.
  EXPECT_NE(run.sender_session->bytes(), key_bytes->bytes());

  // The session key signs what the other side verifies.
  vq::FrameVerifier verifier(*run.receiver_session);
  // Signs with the sender's copy and verifies with the receiver's, so it passes only if both keys
  // and both uses of them agree.
  auto verified = verifier.verify(vq::sign_frame(*run.sender_session, kFrame, 1));
  ASSERT_TRUE(std::holds_alternative<vq::VerifiedFrame>(verified));
  EXPECT_EQ(std::get<vq::VerifiedFrame>(verified).frame, kFrame);
}

// An answer read back carries what was signed; any flipped bit, a wrong
// size, another session's key or a signed frame in its place is refused.
TEST(LinkAnswer, OnlyGenuineAnswersOfTheSessionAreRead) {
  // A session key can be built straight from bytes, which lets the tests of signed messages skip
  // the handshake.
  const SessionKey session(key_from(0x30).bytes());
  const SessionKey other(key_from(0x31).bytes());
  const vq::Answer sent{{9, 0xfeedface}, 123456, 17, 500};
  const vq::AnswerMessage message = vq::AnswerSigner(session).sign(sent);
  const vq::AnswerReader reader(session);
  const auto read = reader.read(message);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->token, sent.token);
  EXPECT_EQ(read->last_counter, 123456u);
  EXPECT_EQ(read->accepted, 17u);
  EXPECT_EQ(read->age_bound_ms, 500u);
  for (std::size_t bit = 0; bit < message.size() * 8; ++bit) {
    // Starts from the intact message each time, so exactly one bit differs. The loop covers the
    // tag as well as the fields.
    vq::AnswerMessage flipped = message;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(reader.read(flipped).has_value()) << "bit " << bit;
  }
  // The message is intact here and the key alone is wrong.
  EXPECT_FALSE(vq::AnswerReader(other).read(message).has_value());
  EXPECT_FALSE(reader.read(std::span(message).first(vq::kAnswerSize - 1)).has_value());
  // Signed with the right key, but a frame is 56 bytes long and an answer 48, so it cannot be
  // taken for one.
  EXPECT_FALSE(reader.read(vq::sign_frame(session, kFrame, 1)).has_value());
}

// Changes one nonce at a time with the link key held fixed. Each side thus makes the session key
// new by its own nonce, even if the other side repeats an old one.
TEST(LinkHandshake, EachSessionHasItsOwnKey) {
  const LinkKey key = key_from(1);
  const HandshakeRun first = run_handshake(key, key, nonce_from(0x20), nonce_from(0x10));
  const HandshakeRun other_sender = run_handshake(key, key, nonce_from(0x21), nonce_from(0x10));
  const HandshakeRun other_receiver = run_handshake(key, key, nonce_from(0x20), nonce_from(0x11));
  ASSERT_TRUE(first.sender_session && other_sender.sender_session && other_receiver.sender_session);
  EXPECT_NE(first.sender_session->bytes(), other_sender.sender_session->bytes());
  EXPECT_NE(first.sender_session->bytes(), other_receiver.sender_session->bytes());
}

// The run ends at the proof, so no ACCEPT is made. The sender is left without a session and also
// without an error, which is why its error is not checked.
TEST(LinkHandshake, ReceiverRefusesASenderWithAnotherKey) {
  const HandshakeRun run =
      run_handshake(key_from(0x40), key_from(0x00), nonce_from(0x20), nonce_from(0x10));
  EXPECT_EQ(run.receiver_error, HandshakeError::BadTag);
  EXPECT_FALSE(run.receiver_session.has_value());
  EXPECT_FALSE(run.sender_session.has_value());
}

TEST(LinkHandshake, SenderRefusesAReceiverWithAnotherKey) {
  // The impostor holds key B and completes a genuine handshake with a sender
  // of key B that used the same nonce; its ACCEPT still fails for key A.
  const LinkKey key_a = key_from(0x00);
  const LinkKey key_b = key_from(0x40);
  const LinkNonce sender_nonce = nonce_from(0x20);
  ReceiverHandshake impostor(key_b, nonce_from(0x10));
  SenderHandshake accomplice(key_b, sender_nonce);
  // Asking for the HELLO does not use up the handshake, so the same object can hand it out again
  // to the real sender below.
  auto accomplice_proof = accomplice.answer_hello(impostor.hello());
  auto accepted = impostor.check_proof(std::get<vq::ProofMessage>(accomplice_proof));
  ASSERT_TRUE(std::holds_alternative<ReceiverHandshake::Established>(accepted));

  // Uses the accomplice's nonce again, so the link key is the one thing in which this exchange
  // differs from the one the ACCEPT was made for.
  SenderHandshake sender(key_a, sender_nonce);
  // The sender answers even the impostor, because nothing in a HELLO proves a key. It can tell the
  // difference only at the ACCEPT.
  ASSERT_TRUE(std::holds_alternative<vq::ProofMessage>(sender.answer_hello(impostor.hello())));
  auto session = sender.check_accept(std::get<ReceiverHandshake::Established>(accepted).accept);
  ASSERT_TRUE(std::holds_alternative<HandshakeError>(session));
  EXPECT_EQ(std::get<HandshakeError>(session), HandshakeError::BadTag);
}

// Both tags are made with the same key and over the same two nonces, so the direction has to be
// part of what sets them apart. Otherwise a peer without the key could send back what it had just
// received.
TEST(LinkHandshake, TagOfOneDirectionIsNeverValidInTheOther) {
  const LinkKey key = key_from(0x00);
  const LinkNonce receiver_nonce = nonce_from(0x10);
  const LinkNonce sender_nonce = nonce_from(0x20);

  // A receiver that echoes the sender's own proof tag as its ACCEPT.
  SenderHandshake sender(key, sender_nonce);
  ReceiverHandshake honest(key, receiver_nonce);
  const auto proof = std::get<vq::ProofMessage>(sender.answer_hello(honest.hello()));
  vq::AcceptMessage reflected{};
  // The header is copied and given the ACCEPT type so that the message gets past the header
  // checks. Then the tag moves from its place after the nonce to its place right after the header,
  // and the refusal can come from the tag alone.
  std::copy_n(proof.begin(), vq::kLinkHeaderSize, reflected.begin());
  reflected[vq::kLinkOffsetType] = vq::kLinkTypeAccept;
  std::copy_n(proof.begin() + vq::kLinkOffsetProofTag, vq::kHandshakeTagSize,
              reflected.begin() + vq::kLinkOffsetAcceptTag);
  auto session = sender.check_accept(reflected);
  ASSERT_TRUE(std::holds_alternative<HandshakeError>(session));
  EXPECT_EQ(std::get<HandshakeError>(session), HandshakeError::BadTag);

  // A client that offers a receiver's ACCEPT tag (for the same nonces) as its proof.
  auto established = honest.check_proof(proof);
  ASSERT_TRUE(std::holds_alternative<ReceiverHandshake::Established>(established));
  const auto& accept = std::get<ReceiverHandshake::Established>(established).accept;
  // Keeps the real header and sender nonce and swaps the tag alone.
  vq::ProofMessage forged = proof;
  std::copy_n(accept.begin() + vq::kLinkOffsetAcceptTag, vq::kHandshakeTagSize,
              forged.begin() + vq::kLinkOffsetProofTag);
  // The honest receiver has spent its one attempt and would answer OutOfOrder. A new one with the
  // same nonce lets the check get as far as the tag.
  ReceiverHandshake same_nonce(key, receiver_nonce);
  auto refused = same_nonce.check_proof(forged);
  ASSERT_TRUE(std::holds_alternative<HandshakeError>(refused));
  EXPECT_EQ(std::get<HandshakeError>(refused), HandshakeError::BadTag);
}

TEST(LinkHandshake, MessagesOfAnEarlierSessionAreRefused) {
  const LinkKey key = key_from(0x00);
  // Captured from a session with receiver nonce 0x10...
  SenderHandshake old_sender(key, nonce_from(0x20));
  ReceiverHandshake old_receiver(key, nonce_from(0x10));
  const auto old_proof = std::get<vq::ProofMessage>(old_sender.answer_hello(old_receiver.hello()));
  const auto old_accept =
      std::get<ReceiverHandshake::Established>(old_receiver.check_proof(old_proof)).accept;

  // ... replayed to a receiver with a fresh nonce,
  ReceiverHandshake receiver(key, nonce_from(0x11));
  auto refused = receiver.check_proof(old_proof);
  ASSERT_TRUE(std::holds_alternative<HandshakeError>(refused));
  EXPECT_EQ(std::get<HandshakeError>(refused), HandshakeError::BadTag);

  // ... and to a sender with a fresh nonce answering the old HELLO.
  SenderHandshake sender(key, nonce_from(0x21));
  // The old receiver still gives out its HELLO after its handshake is over. The sender accepts it,
  // as a repeated nonce cannot be recognised at this step.
  ASSERT_TRUE(std::holds_alternative<vq::ProofMessage>(sender.answer_hello(old_receiver.hello())));
  // The sender's own new nonce, 0x21 against 0x20, is what makes the old ACCEPT useless here.
  auto session = sender.check_accept(old_accept);
  ASSERT_TRUE(std::holds_alternative<HandshakeError>(session));
  EXPECT_EQ(std::get<HandshakeError>(session), HandshakeError::BadTag);
}

// Repeats the whole handshake for each bit of each message, with the same keys and nonces, so the
// flip is the only change between runs.
TEST(LinkHandshake, EveryBitFlippedInTransitFailsTheHandshake) {
  const LinkKey key = key_from(0x00);
  const std::pair<Message, std::size_t> messages[] = {{Message::Hello, vq::kHelloSize},
                                                      {Message::Proof, vq::kProofSize},
                                                      {Message::Accept, vq::kAcceptSize}};
  int flips = 0;
  for (const auto& [target, size] : messages) {
    for (std::size_t bit = 0; bit < size * 8; ++bit) {
      const HandshakeRun run =
          run_handshake(key, key, nonce_from(0x20), nonce_from(0x10), [&](Message m, Bytes& b) {
            // Bit 43, for example, is byte 5 with mask 0x08, a bit of the message type.
            if (m == target) b[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
          });
      SCOPED_TRACE(::testing::Message()
                   << "message " << static_cast<int>(target) << " bit " << bit);
      // The sender never gets a session to sign frames with, and the receiver
      // grants one only when the change hit its own ACCEPT after sending it.
      EXPECT_FALSE(run.sender_session.has_value());
      EXPECT_EQ(run.receiver_session.has_value(), target == Message::Accept);
      // Either side may be the one to notice. A flip in the HELLO's header stops the sender, but
      // one in its nonce goes unnoticed until the receiver checks a proof made for the wrong
      // nonce.
      EXPECT_TRUE(run.sender_error.has_value() || run.receiver_error.has_value());
      ++flips;
    }
  }
  // 114 bytes make 912 flips. The count fails if a message changes its size or a loop is skipped.
  EXPECT_EQ(flips, 8 * (22 + 54 + 38));
}

struct MalformedCase {
  const char* name;
  Message carrier;  // which message is replaced
  // Gets the genuine message of the running handshake and returns what is delivered in its place,
  // so a case can alter one detail and keep the rest valid.
  std::function<Bytes(const Bytes&)> replace;
  HandshakeError expected;
};

// Googletest finds this by argument lookup and prints the name when a case fails. Without it the
// struct would be shown as raw bytes.
void PrintTo(const MalformedCase& c, std::ostream* os) {
  *os << c.name;
}

class MalformedHandshakeTest : public ::testing::TestWithParam<MalformedCase> {};

// One fault is put into one message of an otherwise valid run with matching keys, so the error
// reported belongs to that fault.
TEST_P(MalformedHandshakeTest, IsRefusedWithItsReason) {
  const LinkKey key = key_from(0x00);
  const HandshakeRun run =
      run_handshake(key, key, nonce_from(0x20), nonce_from(0x10), [](Message m, Bytes& b) {
        if (m == GetParam().carrier) b = GetParam().replace(b);
      });
  // PROOF is the only message that the receiver reads, so its faults are reported there; HELLO and
  // ACCEPT are read by the sender.
  const auto& error = GetParam().carrier == Message::Proof ? run.receiver_error : run.sender_error;
  EXPECT_EQ(error, GetParam().expected);
  EXPECT_FALSE(run.sender_session.has_value());
  // When the ACCEPT is damaged the receiver has already granted its session, so this check applies
  // to the two earlier messages only.
  if (GetParam().carrier != Message::Accept) {
    EXPECT_FALSE(run.receiver_session.has_value());
  }
}

// Needs at least one byte, which every genuine message has.
Bytes truncated(const Bytes& b) {
  return Bytes(b.begin(), b.end() - 1);
}
Bytes extended(const Bytes& b) {
  Bytes longer = b;
  longer.push_back(0);
  return longer;
}
// Captures index and value by copy, since the returned function is called long after this one has
// returned. The index must lie inside the message; the cases use 0 for the magic, 4 for the
// version and 5 for the type.
std::function<Bytes(const Bytes&)> with_byte(std::size_t index, std::uint8_t value) {
  return [=](const Bytes& b) {
    Bytes changed = b;
    changed[index] = value;
    return changed;
  };
}
// Ignores the genuine message and delivers a fixed one, whatever its length.
std::function<Bytes(const Bytes&)> constant(Bytes value) {
  return [=](const Bytes&) { return value; };
}
const Bytes kPlainFrame(kFrame.begin(), kFrame.end());
// Two bytes longer than a proof, yet the case below expects BadMagic and not WrongSize: the magic
// is looked at before the exact length.
const Bytes kSignedFrameMessage = bytes(vq::sign_frame(SessionKey(key_from(0).bytes()), kFrame, 1));

// The expected reasons also fix the order of the checks. A message too short for a header is
// WrongSize, even when its five bytes start with the right magic. A 16-byte plain frame has room
// for a header and fails on the magic. A header that is right but followed by too few or too many
// bytes is WrongSize again. The tag comes last, so BadTag needs a well-formed message.
INSTANTIATE_TEST_SUITE_P(
    Messages, MalformedHandshakeTest,
    ::testing::Values(
        MalformedCase{"empty_hello", Message::Hello, constant({}), HandshakeError::WrongSize},
        MalformedCase{
            "header_only_hello", Message::Hello,
            [](const Bytes& b) { return Bytes(b.begin(), b.begin() + vq::kLinkHeaderSize); },
            HandshakeError::WrongSize},
        MalformedCase{"short_hello", Message::Hello, truncated, HandshakeError::WrongSize},
        MalformedCase{"long_hello", Message::Hello, extended, HandshakeError::WrongSize},
        MalformedCase{"hello_bad_magic", Message::Hello, with_byte(0, 'v'),
                      HandshakeError::BadMagic},
        // Version 1 frames carried no freshness token; its peers are refused.
        MalformedCase{"hello_version_1", Message::Hello, with_byte(4, 1),
                      HandshakeError::UnsupportedVersion},
        MalformedCase{"hello_version_3", Message::Hello, with_byte(4, 3),
                      HandshakeError::UnsupportedVersion},
        MalformedCase{"hello_typed_as_proof", Message::Hello, with_byte(5, vq::kLinkTypeProof),
                      HandshakeError::UnexpectedType},
        MalformedCase{"plain_frame_instead_of_hello", Message::Hello, constant(kPlainFrame),
                      HandshakeError::BadMagic},
        MalformedCase{"five_bytes_instead_of_proof", Message::Proof,
                      constant({0x56, 0x51, 0x4c, 0x4b, 0x01}), HandshakeError::WrongSize},
        MalformedCase{"short_proof", Message::Proof, truncated, HandshakeError::WrongSize},
        MalformedCase{"long_proof", Message::Proof, extended, HandshakeError::WrongSize},
        MalformedCase{"proof_typed_as_accept", Message::Proof, with_byte(5, vq::kLinkTypeAccept),
                      HandshakeError::UnexpectedType},
        MalformedCase{"proof_version_0", Message::Proof, with_byte(4, 0),
                      HandshakeError::UnsupportedVersion},
        MalformedCase{"plain_frame_instead_of_proof", Message::Proof, constant(kPlainFrame),
                      HandshakeError::BadMagic},
        MalformedCase{"signed_frame_instead_of_proof", Message::Proof,
                      constant(kSignedFrameMessage), HandshakeError::BadMagic},
        MalformedCase{"zero_proof_tag", Message::Proof,
                      [](const Bytes& b) {
                        Bytes changed = b;
                        // Clears everything from the tag to the end and leaves header and nonce
                        // genuine, so that the tag is the only thing left to refuse.
                        std::fill(changed.begin() + vq::kLinkOffsetProofTag, changed.end(), 0);
                        return changed;
                      },
                      HandshakeError::BadTag},
        MalformedCase{"short_accept", Message::Accept, truncated, HandshakeError::WrongSize},
        MalformedCase{"long_accept", Message::Accept, extended, HandshakeError::WrongSize},
        MalformedCase{"accept_typed_as_hello", Message::Accept, with_byte(5, vq::kLinkTypeHello),
                      HandshakeError::UnexpectedType},
        MalformedCase{"zero_accept_tag", Message::Accept,
                      [](const Bytes& b) {
                        Bytes changed = b;
                        // In an ACCEPT the tag follows the header directly, so this clears all but
                        // the first six bytes.
                        std::fill(changed.begin() + vq::kLinkOffsetAcceptTag, changed.end(), 0);
                        return changed;
                      },
                      HandshakeError::BadTag}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(LinkHandshake, EachSideTakesOneAttemptInItsOrder) {
  const LinkKey key = key_from(0x00);
  ReceiverHandshake receiver(key, nonce_from(0x10));
  SenderHandshake sender(key, nonce_from(0x20));
  // ACCEPT before HELLO.
  auto early = sender.check_accept(vq::AcceptMessage{});
  EXPECT_EQ(std::get<HandshakeError>(early), HandshakeError::OutOfOrder);
  // Nothing was consumed by the refused call: the normal order still works once.
  const auto proof = std::get<vq::ProofMessage>(sender.answer_hello(receiver.hello()));
  EXPECT_EQ(std::get<HandshakeError>(sender.answer_hello(receiver.hello())),
            HandshakeError::OutOfOrder);

  // A failed proof ends the receiver's handshake: no second guess, even a right one.
  vq::ProofMessage wrong = proof;
  // Changes one bit of the tag's last byte, so header and nonce still pass and the failure is a
  // true tag failure that uses up the attempt.
  wrong.back() ^= 0x01;
  EXPECT_EQ(std::get<HandshakeError>(receiver.check_proof(wrong)), HandshakeError::BadTag);
  EXPECT_EQ(std::get<HandshakeError>(receiver.check_proof(proof)), HandshakeError::OutOfOrder);

  // And a successful one is not repeated either.
  ReceiverHandshake fresh(key, nonce_from(0x10));
  auto established = fresh.check_proof(proof);
  ASSERT_TRUE(std::holds_alternative<ReceiverHandshake::Established>(established));
  EXPECT_EQ(std::get<HandshakeError>(fresh.check_proof(proof)), HandshakeError::OutOfOrder);
  const auto accept = std::get<ReceiverHandshake::Established>(established).accept;
  // The refused second HELLO above did not disturb the sender either; it was still waiting for
  // this ACCEPT.
  EXPECT_TRUE(std::holds_alternative<SessionKey>(sender.check_accept(accept)));
  EXPECT_EQ(std::get<HandshakeError>(sender.check_accept(accept)), HandshakeError::OutOfOrder);
}

// Pins each name as text, so renaming or reordering the enumerators cannot change the reported
// names unnoticed.
TEST(LinkHandshake, ErrorNames) {
  EXPECT_EQ(vq::handshake_error_name(HandshakeError::WrongSize), "WrongSize");
  EXPECT_EQ(vq::handshake_error_name(HandshakeError::BadMagic), "BadMagic");
  EXPECT_EQ(vq::handshake_error_name(HandshakeError::UnsupportedVersion), "UnsupportedVersion");
  EXPECT_EQ(vq::handshake_error_name(HandshakeError::UnexpectedType), "UnexpectedType");
  EXPECT_EQ(vq::handshake_error_name(HandshakeError::BadTag), "BadTag");
  EXPECT_EQ(vq::handshake_error_name(HandshakeError::OutOfOrder), "OutOfOrder");
}

// ---- signed frames ----

class SignedFrameTest : public ::testing::Test {
 protected:
  // Must stay above the verifier, which is built from it: members are initialised in the order of
  // declaration. Googletest makes a new fixture for each test, so counters and drop counts start
  // afresh.
  SessionKey session_ = SessionKey(key_from(0x80).bytes());
  vq::FrameVerifier verifier_{session_};

  std::variant<vq::VerifiedFrame, FrameDrop> verify(const Bytes& message) {
    return verifier_.verify(message);
  }
  // Gives no freshness token, so sign_frame uses its default.
  Bytes signed_message(std::uint64_t counter, const vq::EncodedFrame& frame = kFrame) {
    return bytes(vq::sign_frame(session_, frame, counter));
  }
};

// An empty result means that the frame was accepted, which lets the tests compare both outcomes in
// one expression.
std::optional<FrameDrop> drop_of(const std::variant<vq::VerifiedFrame, FrameDrop>& result) {
  if (const auto* drop = std::get_if<FrameDrop>(&result)) return *drop;
  return std::nullopt;
}

TEST_F(SignedFrameTest, AcceptedFrameIsTheSignedOneByteForByte) {
  vq::EncodedFrame other = kFrame;
  // Makes the frame differ from the usual one, so that the check below shows it was taken from the
  // message.
  other[6] = 0x42;
  const Bytes message = signed_message(1234567, other);
  // The frame travels readable at the front of the message; signing adds to it and does not encode
  // it.
  EXPECT_TRUE(std::equal(other.begin(), other.end(), message.begin()));
  auto result = verify(message);
  ASSERT_TRUE(std::holds_alternative<vq::VerifiedFrame>(result));
  EXPECT_EQ(std::get<vq::VerifiedFrame>(result).frame, other);
  EXPECT_EQ(std::get<vq::VerifiedFrame>(result).counter, 1234567u);
  EXPECT_EQ(verifier_.accepted(), 1u);
}

TEST_F(SignedFrameTest, EveryBitFlipIsRejectedAndLeavesTheCounterAlone) {
  const Bytes message = signed_message(1000);
  for (std::size_t bit = 0; bit < message.size() * 8; ++bit) {
    Bytes flipped = message;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_EQ(drop_of(verify(flipped)), FrameDrop::BadTag) << "bit " << bit;
  }
  // One drop for each bit of the 56 bytes, 448 in all, none of them counted under another reason.
  EXPECT_EQ(verifier_.dropped(FrameDrop::BadTag), vq::kSignedFrameSize * 8);
  // Flips of the counter field raised it up to 2^63 + 1000; none of them moved it.
  EXPECT_FALSE(drop_of(verify(message)).has_value());
  EXPECT_EQ(verifier_.accepted(), 1u);
}

TEST_F(SignedFrameTest, ForgedHighCounterDoesNotLockOutTheSender) {
  // The highest possible counter. Had the verifier stored it before checking the tag, no later
  // frame could rise above it, and the frame with counter 5 would be dropped.
  Bytes forged = signed_message(std::numeric_limits<std::uint64_t>::max());
  forged.back() ^= 0x80;
  EXPECT_EQ(drop_of(verify(forged)), FrameDrop::BadTag);
  EXPECT_FALSE(drop_of(verify(signed_message(5))).has_value());
}

TEST_F(SignedFrameTest, ReplayInTheSameSessionIsDropped) {
  const Bytes first = signed_message(100);
  const Bytes second = signed_message(200);
  EXPECT_FALSE(drop_of(verify(first)).has_value());
  EXPECT_FALSE(drop_of(verify(second)).has_value());
  // The first frame is now below the last accepted counter of 200 and the second is equal to it.
  // Both have valid tags, so the counter alone stops them.
  EXPECT_EQ(drop_of(verify(first)), FrameDrop::CounterNotRising);
  EXPECT_EQ(drop_of(verify(second)), FrameDrop::CounterNotRising);
  EXPECT_EQ(verifier_.dropped(FrameDrop::CounterNotRising), 2u);
  EXPECT_EQ(verifier_.accepted(), 2u);
}

TEST(SignedFrame, ReplayInALaterSessionHasABadTag) {
  const LinkKey key = key_from(0x00);
  const HandshakeRun earlier = run_handshake(key, key, nonce_from(0x20), nonce_from(0x10));
  // Takes new nonces on both sides under the same link key, as a reconnect would.
  const HandshakeRun later = run_handshake(key, key, nonce_from(0x30), nonce_from(0x40));
  ASSERT_TRUE(earlier.sender_session && later.receiver_session);
  vq::FrameVerifier verifier(*later.receiver_session);
  // Even with a counter far above anything the later session has seen.
  const auto captured = vq::sign_frame(*earlier.sender_session, kFrame, 1u << 30);
  EXPECT_EQ(drop_of(verifier.verify(captured)), FrameDrop::BadTag);
  // Counter 1 still passes, so the captured frame's counter of 2^30 was not taken over. Each
  // session may start counting from a low value again.
  EXPECT_FALSE(
      drop_of(verifier.verify(vq::sign_frame(*later.sender_session, kFrame, 1))).has_value());
}

// The counters are sent in the order given, and expected holds one character for each of them.
struct CounterCase {
  const char* name;
  std::vector<std::uint64_t> counters;
  std::string expected;  // per message: '+' accepted, 'x' dropped as counter not rising
};

void PrintTo(const CounterCase& c, std::ostream* os) {
  *os << c.name;
}

class CounterOrderTest : public ::testing::TestWithParam<CounterCase> {};

TEST_P(CounterOrderTest, OnlyStrictlyRisingCountersPass) {
  SessionKey session(key_from(0x80).bytes());
  vq::FrameVerifier verifier(session);
  std::string got;
  for (std::uint64_t counter : GetParam().counters) {
    const auto drop = drop_of(verifier.verify(vq::sign_frame(session, kFrame, counter)));
    // Lets no other reason through, so an 'x' in the result cannot hide a bad tag or a wrong size.
    EXPECT_TRUE(!drop || *drop == FrameDrop::CounterNotRising);
    got.push_back(drop ? 'x' : '+');
  }
  EXPECT_EQ(got, GetParam().expected);
  // The verifier's own count has to agree with the drops seen from outside.
  EXPECT_EQ(verifier.dropped(FrameDrop::CounterNotRising),
            static_cast<std::uint64_t>(std::count(got.begin(), got.end(), 'x')));
}

constexpr std::uint64_t kMaxCounter = std::numeric_limits<std::uint64_t>::max();

// A first counter of 0 passes, so the verifier cannot treat 0 as already seen. In 10, 30, 20, 40
// the 20 is dropped although it never arrived before: there is no window for late frames. After
// the highest value nothing can rise any more, so the session accepts no further frame.
INSTANTIATE_TEST_SUITE_P(
    Sequences, CounterOrderTest,
    ::testing::Values(CounterCase{"rising", {1, 2, 50'000, 100'000}, "++++"},
                      CounterCase{"zero_first", {0, 1}, "++"},
                      CounterCase{"repeated", {10, 10, 11}, "+x+"},
                      CounterCase{"swapped_pair", {10, 30, 20, 40}, "++x+"},
                      CounterCase{"one_late_after_many", {5, 6, 7, 8, 4, 9}, "++++x+"},
                      CounterCase{"back_to_zero", {1'000'000, 0, 999'999, 1'000'001}, "+xx+"},
                      CounterCase{"top_of_range_ends_it", {kMaxCounter, 0, kMaxCounter}, "+xx"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(SignedFrameTest, WrongSizesAreDroppedAndCounted) {
  const Bytes good = signed_message(7);
  // The lengths are 0, 1, 16, 55, 57, 54 and 4096 bytes: far off, one byte to either side of the
  // right 56, and those of two other messages of the link.
  const Bytes sizes[] = {
      {},
      Bytes(1, 0xa5),
      Bytes(kFrame.begin(), kFrame.end()),  // an unsigned frame of the open link
      Bytes(good.begin(), good.end() - 1),
      [&] {
        Bytes longer = good;
        longer.push_back(0);
        return longer;
      }(),
      Bytes(vq::kProofSize, 0),
      Bytes(4096, 0xa5),
  };
  for (const Bytes& message : sizes) {
    EXPECT_EQ(drop_of(verify(message)), FrameDrop::WrongSize) << message.size() << " bytes";
  }
  EXPECT_EQ(verifier_.dropped(FrameDrop::WrongSize), std::size(sizes));
  // The length is checked before the tag, so none of these is counted twice or under the wrong
  // reason.
  EXPECT_EQ(verifier_.dropped(FrameDrop::BadTag), 0u);
  // The good frame still passes after all the drops, so they left no trace but the count.
  EXPECT_FALSE(drop_of(verify(good)).has_value());
}

// Counters 2 and 4 are accepted. The frame with counter 3 is damaged and sent twice, counter 1
// comes after 2, and three messages have just 16 bytes. The reasons get different totals (2, 1 and
// 3), so a mix-up between them would show.
TEST_F(SignedFrameTest, CountsKeepEachReasonApart) {
  Bytes bad_tag = signed_message(3);
  bad_tag[vq::kSignedOffsetTag] ^= 0x01;
  verify(signed_message(2));
  verify(bad_tag);
  verify(bad_tag);
  verify(signed_message(1));
  verify(Bytes(16, 0));
  verify(Bytes(16, 0));
  verify(Bytes(16, 0));
  verify(signed_message(4));
  EXPECT_EQ(verifier_.accepted(), 2u);
  EXPECT_EQ(verifier_.dropped(FrameDrop::BadTag), 2u);
  EXPECT_EQ(verifier_.dropped(FrameDrop::CounterNotRising), 1u);
  EXPECT_EQ(verifier_.dropped(FrameDrop::WrongSize), 3u);
  EXPECT_EQ(vq::frame_drop_text(FrameDrop::WrongSize), "wrong size");
  EXPECT_EQ(vq::frame_drop_text(FrameDrop::BadTag), "bad tag");
  EXPECT_EQ(vq::frame_drop_text(FrameDrop::CounterNotRising), "counter not rising");
}

// The counter is the time in microseconds, or the last counter plus one where the time has not
// moved past it. The repeated 5,020,000 becomes 5,020,001, the step back to 5,019,000 gives
// 5,020,002, and at 5,070,000 the clock is ahead again and is used as it is.
TEST(FrameSigner, CounterIsTheMonotonicMicrosecondAndAlwaysRises) {
  const SessionKey session(key_from(0x80).bytes());
  vq::FrameSigner signer(session);
  vq::FrameVerifier verifier(session);
  using std::chrono::microseconds;
  const vq::MonoTime start{microseconds(5'000'000)};
  const vq::MonoTime times[] = {start, start + microseconds(20'000), start + microseconds(20'000),
                                start + microseconds(19'000), start + microseconds(70'000)};
  const std::uint64_t expected[] = {5'000'000, 5'020'000, 5'020'001, 5'020'002, 5'070'000};
  for (std::size_t i = 0; i < std::size(times); ++i) {
    const auto message = signer.sign(kFrame, times[i]);
    EXPECT_EQ(signer.last_counter(), expected[i]);
    // One verifier sees all frames in order, so each must rise above the one before, even where
    // the clock stood still or went back.
    auto result = verifier.verify(message);
    ASSERT_TRUE(std::holds_alternative<vq::VerifiedFrame>(result)) << i;
    EXPECT_EQ(std::get<vq::VerifiedFrame>(result).counter, expected[i]);
  }
  // Sub-microsecond steps of the clock still give a new counter.
  const auto a = signer.sign(kFrame, start + microseconds(80'000) + std::chrono::nanoseconds(100));
  const auto b = signer.sign(kFrame, start + microseconds(80'000) + std::chrono::nanoseconds(900));
  // The frames must be verified in the order in which they were signed; the other way round, the
  // first would be dropped as not rising.
  EXPECT_TRUE(std::holds_alternative<vq::VerifiedFrame>(verifier.verify(a)));
  EXPECT_TRUE(std::holds_alternative<vq::VerifiedFrame>(verifier.verify(b)));
}

}  // namespace
