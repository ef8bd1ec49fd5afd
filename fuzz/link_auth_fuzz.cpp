// Any byte string given to every parser of the authenticated link: no crash,
// nothing passes unless it is exactly what the holder of the key produced, and
// a well-formed message signed with the key passes exactly once.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "protocol/frame_age_guard.h"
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

  // Random bytes almost never carry a valid tag; a signed copy of the first 24
  // bytes takes arbitrary frames and counters through the accepting path.
  if (input.size() < vq::kSignedOffsetTag + 2) return;
  vq::EncodedFrame frame{};
  std::copy_n(input.begin(), frame.size(), frame.begin());
  std::uint64_t counter = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    counter |= std::uint64_t{input[vq::kSignedOffsetCounter + i]} << (8 * i);
  }
  const vq::SignedFrame message = vq::sign_frame(session_key(), frame, counter);
  // A message of the right size passes exactly when it is the signed one.
  if (input.size() == vq::kSignedFrameSize) {
    const bool genuine = std::ranges::equal(input, message);
    if (holds<vq::VerifiedFrame>(result) != genuine) std::abort();
    if (!genuine && std::get<vq::FrameDrop>(result) != vq::FrameDrop::BadTag) std::abort();
  }
  vq::FrameVerifier fresh(session_key());
  vq::SignedFrame flipped = message;
  const std::size_t bit = (input[24] | (input[25] << 8)) % (vq::kSignedFrameSize * 8);
  flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  if (std::get<vq::FrameDrop>(fresh.verify(flipped)) != vq::FrameDrop::BadTag) std::abort();
  const auto accepted = fresh.verify(message);
  if (!holds<vq::VerifiedFrame>(accepted)) std::abort();
  const auto& verified = std::get<vq::VerifiedFrame>(accepted);
  if (verified.frame != frame || verified.counter != counter) std::abort();
  if (std::get<vq::FrameDrop>(fresh.verify(message)) != vq::FrameDrop::CounterNotRising) {
    std::abort();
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
  fuzz_age(input);
  return 0;
}
