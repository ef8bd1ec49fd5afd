// Any byte string given to every parser of the authenticated link: no crash,
// nothing passes unless it is exactly what the holder of the key produced, and
// a well-formed message signed with the key passes exactly once.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <variant>

#include "protocol/frame_age_guard.h"
#include "protocol/freshness_tokens.h"
#include "protocol/link_auth.h"

namespace {

template <typename Array>
Array filled_from(std::uint8_t first) {
  Array array{};
  for (std::size_t i = 0; i < array.size(); ++i) array[i] = static_cast<std::uint8_t>(first + i);
  return array;
}

const vq::LinkKey& link_key() {
  static const vq::LinkKey key(filled_from<vq::crypto::HmacKey>(0x00));
  return key;
}

const vq::SessionKey& session_key() {
  static const vq::SessionKey key(filled_from<vq::crypto::HmacKey>(0x80));
  return key;
}

template <typename T, typename Variant>
bool holds(const Variant& v) {
  return std::holds_alternative<T>(v);
}

bool hello_shaped(std::span<const std::uint8_t> input) {
  return input.size() == vq::kHelloSize &&
         std::equal(vq::kLinkMagic.begin(), vq::kLinkMagic.end(), input.begin()) &&
         input[vq::kLinkOffsetVersion] == vq::kLinkVersion &&
         input[vq::kLinkOffsetType] == vq::kLinkTypeHello;
}

void fuzz_handshake(std::span<const std::uint8_t> input) {
  const vq::LinkNonce receiver_nonce = filled_from<vq::LinkNonce>(0x10);
  const vq::LinkNonce sender_nonce = filled_from<vq::LinkNonce>(0x20);

  // As a PROOF, then as an ACCEPT: accepted exactly when byte for byte the
  // genuine message; anything else would be a forgery without the key.
  vq::SenderHandshake sender(link_key(), sender_nonce);
  vq::ReceiverHandshake honest(link_key(), receiver_nonce);
  const auto genuine_proof = sender.answer_hello(honest.hello());
  if (!holds<vq::ProofMessage>(genuine_proof)) std::abort();
  const auto& proof_bytes = std::get<vq::ProofMessage>(genuine_proof);
  vq::ReceiverHandshake receiver(link_key(), receiver_nonce);
  if (holds<vq::ReceiverHandshake::Established>(receiver.check_proof(input)) !=
      std::ranges::equal(input, proof_bytes)) {
    std::abort();
  }
  const auto genuine_accept = honest.check_proof(proof_bytes);
  if (!holds<vq::ReceiverHandshake::Established>(genuine_accept)) std::abort();
  const auto& accept_bytes = std::get<vq::ReceiverHandshake::Established>(genuine_accept).accept;
  if (holds<vq::SessionKey>(sender.check_accept(input)) !=
      std::ranges::equal(input, accept_bytes)) {
    std::abort();
  }

  // As a HELLO: answered exactly when well formed, and the answer completes a
  // handshake with a receiver of that nonce.
  vq::SenderHandshake answering(link_key(), sender_nonce);
  const auto proof = answering.answer_hello(input);
  if (holds<vq::ProofMessage>(proof) != hello_shaped(input)) std::abort();
  if (!holds<vq::ProofMessage>(proof)) {
    if (!holds<vq::HandshakeError>(answering.check_accept(input))) std::abort();
    return;
  }
  vq::LinkNonce nonce{};
  std::copy_n(input.begin() + vq::kLinkOffsetNonce, nonce.size(), nonce.begin());
  vq::ReceiverHandshake matching(link_key(), nonce);
  const auto established = matching.check_proof(std::get<vq::ProofMessage>(proof));
  if (!holds<vq::ReceiverHandshake::Established>(established)) std::abort();
  const auto& outcome = std::get<vq::ReceiverHandshake::Established>(established);
  const auto session = answering.check_accept(outcome.accept);
  if (!holds<vq::SessionKey>(session)) std::abort();
  if (std::get<vq::SessionKey>(session).bytes() != outcome.session_key.bytes()) std::abort();
}

void fuzz_frames(std::span<const std::uint8_t> input) {
  vq::FrameVerifier verifier(session_key());
  const auto result = verifier.verify(input);
  if (input.size() != vq::kSignedFrameSize) {
    if (!holds<vq::FrameDrop>(result) ||
        std::get<vq::FrameDrop>(result) != vq::FrameDrop::WrongSize) {
      std::abort();
    }
  }

  // Random bytes almost never carry a valid tag; a signed copy of the first 40
  // bytes takes arbitrary frames, counters and tokens through the accepting
  // path.
  if (input.size() < vq::kSignedOffsetTag + 2) return;
  vq::EncodedFrame frame{};
  std::copy_n(input.begin(), frame.size(), frame.begin());
  const auto u64_at = [&input](std::size_t offset) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) value |= std::uint64_t{input[offset + i]} << (8 * i);
    return value;
  };
  const std::uint64_t counter = u64_at(vq::kSignedOffsetCounter);
  const vq::FreshnessToken token{u64_at(vq::kSignedOffsetTokenNumber),
                                 u64_at(vq::kSignedOffsetTokenValue)};
  const vq::SignedFrame message = vq::sign_frame(session_key(), frame, counter, token);
  // A message of the right size passes exactly when it is the signed one.
  if (input.size() == vq::kSignedFrameSize) {
    const bool genuine = std::ranges::equal(input, message);
    if (holds<vq::VerifiedFrame>(result) != genuine) std::abort();
    if (!genuine && std::get<vq::FrameDrop>(result) != vq::FrameDrop::BadTag) std::abort();
  }
  vq::FrameVerifier fresh(session_key());
  vq::SignedFrame flipped = message;
  const std::size_t bit = (input[40] | (input[41] << 8)) % (vq::kSignedFrameSize * 8);
  flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  if (std::get<vq::FrameDrop>(fresh.verify(flipped)) != vq::FrameDrop::BadTag) std::abort();
  const auto accepted = fresh.verify(message);
  if (!holds<vq::VerifiedFrame>(accepted)) std::abort();
  const auto& verified = std::get<vq::VerifiedFrame>(accepted);
  if (verified.frame != frame || verified.counter != counter || verified.token != token) {
    std::abort();
  }
  if (std::get<vq::FrameDrop>(fresh.verify(message)) != vq::FrameDrop::CounterNotRising) {
    std::abort();
  }
}

// As an answer: read exactly when it is the signed copy of its first 32 bytes.
void fuzz_answers(std::span<const std::uint8_t> input) {
  const vq::AnswerReader reader(session_key());
  const std::optional<vq::Answer> read = reader.read(input);
  if (input.size() < vq::kAnswerOffsetTag) {
    if (read) std::abort();
    return;
  }
  const auto u64_at = [&input](std::size_t offset) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) value |= std::uint64_t{input[offset + i]} << (8 * i);
    return value;
  };
  vq::Answer answer;
  answer.token = {u64_at(vq::kAnswerOffsetTokenNumber), u64_at(vq::kAnswerOffsetTokenValue)};
  answer.last_counter = u64_at(vq::kAnswerOffsetLastCounter);
  answer.accepted = static_cast<std::uint32_t>(u64_at(vq::kAnswerOffsetAccepted));
  answer.age_bound_ms = static_cast<std::uint32_t>(u64_at(vq::kAnswerOffsetAccepted) >> 32);
  const vq::AnswerMessage genuine = vq::AnswerSigner(session_key()).sign(answer);
  if (read.has_value() != std::ranges::equal(input, genuine)) std::abort();
  const std::optional<vq::Answer> again = reader.read(genuine);
  if (!again || again->token != answer.token || again->last_counter != answer.last_counter ||
      again->accepted != answer.accepted || again->age_bound_ms != answer.age_bound_ms) {
    std::abort();
  }
}

// Tokens issued every 50 ms, then the input's (number, value, time) triples
// judged against a 500 ms bound: Fresh only for a token of the book within it.
void fuzz_tokens(std::span<const std::uint8_t> input) {
  vq::TokenBook book;
  const vq::MonoTime t0{std::chrono::seconds(10)};
  for (std::uint64_t i = 0; i < 200; ++i) book.issue(t0 + i * vq::kTokenPeriod, i * 7919);
  const vq::MonoTime last = t0 + 199 * vq::kTokenPeriod;
  for (std::size_t at = 0; at + 18 <= input.size(); at += 18) {
    std::uint64_t number = 0;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) number |= std::uint64_t{input[at + i]} << (8 * i);
    for (std::size_t i = 0; i < 8; ++i) value |= std::uint64_t{input[at + 8 + i]} << (8 * i);
    const auto later = std::chrono::milliseconds(input[at + 16] | (input[at + 17] << 8));
    const vq::AgeCheck check =
        vq::check_token_age(book, {number, value}, last + later, std::chrono::milliseconds(500));
    const bool issued = number >= 1 && number <= 200 && value == (number - 1) * 7919 &&
                        number > 200 - vq::TokenBook::kKept;
    const auto age = later + (200 - static_cast<std::int64_t>(number)) * vq::kTokenPeriod;
    const bool fresh = issued && age <= std::chrono::milliseconds(500);
    if ((check.verdict == vq::AgeVerdict::Fresh) != fresh) std::abort();
    if ((check.verdict == vq::AgeVerdict::NoToken) != (number == 0)) std::abort();
  }
}

// The input as (counter, arrival step) pairs of 8 and 4 bytes.
void fuzz_age(std::span<const std::uint8_t> input) {
  vq::FrameAgeGuard guard(std::chrono::milliseconds(input.empty() ? 200 : input[0]));
  std::int64_t arrival_us = 0;
  std::uint64_t stale = 0;
  for (std::size_t at = 0; at + 12 <= input.size(); at += 12) {
    std::uint64_t counter = 0;
    std::uint32_t step = 0;
    for (std::size_t i = 0; i < 8; ++i) counter |= std::uint64_t{input[at + i]} << (8 * i);
    for (std::size_t i = 0; i < 4; ++i) step |= std::uint32_t{input[at + 8 + i]} << (8 * i);
    arrival_us += step;
    const auto verdict = guard.check(counter, vq::MonoTime{std::chrono::microseconds(arrival_us)});
    if (verdict.lateness.count() < 0) std::abort();
    if (verdict.stale) ++stale;
  }
  if (guard.stale_count() != stale) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  fuzz_handshake(input);
  fuzz_frames(input);
  fuzz_answers(input);
  fuzz_tokens(input);
  fuzz_age(input);
  return 0;
}
