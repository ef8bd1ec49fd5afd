// Where the keyed receiver's datagram answers may go: only to an address that
// proved it receives them, and to any other at most three times the bytes
// that came from it.
#include "transport/receiver_answer_address.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vq {
namespace {

using namespace std::chrono_literals;
using Endpoint = AnswerAddresses::Endpoint;
using Verdict = AnswerAddresses::Verdict;

const AnswerAddresses::Time t0{std::chrono::seconds(1000)};
const Endpoint sender(boost::asio::ip::make_address("10.0.0.1"), 4000);
const Endpoint moved(boost::asio::ip::make_address("10.0.0.1"), 4001);
const Endpoint victim(boost::asio::ip::make_address("192.0.2.7"), 53);

// Answers of 48 bytes (76 on the wire over IPv4) to a 56-byte datagram's
// source (84 on the wire): three fit its budget of 252 bytes, the fourth does
// not; the next datagram brings 252 again, and what was left over does not
// add up (else one second could see more than three times its bytes).
TEST(AnswerAddresses, AnUnprovenAddressGetsAtMostThreeTimesItsBytesOnTheWire) {
  struct Case {
    const char* name;
    Endpoint source;
    std::size_t answers;
  };
  const Case cases[] = {
      {"ipv4", victim, 3},  // 3 * 76 = 228 <= 3 * 84 = 252
      {"ipv6", Endpoint(boost::asio::ip::make_address("2001:db8::7"), 53), 3},  // 288 <= 312
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerAddresses addresses;
    EXPECT_FALSE(addresses.charge(c.source, 48)) << "nothing came from it yet";
    const AnswerAddresses::Taken taken = addresses.took(c.source, 56, 9, t0);
    EXPECT_EQ(taken.verdict, Verdict::Unproven);
    EXPECT_TRUE(taken.new_candidate);
    for (int datagram = 0; datagram < 3; ++datagram) {
      if (datagram > 0) {
        EXPECT_FALSE(addresses.took(c.source, 56, 10, t0 + datagram * 1s).new_candidate);
      }
      std::size_t answers = 0;
      while (addresses.charge(c.source, 48)) ++answers;
      EXPECT_EQ(answers, c.answers);
      EXPECT_LE(answers * AnswerAddresses::on_the_wire(c.source, 48),
                AnswerAddresses::kBudgetFactor * AnswerAddresses::on_the_wire(c.source, 56));
    }
    EXPECT_FALSE(addresses.proven());
  }
}

// A token proves the address only when it was the challenge sent to that
// address alone; a token that went elsewhere (the stream's, or another
// candidate's challenge) proves nothing.
TEST(AnswerAddresses, OnlyItsOwnChallengeProvesAnAddress) {
  AnswerAddresses addresses;
  addresses.took(sender, 56, 3, t0);
  addresses.took(victim, 56, 3, t0);
  addresses.challenged(sender, FreshnessToken{4, 0x44});
  addresses.challenged(victim, FreshnessToken{5, 0x55});

  EXPECT_EQ(addresses.took(sender, 56, 3, t0 + 10ms).verdict, Verdict::Unproven) << "public";
  EXPECT_EQ(addresses.took(sender, 56, 5, t0 + 20ms).verdict, Verdict::Unproven)
      << "the other's challenge";
  const AnswerAddresses::Taken proved = addresses.took(sender, 56, 4, t0 + 30ms);
  EXPECT_EQ(proved.verdict, Verdict::Proved);
  EXPECT_FALSE(proved.previous.has_value());
  EXPECT_TRUE(addresses.is_proven(sender));
  EXPECT_EQ(addresses.took(sender, 56, 6, t0 + 40ms).verdict, Verdict::Proven);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(addresses.charge(sender, 48));

  // The sender's NAT gives it a new port: that one proves itself in turn.
  addresses.took(moved, 56, 6, t0 + 50ms);
  addresses.challenged(moved, FreshnessToken{8, 0x88});
  const AnswerAddresses::Taken again = addresses.took(moved, 56, 8, t0 + 60ms);
  EXPECT_EQ(again.verdict, Verdict::Proved);
  EXPECT_EQ(again.previous, std::optional<Endpoint>(sender));
  EXPECT_TRUE(addresses.is_proven(moved));
  EXPECT_FALSE(addresses.charge(sender, 48)) << "the old address is nothing now";
}

TEST(AnswerAddresses, AChallengeLastsUntilANewerTokenWentElsewhere) {
  AnswerAddresses addresses;
  addresses.took(sender, 56, 3, t0);
  EXPECT_FALSE(addresses.live_challenge(sender, 3).has_value()) << "none sent yet";
  addresses.challenged(sender, FreshnessToken{4, 0x44});
  EXPECT_EQ(addresses.live_challenge(sender, 3), std::optional<FreshnessToken>({4, 0x44}));
  EXPECT_FALSE(addresses.live_challenge(sender, 5).has_value()) << "token 5 went out since";
  EXPECT_FALSE(addresses.live_challenge(victim, 3).has_value()) << "not a candidate";
  addresses.challenged(victim, FreshnessToken{6, 0x66});
  EXPECT_NE(addresses.took(victim, 56, 6, t0).verdict, Verdict::Proved)
      << "a challenge to an address that is no candidate is not kept";
}

// At most kCandidates unproven addresses at once; a newcomer replaces the
// one heard from least recently. Only those heard from lately, with budget
// left, are challenged at each new token.
TEST(AnswerAddresses, CandidatesAreBoundedAndOnlyActiveOnesAreChallenged) {
  AnswerAddresses addresses;
  for (unsigned short port = 1; port <= AnswerAddresses::kCandidates + 1; ++port) {
    addresses.took(Endpoint(victim.address(), port), 56, 1, t0 + port * 10ms);
  }
  EXPECT_FALSE(addresses.charge(Endpoint(victim.address(), 1), 48)) << "the quietest left";
  for (unsigned short port = 2; port <= AnswerAddresses::kCandidates + 1; ++port) {
    EXPECT_TRUE(addresses.charge(Endpoint(victim.address(), port), 48)) << port;
  }
  EXPECT_EQ(addresses.active_candidates(t0 + 40ms, 48).size(), 2U);
  EXPECT_EQ(addresses.active_candidates(t0, 48).size(), AnswerAddresses::kCandidates);
  EXPECT_TRUE(addresses.active_candidates(t0, 300).empty()) << "no budget that large";
}

}  // namespace
}  // namespace vq
