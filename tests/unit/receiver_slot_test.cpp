// The receiver's waiting room: which waiting connection makes room, and who
// gets the session slot.
#include "transport/receiver_slot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vq::kWanMaxPendingHandshakes;
using vq::kWanMaxPendingPerSource;
using vq::ReceiverSlot;
using Clock = std::chrono::steady_clock;

class FakeOccupant : public vq::SlotOccupant {
 public:
  FakeOccupant(std::string source, bool past_upgrade, std::size_t progress)
      : source_(std::move(source)), past_upgrade_(past_upgrade), progress_(progress) {}
  bool may_yield(Clock::time_point) const override { return yields_; }
  void yield() override { yielded = true; }
  void drop() override { dropped = true; }
  const std::string& source() const override { return source_; }
  bool past_upgrade() const override { return past_upgrade_; }
  std::size_t progress() const override { return progress_; }

  bool yields_ = false;
  bool yielded = false;
  bool dropped = false;

 private:
  std::string source_;
  bool past_upgrade_;
  std::size_t progress_;
};

std::shared_ptr<FakeOccupant> occupant(const std::string& source, bool past_upgrade = false,
                                       std::size_t progress = 0) {
  return std::make_shared<FakeOccupant>(source, past_upgrade, progress);
}

std::string address(std::size_t i) {
  return "10.0.0." + std::to_string(i % 250);
}

TEST(ReceiverSlot, AFullRoomEvictsTheOldestEmptyConnectionNeverOneWaitingForItsProof) {
  ReceiverSlot slot;
  auto proving = occupant("192.0.2.1", true);
  auto sent_part = occupant("192.0.2.2", false, 100);
  ASSERT_TRUE(slot.add_pending(proving));
  ASSERT_TRUE(slot.add_pending(sent_part));
  std::vector<std::shared_ptr<FakeOccupant>> empty;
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
  EXPECT_EQ(slot.pending(), kWanMaxPendingHandshakes);
}

TEST(ReceiverSlot, ARoomFullOfProvingConnectionsTurnsTheNewcomerAway) {
  ReceiverSlot slot;
  std::vector<std::shared_ptr<FakeOccupant>> proving;
  for (std::size_t i = 0; i < kWanMaxPendingHandshakes; ++i) {
    proving.push_back(occupant(address(i), true));
    ASSERT_TRUE(slot.add_pending(proving.back()));
  }
  auto newcomer = occupant("192.0.2.9");
  EXPECT_FALSE(slot.add_pending(newcomer));
  EXPECT_TRUE(newcomer->dropped);
  for (const auto& waiting : proving) EXPECT_FALSE(waiting->dropped);
}

TEST(ReceiverSlot, OneSourceMakesRoomFromItsOwnConnections) {
  ReceiverSlot slot;
  auto other = occupant("192.0.2.1");
  ASSERT_TRUE(slot.add_pending(other));
  std::vector<std::shared_ptr<FakeOccupant>> flood;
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
  slot.release(*first);
  EXPECT_TRUE(slot.held_by(*second));
  slot.release(*second);
  EXPECT_FALSE(slot.taken());
}

}  // namespace
