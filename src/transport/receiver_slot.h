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
// One address cannot fill the waiting room by itself. For IPv6 "one
// address" is its /64: a single host is commonly given a whole /64.
inline constexpr std::size_t kWanMaxPendingPerSource = 8;
// All waiting connections together, past their upgrade or not, stay well
// below the descriptor limit (raised to its hard limit at start, at least
// 1024 on the systems served), so that a flood from many addresses cannot
// use up the descriptors a key holder's connection needs. A newcomer beyond
// it makes room: the oldest waiting connection of the address with most.
inline constexpr std::size_t kWanMaxWaitingHandshakes = 256;

// The unit the per-address cap counts in: the address itself for IPv4 (an
// IPv4-mapped IPv6 address counts as its IPv4 address), its /64 prefix for
// IPv6 ("2001:db8:1:2::/64"); text that is no address stands for itself.
std::string address_group(const std::string& address);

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
  // kWanMaxPendingPerSource connections waiting for their upgrade request, or
  // kWanMaxPendingHandshakes wait for theirs in all, one of those makes room:
  // the one with the least progress, the oldest among equals (from the same
  // source in the first case). A connection past its upgrade is never
  // evicted for a newcomer, so a flood of empty connections cannot push out
  // a sender that has sent its request. False when nobody could make room:
  // the newcomer is dropped instead and must not start. Beyond
  // kWanMaxWaitingHandshakes in all, evict_from_largest_group makes room.
  bool add_pending(Occupant occupant);
  // The connection got past its upgrade. A source may have
  // kWanMaxPendingPerSource connections waiting for their proof; beyond that
  // its oldest one goes, so one address can hold the room for no longer than
  // the proof bound without shutting out a later sender from it.
  void passed_upgrade(const SlotOccupant& occupant);
  // Its handshake is over, either way.
  void remove_pending(const SlotOccupant& occupant);
  std::size_t pending() const { return pending_.size(); }

  // A handshake asks for the slot: granted when free, or when its holder may
  // yield (which is then displaced). False: busy.
  bool claim(Occupant occupant, std::chrono::steady_clock::time_point now);
  // The holder's session is over (or its handshake failed after the claim).
  void release(const SlotOccupant& occupant);

 private:
  struct Waiting {
    Occupant occupant;
    std::string group;  // address_group of its source
  };
  // Drops the waiting connection with the least progress that is not past
  // its upgrade, from `group` only unless null; false when there is none.
  bool evict(const std::string* group);
  // Drops the oldest waiting connection of the group with the most waiting.
  void evict_from_largest_group();

  Occupant holder_;
  std::deque<Waiting> pending_;
};

}  // namespace vq
