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
#include <string>

namespace vq {

inline constexpr std::size_t kWanMaxPendingHandshakes = 64;
// One address cannot fill the waiting room by itself.
inline constexpr std::size_t kWanMaxPendingPerSource = 8;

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
  // The address the connection comes from (without its port).
  virtual const std::string& source() const = 0;
  // Its upgrade request has been read and taken: it now waits for the
  // peer's key proof or the library's handshake, and is never evicted.
  virtual bool past_upgrade() const = 0;
  // Bytes of its upgrade request received so far.
  virtual std::size_t progress() const = 0;
};

class ReceiverSlot {
 public:
  using Occupant = std::shared_ptr<SlotOccupant>;

  bool taken() const { return holder_ != nullptr; }
  bool held_by(const SlotOccupant& occupant) const { return holder_.get() == &occupant; }

  // A new connection starts its handshake. When its source already has
  // kWanMaxPendingPerSource waiting, or kWanMaxPendingHandshakes wait in all,
  // one that has not got past its upgrade makes room: the one with the least
  // progress, the oldest among equals (from the same source in the first
  // case). A flood of empty connections so never evicts a sender that has
  // sent its request. False when nobody could make room: the newcomer is
  // dropped instead and must not start.
  bool add_pending(Occupant occupant);
  // Its handshake is over, either way.
  void remove_pending(const SlotOccupant& occupant);
  std::size_t pending() const { return pending_.size(); }

  // A handshake asks for the slot: granted when free, or when its holder may
  // yield (which is then displaced). False: busy.
  bool claim(Occupant occupant, std::chrono::steady_clock::time_point now);
  // The holder's session is over (or its handshake failed after the claim).
  void release(const SlotOccupant& occupant);

 private:
  // Drops the waiting connection with the least progress that is not past
  // its upgrade, from `source` only unless null; false when there is none.
  bool evict(const std::string* source);

  Occupant holder_;
  std::deque<Occupant> pending_;
};

}  // namespace vq
