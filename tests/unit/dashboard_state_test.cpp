// Dashboard thread state: snapshot intake, update ages, armed state, and the
// channel that carries snapshots and commands between the threads.
#include "tui/dashboard_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/channel.h"

namespace vqtest {
namespace {

using std::chrono::milliseconds;
using vq::BridgeState;
using vq::CommandFrame;
using vq::DashboardState;
using vq::MonoTime;
using vq::ReceiveStatus;

// A fixed base time one hour past the clock's epoch. The tests pass each time in as an offset from
// it, so the expected ages are exact and no sleep is needed.
const MonoTime kStart = MonoTime{} + std::chrono::hours(1);

TEST(DashboardState, StartsWithItsOwnStartingSnapshot) {
  DashboardState state = vq::new_dashboard_state(kStart);
  EXPECT_EQ(state.latest.target, "starting...");
  EXPECT_EQ(state.latest.status, "waiting for HID reports");
  EXPECT_EQ(state.latest.last_update, kStart);
  EXPECT_EQ(state.menu, vq::DashboardMenu::MenuLive);
  EXPECT_EQ(state.max_update_age, std::chrono::nanoseconds{0});
  EXPECT_FALSE(state.channel_closed);
}

// The two flags are set against each other: first raw armed true with no frame, then raw armed
// false with an armed frame. A check that read the raw flag would fail both times.
TEST(DashboardState, DisarmedFollowsTheLastFrameArmedFlagOnly) {
  BridgeState s = vq::new_bridge_state("t", kStart);
  EXPECT_TRUE(vq::is_disarmed(s)) << "no frame yet";
  s.last_raw_armed = true;
  EXPECT_TRUE(vq::is_disarmed(s)) << "raw armed plays no part";
  CommandFrame frame;
  frame.armed = true;
  s.last_frame = frame;
  s.last_raw_armed = false;
  EXPECT_FALSE(vq::is_disarmed(s));
  frame.armed = false;
  // The state holds its own copy of the frame, so the changed flag counts only once the frame is
  // assigned again.
  s.last_frame = frame;
  EXPECT_TRUE(vq::is_disarmed(s));
}

// Each call both returns the current age and raises the stored maximum, so the order of the
// readings matters: the 300 ms reading sets the maximum that the later, smaller ages must leave
// alone.
TEST(DashboardState, UpdateAgesGrowAndMaxNeverDecreases) {
  DashboardState state = vq::new_dashboard_state(kStart);
  EXPECT_EQ(vq::update_ages(state, kStart + milliseconds(40)), milliseconds(40));
  EXPECT_EQ(state.max_update_age, milliseconds(40));
  EXPECT_EQ(vq::update_ages(state, kStart + milliseconds(300)), milliseconds(300));
  EXPECT_EQ(state.max_update_age, milliseconds(300));

  // A fresh snapshot brings the age down; the maximum stays.
  state.latest.last_update = kStart + milliseconds(310);
  EXPECT_EQ(vq::update_ages(state, kStart + milliseconds(315)), milliseconds(5));
  EXPECT_EQ(state.max_update_age, milliseconds(300));

  // A time stamp ahead of the reading counts as age zero, not negative.
  state.latest.last_update = kStart + milliseconds(400);
  // 390 - 400 would be -10 ms; the result is held at zero.
  EXPECT_EQ(vq::update_ages(state, kStart + milliseconds(390)), std::chrono::nanoseconds{0});
  EXPECT_EQ(state.max_update_age, milliseconds(300));
}

TEST(DashboardState, IntakeKeepsOnlyTheLastSnapshotAndSeesTheClose) {
  auto [tx, rx] = vq::make_channel<BridgeState>();
  DashboardState state = vq::new_dashboard_state(kStart);
  for (std::uint64_t i = 1; i <= 3; ++i) {
    BridgeState s = vq::new_bridge_state("ws://h:1/", kStart);
    s.reports = i;
    ASSERT_TRUE(tx.send(s));
  }
  // One call has to empty the queue: reports 1, 2 and 3 are all waiting, and only 3 may remain in
  // the state. The sender is still open, so running out of messages must not be taken for a close.
  vq::take_snapshots(state, rx);
  EXPECT_EQ(state.latest.reports, 3u);
  EXPECT_EQ(state.latest.target, "ws://h:1/");
  EXPECT_FALSE(state.channel_closed);

  BridgeState last = vq::new_bridge_state("x", kStart);
  last.reports = 9;
  ASSERT_TRUE(tx.send(last));
  // Closing with report 9 still queued makes the next call handle both events: it takes the
  // message first and then sets channel_closed.
  tx.close();
  vq::take_snapshots(state, rx);
  EXPECT_EQ(state.latest.reports, 9u) << "a message sent before the close still arrives";
  EXPECT_TRUE(state.channel_closed);
}

TEST(DashboardChannel, FifoOrderAndEmpty) {
  auto [tx, rx] = vq::make_channel<int>();
  // The sender is still in scope here, so an empty queue reads as Empty and not as Closed.
  EXPECT_EQ(rx.try_receive().status, ReceiveStatus::Empty);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(i));
  for (int i = 0; i < 5; ++i) {
    auto r = rx.try_receive();
    ASSERT_EQ(r.status, ReceiveStatus::Value);
    EXPECT_EQ(*r.value, i);
  }
  EXPECT_EQ(rx.try_receive().status, ReceiveStatus::Empty);
}

TEST(DashboardChannel, DroppingTheSenderClosesAfterTheQueueDrains) {
  auto channel = vq::make_channel<int>();
  vq::Receiver<int> rx = std::move(channel.second);
  {
    // The move leaves this scope with the only connected sender, so its end closes the channel
    // without a call to close(). The moved-from end left in the pair does not hold it open.
    vq::Sender<int> tx = std::move(channel.first);
    ASSERT_TRUE(tx.send(7));
  }
  auto first = rx.try_receive();
  ASSERT_EQ(first.status, ReceiveStatus::Value);
  EXPECT_EQ(*first.value, 7);
  EXPECT_EQ(rx.try_receive().status, ReceiveStatus::Closed);
  // Closed is a lasting state: a receiver that polls again gets the same answer.
  EXPECT_EQ(rx.try_receive().status, ReceiveStatus::Closed);
}

TEST(DashboardChannel, SendFailsOnceTheReceiverIsGone) {
  auto channel = vq::make_channel<int>();
  vq::Sender<int> tx = std::move(channel.first);
  // This send succeeds while the receiver exists, so the failure below comes from its destruction.
  // The unread 1 does not change that.
  ASSERT_TRUE(tx.send(1));
  { vq::Receiver<int> rx = std::move(channel.second); }
  EXPECT_FALSE(tx.send(2));
}

TEST(DashboardChannel, MovedEndsKeepTheLink) {
  auto channel = vq::make_channel<int>();
  vq::Sender<int> a = std::move(channel.first);
  vq::Sender<int> b;
  // Covers move assignment onto a default-constructed sender; the other tests only move-construct.
  b = std::move(a);
  EXPECT_FALSE(a.send(1))
      << "a moved-from end is not connected";  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(b.send(2));
  auto r = channel.second.try_receive();
  ASSERT_EQ(r.status, ReceiveStatus::Value);
  EXPECT_EQ(*r.value, 2);
  EXPECT_EQ(channel.second.try_receive().status, ReceiveStatus::Empty)
      << "the moved sender is still alive";
}

TEST(DashboardChannel, TwoThreadsDeliverEverythingInOrder) {
  auto channel = vq::make_channel<int>();
  constexpr int kCount = 20000;
  // The thread's callable owns the sender, so the channel closes when the producer is done and its
  // callable is destroyed. The loop below relies on that to end.
  std::thread producer([tx = std::move(channel.first)]() mutable {
    for (int i = 0; i < kCount; ++i) tx.send(i);
  });
  int expected = 0;
  bool closed = false;
  // Bounds the polling loop, so a close that does not arrive shows up as a failed check after 20 s
  // and not as a hang.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    auto r = channel.second.try_receive();
    if (r.status == ReceiveStatus::Value) {
      ASSERT_EQ(*r.value, expected);
      ++expected;
    } else if (r.status == ReceiveStatus::Closed) {
      closed = true;
    }
  }
  producer.join();
  EXPECT_TRUE(closed);
  // The counter moves only when the value equals it, so reaching 20000 means 0 to 19999 arrived
  // once each and in order.
  EXPECT_EQ(expected, kCount);
}

}  // namespace
}  // namespace vqtest
