#include "transport/receiver_slot.h"

#include <utility>

namespace vq {

bool ReceiverSlot::add_pending(Occupant occupant) {
  std::size_t same_source = 0;
  for (const Occupant& waiting : pending_) {
    if (waiting->source() == occupant->source()) ++same_source;
  }
  if (same_source >= kWanMaxPendingPerSource) {
    if (!evict(&occupant->source())) {
      occupant->drop();
      return false;
    }
  }
  if (pending_.size() >= kWanMaxPendingHandshakes && !evict(nullptr)) {
    occupant->drop();
    return false;
  }
  pending_.push_back(std::move(occupant));
  return true;
}

bool ReceiverSlot::evict(const std::string* source) {
  auto chosen = pending_.end();
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    const SlotOccupant& waiting = **it;
    if (waiting.past_upgrade()) continue;
    if (source != nullptr && waiting.source() != *source) continue;
    // The deque is in arrival order, so the first of equals is the oldest.
    if (chosen == pending_.end() || waiting.progress() < (*chosen)->progress()) chosen = it;
  }
  if (chosen == pending_.end()) return false;
  Occupant evicted = std::move(*chosen);
  pending_.erase(chosen);
  evicted->drop();
  return true;
}

void ReceiverSlot::remove_pending(const SlotOccupant& occupant) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->get() == &occupant) {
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

void ReceiverSlot::release(const SlotOccupant& occupant) {
  if (held_by(occupant)) holder_.reset();
}

}  // namespace vq
