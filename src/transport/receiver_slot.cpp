#include "transport/receiver_slot.h"

#include <utility>

namespace vq {

void ReceiverSlot::add_pending(Occupant occupant) {
  if (pending_.size() >= kWanMaxPendingHandshakes) {
    // The oldest has had the longest to finish; it makes room.
    Occupant oldest = std::move(pending_.front());
    pending_.pop_front();
    oldest->drop();
  }
  pending_.push_back(std::move(occupant));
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
