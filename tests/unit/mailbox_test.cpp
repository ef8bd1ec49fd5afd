/*
 * Drives the two ends of a one-slot mailbox from outside: a value that is sent replaces an unread
 * one, and a receive reports Value, Empty or Closed. Both ends are move-only handles in these
 * tests, so closing happens by an explicit call, by destruction or by assigning over an end. The
 * last test puts the sender on its own thread, while the others use one thread so that each status
 * is exact.
 */
#include "base/mailbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using vq::ReceiveStatus;

TEST(Mailbox, NewestValueWinsAndTheSlotEmpties) {
  auto [tx, rx] = vq::make_mailbox<int>();
  EXPECT_EQ(rx.try_receive().status, ReceiveStatus::Empty);
  // Each send succeeds although nothing is read in between: 2 replaces 1, and so on until 5 is
  // left in the slot.
  for (int value = 1; value <= 5; ++value) ASSERT_TRUE(tx.send(value));
  auto received = rx.try_receive();
  ASSERT_EQ(received.status, ReceiveStatus::Value);
  EXPECT_EQ(*received.value, 5);
  EXPECT_EQ(rx.try_receive().status, ReceiveStatus::Empty) << "one slot: nothing older is kept";
  ASSERT_TRUE(tx.send(6));
  EXPECT_EQ(*rx.try_receive().value, 6);
}

TEST(Mailbox, ValueSentBeforeTheCloseStillArrivesThenClosed) {
  auto [tx, rx] = vq::make_mailbox<std::string>();
  ASSERT_TRUE(tx.send("last"));
  // Closing does not discard the pending value: it is delivered first, and only then does Closed
  // appear, which repeats on later calls.
  tx.close();
  auto received = rx.try_receive();
  ASSERT_EQ(received.status, ReceiveStatus::Value);
  EXPECT_EQ(*received.value, "last");
  EXPECT_EQ(rx.try_receive().status, ReceiveStatus::Closed);
  EXPECT_EQ(rx.try_receive().status, ReceiveStatus::Closed);
}

TEST(Mailbox, DestroyedSenderClosesAndSendToAGoneReceiverFails) {
  // The pair is kept whole so that each end can be moved into its own scope and destroyed there.
  auto mailbox = vq::make_mailbox<int>();
  vq::MailboxReceiver<int> rx = std::move(mailbox.second);
  { vq::MailboxSender<int> tx = std::move(mailbox.first); }
  EXPECT_EQ(rx.try_receive().status, ReceiveStatus::Closed);

  auto other = vq::make_mailbox<int>();
  vq::MailboxSender<int> tx = std::move(other.first);
  { vq::MailboxReceiver<int> gone = std::move(other.second); }
  EXPECT_FALSE(tx.send(1));
  // Ends that were never connected act like ends whose partner is gone: send fails and receive
  // says Closed, not Empty.
  vq::MailboxSender<int> empty;
  EXPECT_FALSE(empty.send(1));
  vq::MailboxReceiver<int> unconnected;
  EXPECT_EQ(unconnected.try_receive().status, ReceiveStatus::Closed);
}

TEST(Mailbox, MoveAssignmentClosesTheEndItReplaces) {
  auto first = vq::make_mailbox<int>();
  auto second = vq::make_mailbox<int>();
  vq::MailboxSender<int> tx = std::move(first.first);
  // Assigning over tx drops the first mailbox's only sender, so its receiver sees Closed, while tx
  // now feeds the second mailbox.
  tx = std::move(second.first);
  EXPECT_EQ(first.second.try_receive().status, ReceiveStatus::Closed);
  ASSERT_TRUE(tx.send(3));
  EXPECT_EQ(*second.second.try_receive().value, 3);
}

// A sender on another thread sends an increasing sequence as fast as it can;
// the receiver sees values that never go backwards, sees the last one, and
// then sees the close. Memory stays at one slot however slowly it reads.
TEST(Mailbox, SecondThreadSenderNeverGoesBackwardsAndTheLastValueArrives) {
  constexpr std::uint64_t kLast = 200'000;
  auto [tx, rx] = vq::make_mailbox<std::unique_ptr<std::uint64_t>>();
  // The closure owns the sender, so the mailbox closes when the thread ends without a call to
  // close().
  std::thread sender([tx = std::move(tx)]() mutable {
    for (std::uint64_t value = 1; value <= kLast; ++value) {
      if (!tx.send(std::make_unique<std::uint64_t>(value))) return;
    }
  });
  std::uint64_t newest = 0;
  std::uint64_t taken = 0;
  bool closed = false;
  // The deadline turns a close that never comes into a failed expectation instead of an endless
  // loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    auto received = rx.try_receive();
    if (received.status == ReceiveStatus::Value) {
      ASSERT_GT(**received.value, newest);
      newest = **received.value;
      ++taken;
    } else if (received.status == ReceiveStatus::Closed) {
      closed = true;
    } else {
      std::this_thread::yield();
    }
  }
  sender.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(newest, kLast);
  // How many values are seen depends on scheduling; the final one is certain, so one is the least.
  EXPECT_GE(taken, 1u);
}

}  // namespace
