// The receiver's waiting room: which waiting connection makes room, and who
// gets the session slot.
#include "transport/receiver_slot.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vq::kWanMaxPendingHandshakes;
using vq::kWanMaxPendingPerSource;
using vq::ReceiverSlot;
using Clock = std::chrono::steady_clock;

// Stands in for a waiting connection so the tests can drive the slot without sockets. The slot
// reads the source, progress and upgrade state through the interface, and yield() and drop() only
// set a flag for the test to check. Tests keep their own shared_ptr to each one, so the flags stay
// readable after the slot has let it go.
class FakeOccupant : public vq::SlotOccupant {
 public:
  FakeOccupant(std::string source, bool past_upgrade, std::size_t progress)
      : past_upgrade_(past_upgrade), source_(std::move(source)), progress_(progress) {}
  // Ignores the time it is given: a test decides through yields_ whether the holder may be
  // replaced, so no test has to wait.
  bool may_yield(Clock::time_point) const override { return yields_; }
  void yield() override { yielded = true; }
  void drop() override { dropped = true; }
  const std::string& source() const override { return source_; }
  bool past_upgrade() const override { return past_upgrade_; }
  std::size_t progress() const override { return progress_; }

  // Public and mutable because a connection enters the room before its upgrade and passes it
  // later. The tests set this first and then call passed_upgrade().
  bool past_upgrade_;
  bool yields_ = false;
  bool yielded = false;
  bool dropped = false;

 private:
  std::string source_;
  std::size_t progress_;
};

std::shared_ptr<FakeOccupant> occupant(const std::string& source, bool past_upgrade = false,
                                       std::size_t progress = 0) {
  return std::make_shared<FakeOccupant>(source, past_upgrade, progress);
}

// Cycles through 250 IPv4 addresses. Any 250 consecutive indexes give different sources, so a room
// of 64 filled this way stays clear of the per-source cap.
std::string address(std::size_t i) {
  return "10.0.0." + std::to_string(i % 250);
}

TEST(ReceiverSlot, AFullRoomEvictsTheOldestEmptyConnectionNeverOneWaitingForItsProof) {
  ReceiverSlot slot;
  auto proving = occupant("192.0.2.1", true);
  // Progress of 100 marks a connection that has already sent something, which sets it apart from
  // the empty ones with progress 0.
  auto sent_part = occupant("192.0.2.2", false, 100);
  ASSERT_TRUE(slot.add_pending(proving));
  ASSERT_TRUE(slot.add_pending(sent_part));
  std::vector<std::shared_ptr<FakeOccupant>> empty;
  // Starts at 2 because proving and sent_part are already in, so the 62 empty ones bring the
  // number added to 64.
  for (std::size_t i = 2; i < kWanMaxPendingHandshakes; ++i) {
    empty.push_back(occupant(address(i)));
    ASSERT_TRUE(slot.add_pending(empty.back()));
  }
  // A long flood: each newcomer evicts an empty one, oldest first.
  for (std::size_t i = 0; i < 10 * kWanMaxPendingHandshakes; ++i) {
    auto newcomer = occupant(address(i + 1000));
    ASSERT_TRUE(slot.add_pending(newcomer));
    empty.push_back(newcomer);
  }
  EXPECT_FALSE(proving->dropped);
  EXPECT_FALSE(sent_part->dropped);
  EXPECT_TRUE(empty.front()->dropped);
  // 64 wait for their request; the one waiting for its proof is not counted.
  EXPECT_EQ(slot.pending(), kWanMaxPendingHandshakes + 1);
}

TEST(ReceiverSlot, ConnectionsWaitingForTheirProofLeaveTheRoomToNewcomers) {
  ReceiverSlot slot;
  std::vector<std::shared_ptr<FakeOccupant>> proving;
  // As many connections as the room takes before the upgrade, but all past it and each from its
  // own address, so the per-source cap plays no part.
  for (std::size_t i = 0; i < kWanMaxPendingHandshakes; ++i) {
    proving.push_back(occupant(address(i), true));
    ASSERT_TRUE(slot.add_pending(proving.back()));
  }
  auto newcomer = occupant("192.0.2.9");
  EXPECT_TRUE(slot.add_pending(newcomer));
  EXPECT_FALSE(newcomer->dropped);
  for (const auto& waiting : proving) EXPECT_FALSE(waiting->dropped);
}

TEST(ReceiverSlot, OneSourceWaitsForAtMostEightProofsAndItsOldestGoes) {
  ReceiverSlot slot;
  auto elsewhere = occupant("192.0.2.1", true);
  ASSERT_TRUE(slot.add_pending(elsewhere));
  std::vector<std::shared_ptr<FakeOccupant>> crowd;
  // Eleven connections from one source pass the upgrade in turn. Eight may wait for their proof,
  // so the ninth, tenth and eleventh push out indexes 0, 1 and 2, and the total ends at 8 plus the
  // one from elsewhere.
  for (std::size_t i = 0; i < kWanMaxPendingPerSource + 3; ++i) {
    crowd.push_back(occupant("198.51.100.7"));
    ASSERT_TRUE(slot.add_pending(crowd.back()));
    crowd.back()->past_upgrade_ = true;
    slot.passed_upgrade(*crowd.back());
  }
  for (std::size_t i = 0; i < crowd.size(); ++i) {
    EXPECT_EQ(crowd[i]->dropped, i < 3) << i;
  }
  EXPECT_FALSE(elsewhere->dropped);
  EXPECT_EQ(slot.pending(), kWanMaxPendingPerSource + 1);
}

TEST(ReceiverSlot, OneSourceMakesRoomFromItsOwnConnections) {
  ReceiverSlot slot;
  auto other = occupant("192.0.2.1");
  ASSERT_TRUE(slot.add_pending(other));
  std::vector<std::shared_ptr<FakeOccupant>> flood;
  // Forty connections that stay before the upgrade: the source keeps 8 and the other address keeps
  // its 1, so 9 are pending.
  for (std::size_t i = 0; i < 5 * kWanMaxPendingPerSource; ++i) {
    flood.push_back(occupant("198.51.100.7"));
    ASSERT_TRUE(slot.add_pending(flood.back()));
  }
  EXPECT_FALSE(other->dropped);
  EXPECT_EQ(slot.pending(), kWanMaxPendingPerSource + 1);
  EXPECT_FALSE(flood.back()->dropped);
}

TEST(ReceiverSlot, TheSlotGoesToTheFirstClaimAndToANewcomerOnlyWhenTheHolderMayYield) {
  ReceiverSlot slot;
  auto first = occupant("192.0.2.1");
  auto second = occupant("192.0.2.2");
  EXPECT_TRUE(slot.claim(first, Clock::now()));
  EXPECT_FALSE(slot.claim(second, Clock::now()));
  EXPECT_TRUE(slot.held_by(*first));
  first->yields_ = true;
  EXPECT_TRUE(slot.claim(second, Clock::now()));
  EXPECT_TRUE(first->yielded);
  EXPECT_TRUE(slot.held_by(*second));
  // A release by an occupant that no longer holds the slot must change nothing, or a replaced
  // connection that closes late would free its successor's slot.
  slot.release(*first);
  EXPECT_TRUE(slot.held_by(*second));
  slot.release(*second);
  EXPECT_FALSE(slot.taken());
}

// The per-address cap counts an IPv6 /64 as one address: one host is
// commonly given a whole /64, so each of its addresses alone would be
// unlimited.
TEST(ReceiverSlot, AddressGroupIsTheAddressForIpv4AndTheSlash64ForIpv6) {
  // An IPv4 address mapped into IPv6 counts as the plain IPv4 one, so one host can't be counted
  // under two names. The 2001:db8 rows differ in the host half, which is ignored, or in the fourth
  // group, which is not. Text that doesn't parse is its own group.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:fffe", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& [address, group] : cases) {
    EXPECT_EQ(vq::address_group(address), group) << address;
  }
}

TEST(ReceiverSlot, OneIpv6Slash64IsCappedAsOneAddress) {
  ReceiverSlot slot;
  std::vector<std::shared_ptr<FakeOccupant>> same_prefix;
  for (std::size_t i = 0; i < 5 * kWanMaxPendingPerSource; ++i) {
    // Hex suffixes 1 to 28 give forty different addresses that share one /64.
    same_prefix.push_back(occupant(fmt::format("2001:db8:7:7::{:x}", i + 1)));
    ASSERT_TRUE(slot.add_pending(same_prefix.back()));
  }
  EXPECT_EQ(slot.pending(), kWanMaxPendingPerSource);
  // Another /64 still gets in beside them.
  auto other = occupant("2001:db8:7:8::1");
  EXPECT_TRUE(slot.add_pending(other));
  EXPECT_FALSE(other->dropped);
  // Past the upgrade too: at most kWanMaxPendingPerSource of one /64 wait for
  // their proof.
  ReceiverSlot proving_slot;
  std::vector<std::shared_ptr<FakeOccupant>> proving;
  // 24 pass the upgrade one after another and 8 remain.
  for (std::size_t i = 0; i < 3 * kWanMaxPendingPerSource; ++i) {
    proving.push_back(occupant(fmt::format("2001:db8:9:9::{:x}", i + 1)));
    ASSERT_TRUE(proving_slot.add_pending(proving.back()));
    proving.back()->past_upgrade_ = true;
    proving_slot.passed_upgrade(*proving.back());
  }
  EXPECT_EQ(proving_slot.pending(), kWanMaxPendingPerSource);
}

// Half-open keyed handshakes from many addresses, each under its own cap:
// the room stays at kWanMaxWaitingHandshakes in all, and a newcomer from an
// address with few waiting is never the one to go.
TEST(ReceiverSlot, WaitingHandshakesAreCappedInAllAndTheLargestAddressMakesRoom) {
  ReceiverSlot slot;
  std::vector<std::shared_ptr<FakeOccupant>> flood;
  // 200 addresses with 8 connections each make 1600, none over its own cap, so only the total cap
  // can hold the count down.
  for (std::size_t source = 0; source < 200; ++source) {
    for (std::size_t i = 0; i < kWanMaxPendingPerSource; ++i) {
      flood.push_back(occupant(fmt::format("10.1.0.{}", source)));
      ASSERT_TRUE(slot.add_pending(flood.back()));
      flood.back()->past_upgrade_ = true;
      slot.passed_upgrade(*flood.back());
      ASSERT_LE(slot.pending(), vq::kWanMaxWaitingHandshakes);
    }
  }
  EXPECT_EQ(slot.pending(), vq::kWanMaxWaitingHandshakes);
  auto holder = occupant("198.51.100.1");
  ASSERT_TRUE(slot.add_pending(holder));
  // The count is unchanged, so the holder's place came from a connection already waiting.
  EXPECT_EQ(slot.pending(), vq::kWanMaxWaitingHandshakes);
  holder->past_upgrade_ = true;
  slot.passed_upgrade(*holder);
  // More of the flood, from the same addresses, while the key holder proves
  // its key.
  for (std::size_t i = 0; i < 4 * vq::kWanMaxWaitingHandshakes; ++i) {
    flood.push_back(occupant(fmt::format("10.1.0.{}", i % 200)));
    ASSERT_TRUE(slot.add_pending(flood.back()));
    flood.back()->past_upgrade_ = true;
    slot.passed_upgrade(*flood.back());
  }
  EXPECT_FALSE(holder->dropped);
  EXPECT_EQ(slot.pending(), vq::kWanMaxWaitingHandshakes);
  std::size_t dropped = 0;
  for (const auto& waiting : flood) dropped += waiting->dropped ? 1 : 0;
  // Everything added, the holder included, less what was dropped must equal the cap. This shows
  // that each connection removed from the room was also told through drop().
  EXPECT_EQ(flood.size() + 1 - dropped, vq::kWanMaxWaitingHandshakes);
}

}  // namespace
