// Unbounded single-producer/single-consumer channel between two threads (the
// dashboard's commands to the bridge worker), and the two end interfaces it
// shares with the single-slot mailbox (base/mailbox.h).
//
// make_channel<T>() returns the two ends. Each end is owned by exactly one
// thread; ends are move-only and closing happens when an end is destroyed (or
// close() is called). Sending never waits; receiving is only ever non-waiting,
// because the dashboard polls once per cycle and the bridge loop drains
// commands between reads. Messages sent before the sender went away are still
// delivered; the receiver sees Closed only once the queue is empty.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vq {

namespace channel_detail {

template <typename T>
struct Shared {
  std::mutex mutex;
  std::deque<T> queue;
  std::atomic<bool> sender_alive{true};
  std::atomic<bool> receiver_alive{true};
};

}  // namespace channel_detail

enum class ReceiveStatus { Value, Empty, Closed };

template <typename T>
struct Received {
  ReceiveStatus status = ReceiveStatus::Empty;
  std::optional<T> value;
};

// The sending end as the code that only sends sees it.
template <typename T>
class Outbox {
 public:
  virtual ~Outbox() = default;
  // False (and value dropped) when the receiver is gone.
  virtual bool send(T value) = 0;
};

// The receiving end as the code that only receives sees it.
template <typename T>
class Inbox {
 public:
  virtual ~Inbox() = default;
  // Never waits: a value, Empty, or Closed once the sender is gone and
  // nothing is left.
  virtual Received<T> try_receive() = 0;
};

template <typename T>
class Sender;
template <typename T>
class Receiver;
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel();

template <typename T>
class Sender : public Outbox<T> {
 public:
  Sender() = default;
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() override { close(); }

  // Queues value; false (and value dropped) when the receiver is gone.
  bool send(T value) override {
    if (!shared_ || !shared_->receiver_alive.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(shared_->mutex);
    shared_->queue.push_back(std::move(value));
    return true;
  }

  void close() {
    if (shared_) {
      shared_->sender_alive.store(false, std::memory_order_release);
      shared_.reset();
    }
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
  explicit Sender(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <typename T>
class Receiver : public Inbox<T> {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() override { close(); }

  Received<T> try_receive() override {
    if (!shared_) return {ReceiveStatus::Closed, std::nullopt};
    // Read the flag before looking at the queue: a sender that pushed and then
    // closed is seen with its last message still queued.
    bool sender_alive = shared_->sender_alive.load(std::memory_order_acquire);
    std::lock_guard lock(shared_->mutex);
    if (!shared_->queue.empty()) {
      Received<T> received{ReceiveStatus::Value, std::move(shared_->queue.front())};
      shared_->queue.pop_front();
      return received;
    }
    return {sender_alive ? ReceiveStatus::Empty : ReceiveStatus::Closed, std::nullopt};
  }

  void close() {
    if (shared_) {
      shared_->receiver_alive.store(false, std::memory_order_release);
      std::deque<T> dropped;
      {
        std::lock_guard lock(shared_->mutex);
        dropped.swap(shared_->queue);
      }
      shared_.reset();
    }
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
  explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> shared)
      : shared_(std::move(shared)) {}

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto shared = std::make_shared<channel_detail::Shared<T>>();
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace vq
