// Where a keyed receiver's datagram answers may go.
//
// Anyone on the path can take a genuine datagram and deliver it first with
// someone else's address as its source. Answers, and the pushes after an
// outage, must not follow such a datagram to that address: the receiver would
// send many bytes to a victim for each one an attacker sent. So an address
// is answered freely only once it has proved that it receives the answers:
// a datagram from it carried a freshness token that went to that address
// alone, by datagram (a challenge: a token of its own, never on the stream
// nor to any other address, so a sender elsewhere cannot have signed it).
// Until then it is a candidate with a byte budget: kBudgetFactor times the
// bytes of its last datagram, on the wire (IP and UDP headers counted), less
// what was sent to it since; what a datagram's budget left unspent does not
// add to the next one's, so the bound holds in every stretch of time, not
// only on the whole.
//
// Only datagrams that passed every check (tag, counter, age bound) come
// here; one that fails the age bound, or an older one, moves nothing.
//
// Plain value owned by one session, on the receiver's thread; times are
// given by the caller.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/link_auth.h"
#include "transport/beast_headers.h"

namespace vq {

class AnswerAddresses {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;
  using Time = std::chrono::steady_clock::time_point;

  // Bytes an unproven address may be sent per byte that came from it.
  static constexpr std::size_t kBudgetFactor = 3;
  // A datagram of `payload` bytes to or from `address` on the wire: with
  // its IP (IPv4 20, IPv6 40 bytes) and UDP (8 bytes) headers.
  static std::size_t on_the_wire(const Endpoint& address, std::size_t payload);
  // Unproven addresses followed at once; a newcomer replaces the one heard
  // from least recently.
  static constexpr std::size_t kCandidates = 4;
  // Challenges remembered per candidate (the newest ones).
  static constexpr std::size_t kChallengesKept = 8;

  enum class Verdict {
    // From the answer address.
    Proven,
    // It carried a challenge sent to it alone: the answer address from now.
    Proved,
    // Not proved (yet): a candidate, credited with its bytes.
    Unproven
  };
  struct Taken {
    Verdict verdict = Verdict::Unproven;
    // Proved: the answer address before (none at the first).
    std::optional<Endpoint> previous;
    // Unproven: the address was not a candidate before this datagram.
    bool new_candidate = false;
  };

  // A datagram of `bytes` (payload) from `source` that passed every check
  // and carried the token numbered `token_number`.
  Taken took(const Endpoint& source, std::size_t bytes, std::uint64_t token_number, Time now);

  const std::optional<Endpoint>& proven() const { return proven_; }
  bool is_proven(const Endpoint& address) const { return proven_ && *proven_ == address; }

  // Whether an answer of `bytes` (payload) may go to `destination`: always
  // to the answer address; to a candidate when its budget holds it, which is
  // then charged. Never to anyone else.
  bool charge(const Endpoint& destination, std::size_t bytes);
  // A candidate's newest challenge when it is still newer than every token
  // sent elsewhere (numbered above `public_number`); none: a new one is due.
  std::optional<FreshnessToken> live_challenge(const Endpoint& candidate,
                                               std::uint64_t public_number) const;
  // `token` went to `candidate` alone.
  void challenged(const Endpoint& candidate, const FreshnessToken& token);
  // Candidates heard from at `since` or later whose budget holds an answer
  // of `bytes` (payload).
  std::vector<Endpoint> active_candidates(Time since, std::size_t bytes) const;

 private:
  struct Candidate {
    Endpoint address;
    Time last_heard{};
    std::size_t credit = 0;
    std::array<FreshnessToken, kChallengesKept> challenges{};
    std::size_t next_challenge = 0;
  };
  Candidate* find(const Endpoint& address);
  const Candidate* find(const Endpoint& address) const;

  std::optional<Endpoint> proven_;
  std::vector<Candidate> candidates_;
};

}  // namespace vq
