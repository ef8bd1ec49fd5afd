/*
 * Decides which UDP addresses may be answered and with how many bytes, from one proven address and
 * a short list of candidates. took credits a candidate for each datagram, or promotes it when the
 * datagram carries one of the tokens recorded by challenged; charge spends the credit before a
 * send. Promotion removes the candidate's entry, so its remaining credit and challenges go with
 * it.
 */
#include "transport/receiver_answer_address.h"

#include <algorithm>

namespace vq {

std::size_t AnswerAddresses::on_the_wire(const Endpoint& address, std::size_t payload) {
  return payload + (address.address().is_v6() ? 40 : 20) + 8;
}

AnswerAddresses::Candidate* AnswerAddresses::find(const Endpoint& address) {
  for (Candidate& candidate : candidates_) {
    if (candidate.address == address) return &candidate;
  }
  return nullptr;
}

const AnswerAddresses::Candidate* AnswerAddresses::find(const Endpoint& address) const {
  for (const Candidate& candidate : candidates_) {
    if (candidate.address == address) return &candidate;
  }
  return nullptr;
}

AnswerAddresses::Taken AnswerAddresses::took(const Endpoint& source, std::size_t bytes,
                                             std::uint64_t token_number, Time now) {
  Taken taken;
  if (is_proven(source)) {
    taken.verdict = Verdict::Proven;
    return taken;
  }
  Candidate* candidate = find(source);
  // Zero marks an empty challenge slot, so a datagram carrying token number zero must not be
  // compared with the slots, or it would match one.
  if (candidate != nullptr && token_number != 0) {
    const bool answered_challenge =
        std::any_of(candidate->challenges.begin(), candidate->challenges.end(),
                    [token_number](const FreshnessToken& t) { return t.number == token_number; });
    if (answered_challenge) {
      taken.verdict = Verdict::Proved;
      taken.previous = proven_;
      proven_ = source;
      // The pointer is turned into an index for the erase and is invalid afterwards, hence the
      // immediate return.
      candidates_.erase(candidates_.begin() + (candidate - candidates_.data()));
      return taken;
    }
  }
  if (candidate == nullptr) {
    if (candidates_.size() >= kCandidates) {
      const auto quietest = std::min_element(
          candidates_.begin(), candidates_.end(),
          [](const Candidate& a, const Candidate& b) { return a.last_heard < b.last_heard; });
      candidates_.erase(quietest);
    }
    candidates_.push_back(Candidate{source, now, 0, {}, 0});
    candidate = &candidates_.back();
    taken.new_candidate = true;
  }
  candidate->last_heard = now;
  // The credit is assigned, not added. A 100-byte payload over IPv4 is 128 bytes on the wire and
  // sets 384; charging an answer of the same size then leaves 256.
  candidate->credit = kBudgetFactor * on_the_wire(source, bytes);
  return taken;
}

bool AnswerAddresses::charge(const Endpoint& destination, std::size_t bytes) {
  if (is_proven(destination)) return true;
  Candidate* candidate = find(destination);
  const std::size_t cost = on_the_wire(destination, bytes);
  if (candidate == nullptr || candidate->credit < cost) return false;
  candidate->credit -= cost;
  return true;
}

std::optional<FreshnessToken> AnswerAddresses::live_challenge(const Endpoint& candidate,
                                                              std::uint64_t public_number) const {
  const Candidate* found = find(candidate);
  if (found == nullptr) return std::nullopt;
  // next_challenge is the slot to be written next, so the newest is one behind it. Adding 7 modulo
  // 8 avoids going below zero: index 0 gives slot 7, which is still empty for a candidate never
  // challenged.
  const FreshnessToken& newest =
      found->challenges[(found->next_challenge + kChallengesKept - 1) % kChallengesKept];
  if (newest.number == 0 || newest.number <= public_number) return std::nullopt;
  return newest;
}

void AnswerAddresses::challenged(const Endpoint& candidate, const FreshnessToken& token) {
  Candidate* found = find(candidate);
  if (found == nullptr) return;
  found->challenges[found->next_challenge] = token;
  found->next_challenge = (found->next_challenge + 1) % kChallengesKept;
}

std::vector<AnswerAddresses::Endpoint> AnswerAddresses::active_candidates(Time since,
                                                                          std::size_t bytes) const {
  std::vector<Endpoint> active;
  for (const Candidate& candidate : candidates_) {
    if (candidate.last_heard >= since &&
        candidate.credit >= on_the_wire(candidate.address, bytes)) {
      active.push_back(candidate.address);
    }
  }
  return active;
}

}  // namespace vq
