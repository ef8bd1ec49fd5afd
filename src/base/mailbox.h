// Single-slot mailbox between two threads: the receiver only ever wants the
// newest value (the dashboard draws the latest bridge state), so a send
// replaces whatever is still waiting and memory stays bounded however slowly
// the receiver reads.
//
// make_mailbox<T>() returns the two ends; each is owned by one thread, is
// move-only, and closes when destroyed (or on close()). Neither end ever
// waits. A value sent before the sender went away is still delivered; the
// receiver sees Closed once the slot is empty and the sender is gone. A send
// after the receiver went away returns false.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/channel.h"

namespace vq {

namespace mailbox_detail {

template <typename T>
struct Slot {
  std::mutex mutex;
  std::optional<T> value;
  std::atomic<bool> sender_alive{true};
  std::atomic<bool> receiver_alive{true};
};

}  // namespace mailbox_detail

template <typename T>
class MailboxSender;
template <typename T>
class MailboxReceiver;
template <typename T>
std::pair<MailboxSender<T>, MailboxReceiver<T>> make_mailbox();

template <typename T>
class MailboxSender : public Outbox<T> {
 public:
  MailboxSender() = default;
  MailboxSender(MailboxSender&&) noexcept = default;
  MailboxSender& operator=(MailboxSender&& other) noexcept {
    if (this != &other) {
      close();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  MailboxSender(const MailboxSender&) = delete;
  MailboxSender& operator=(const MailboxSender&) = delete;
  ~MailboxSender() override { close(); }

  // Replaces the waiting value, if any.
  bool send(T value) override {
    if (!slot_ || !slot_->receiver_alive.load(std::memory_order_acquire)) return false;
    std::optional<T> replaced(std::move(value));
    {
      std::lock_guard lock(slot_->mutex);
      replaced.swap(slot_->value);
    }
    // The value nobody will read is destroyed outside the lock.
    return true;
  }

  void close() {
    if (slot_) {
      slot_->sender_alive.store(false, std::memory_order_release);
      slot_.reset();
    }
  }

 private:
  friend std::pair<MailboxSender<T>, MailboxReceiver<T>> make_mailbox<T>();
  explicit MailboxSender(std::shared_ptr<mailbox_detail::Slot<T>> slot) : slot_(std::move(slot)) {}

  std::shared_ptr<mailbox_detail::Slot<T>> slot_;
};

template <typename T>
class MailboxReceiver : public Inbox<T> {
 public:
  MailboxReceiver() = default;
  MailboxReceiver(MailboxReceiver&&) noexcept = default;
  MailboxReceiver& operator=(MailboxReceiver&& other) noexcept {
    if (this != &other) {
      close();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  MailboxReceiver(const MailboxReceiver&) = delete;
  MailboxReceiver& operator=(const MailboxReceiver&) = delete;
  ~MailboxReceiver() override { close(); }

  Received<T> try_receive() override {
    if (!slot_) return {ReceiveStatus::Closed, std::nullopt};
    // Read the flag before looking at the slot: a sender that sent and then
    // closed is seen with its last value still waiting.
    const bool sender_alive = slot_->sender_alive.load(std::memory_order_acquire);
    std::lock_guard lock(slot_->mutex);
    if (slot_->value.has_value()) {
      Received<T> received{ReceiveStatus::Value, std::move(slot_->value)};
      slot_->value.reset();
      return received;
    }
    return {sender_alive ? ReceiveStatus::Empty : ReceiveStatus::Closed, std::nullopt};
  }

  void close() {
    if (slot_) {
      slot_->receiver_alive.store(false, std::memory_order_release);
      std::optional<T> dropped;
      {
        std::lock_guard lock(slot_->mutex);
        dropped.swap(slot_->value);
      }
      slot_.reset();
    }
  }

 private:
  friend std::pair<MailboxSender<T>, MailboxReceiver<T>> make_mailbox<T>();
  explicit MailboxReceiver(std::shared_ptr<mailbox_detail::Slot<T>> slot)
      : slot_(std::move(slot)) {}

  std::shared_ptr<mailbox_detail::Slot<T>> slot_;
};

template <typename T>
std::pair<MailboxSender<T>, MailboxReceiver<T>> make_mailbox() {
  auto slot = std::make_shared<mailbox_detail::Slot<T>>();
  return {MailboxSender<T>(slot), MailboxReceiver<T>(slot)};
}

}  // namespace vq
