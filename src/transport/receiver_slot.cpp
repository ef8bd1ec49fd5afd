/*
 * Keeps the waiting connections in a deque in arrival order and one shared pointer to the
 * session's holder. add_pending and passed_upgrade apply the limits, each to its own stage of the
 * handshake, and tell the losers to drop. claim and release handle only the holder: they leave the
 * deque alone, so a connection that wins the slot stays listed until remove_pending.
 */
#include "transport/receiver_slot.h"

#include <boost/asio/ip/address.hpp>
#include <map>
#include <utility>

namespace vq {

std::string address_group(const std::string& address) {
  boost::system::error_code ec;
  const boost::asio::ip::address parsed = boost::asio::ip::make_address(address, ec);
  if (ec || !parsed.is_v6()) return address;
  const boost::asio::ip::address_v6 v6 = parsed.to_v6();
  if (v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  }
  boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  // Bytes 8 to 15 are the lower 64 of the 128 bits; with them cleared, all addresses in one /64
  // give the same text.
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

bool ReceiverSlot::add_pending(Occupant occupant) {
  std::string group = address_group(occupant->source());
  std::size_t same_group = 0;
  std::size_t waiting_for_upgrade = 0;
  for (const Waiting& waiting : pending_) {
    if (waiting.occupant->past_upgrade()) continue;
    ++waiting_for_upgrade;
    if (waiting.group == group) ++same_group;
  }
  if (same_group >= kWanMaxPendingPerSource) {
    if (!evict(&group)) {
      occupant->drop();
      return false;
    }
    // The eviction above also freed a place in the overall count. With 64 waiting, 8 of them from
    // this group, 63 remain, so the next check does not evict a second connection.
    --waiting_for_upgrade;
  }
  if (waiting_for_upgrade >= kWanMaxPendingHandshakes && !evict(nullptr)) {
    occupant->drop();
    return false;
  }
  // Unlike evict, this may take a connection that is past its upgrade. At 256 one goes before the
  // newcomer is added, so the total stays at 256.
  if (pending_.size() >= kWanMaxWaitingHandshakes) evict_from_largest_group();
  pending_.push_back({std::move(occupant), std::move(group)});
  return true;
}

void ReceiverSlot::passed_upgrade(const SlotOccupant& occupant) {
  std::size_t proving = 0;
  auto oldest = pending_.end();
  const Waiting* self = nullptr;
  for (const Waiting& waiting : pending_) {
    if (waiting.occupant.get() == &occupant) self = &waiting;
  }
  const std::string group = self != nullptr ? self->group : address_group(occupant.source());
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    const SlotOccupant& waiting = *it->occupant;
    if (!waiting.past_upgrade() || it->group != group) continue;
    ++proving;
    // The connection that just upgraded is counted but not chosen: as the ninth of its group it
    // pushes out the oldest of the other eight.
    if (oldest == pending_.end() && &waiting != &occupant) oldest = it;
  }
  if (proving <= kWanMaxPendingPerSource || oldest == pending_.end()) return;
  Occupant evicted = std::move(oldest->occupant);
  pending_.erase(oldest);
  evicted->drop();
}

bool ReceiverSlot::evict(const std::string* group) {
  auto chosen = pending_.end();
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    const SlotOccupant& waiting = *it->occupant;
    if (waiting.past_upgrade()) continue;
    if (group != nullptr && it->group != *group) continue;
    // The deque is in arrival order, so the first of equals is the oldest.
    if (chosen == pending_.end() || waiting.progress() < chosen->occupant->progress()) chosen = it;
  }
  if (chosen == pending_.end()) return false;
  // Taken out of the deque before drop(), so a remove_pending made from inside that call finds
  // nothing to erase; the local pointer keeps the occupant alive meanwhile.
  Occupant evicted = std::move(chosen->occupant);
  pending_.erase(chosen);
  evicted->drop();
  return true;
}

void ReceiverSlot::evict_from_largest_group() {
  if (pending_.empty()) return;
  std::map<std::string, std::size_t> counts;
  const std::string* largest = nullptr;
  std::size_t most = 0;
  for (const Waiting& waiting : pending_) {
    const std::size_t count = ++counts[waiting.group];
    // On a tie the group that reaches the top count first is kept: for arrivals A, B, B, A that is
    // B.
    if (count > most) {
      most = count;
      largest = &waiting.group;
    }
  }
  const std::string group = *largest;
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->group != group) continue;
    Occupant evicted = std::move(it->occupant);
    pending_.erase(it);
    evicted->drop();
    return;
  }
}

void ReceiverSlot::remove_pending(const SlotOccupant& occupant) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->occupant.get() == &occupant) {
      pending_.erase(it);
      return;
    }
  }
}

bool ReceiverSlot::claim(Occupant occupant, std::chrono::steady_clock::time_point now) {
  if (holder_) {
    if (!holder_->may_yield(now)) return false;
    holder_->yield();
  }
  holder_ = std::move(occupant);
  return true;
}

// A displaced holder that reports its end late no longer matches holder_, so it cannot free the
// slot of its successor.
void ReceiverSlot::release(const SlotOccupant& occupant) {
  if (held_by(occupant)) holder_.reset();
}

}  // namespace vq
