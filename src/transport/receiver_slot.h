// The receiver's one session slot and the connections waiting in their
// handshake: who holds the slot, who may take it, and which waiting
// connection makes room when too many wait.
//
// Runs on the receiver's thread; it only decides and tells occupants what to
// do, it does no I/O itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>

namespace vq {

inline constexpr std::size_t kWanMaxPendingHandshakes = 64;

// A connection as the slot sees it.
class SlotOccupant {
 public:
  virtual ~SlotOccupant() = default;
  // The session holding the slot may be displaced now (its sender has gone
  // quiet, or it is closing anyway).
  virtual bool may_yield(std::chrono::steady_clock::time_point now) const = 0;
  // Displaced by a new sender: ends the session.
  virtual void yield() = 0;
  // Evicted while still in its handshake: closes the connection.
  virtual void drop() = 0;
};

class ReceiverSlot {
 public:
  using Occupant = std::shared_ptr<SlotOccupant>;

  bool taken() const { return holder_ != nullptr; }
  bool held_by(const SlotOccupant& occupant) const { return holder_.get() == &occupant; }

  // A new connection starts its handshake; when kWanMaxPendingHandshakes
  // already wait, the oldest is dropped to make room.
  void add_pending(Occupant occupant);
  // Its handshake is over, either way.
  void remove_pending(const SlotOccupant& occupant);
  std::size_t pending() const { return pending_.size(); }

  // A handshake asks for the slot: granted when free, or when its holder may
  // yield (which is then displaced). False: busy.
  bool claim(Occupant occupant, std::chrono::steady_clock::time_point now);
  // The holder's session is over (or its handshake failed after the claim).
  void release(const SlotOccupant& occupant);

 private:
  Occupant holder_;
  std::deque<Occupant> pending_;
};

}  // namespace vq
