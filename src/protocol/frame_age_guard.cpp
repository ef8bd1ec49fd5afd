/*
 * Measures how late a frame is by comparing its arrival-minus-counter offset with the smallest
 * offset in a ring of time buckets. Each check picks the bucket for the arrival, seeds it from the
 * previous best when the window is empty, folds in the new offset and takes the minimum over the
 * live buckets. That minimum and the arrival are kept for the next call, so the order of calls
 * matters.
 */
#include "protocol/frame_age_guard.h"

#include <algorithm>
#include <limits>

namespace vq {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Rounds towards negative infinity, where plain division would round -1 / 500000 to 0 and merge
// the buckets on both sides of time zero.
std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
  const std::int64_t quotient = value / divisor;
  return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  // b is never negative here.
  return a > kMax - b ? kMax : a + b;
}

}  // namespace

FrameAgeGuard::Verdict FrameAgeGuard::check(std::uint64_t counter, MonoTime arrival) {
  const std::int64_t arrival_us =
      std::chrono::duration_cast<std::chrono::microseconds>(arrival.time_since_epoch()).count();
  // Both clocks are unrelated, so only differences of offsets mean anything;
  // the wrapping subtraction is exact whenever the true difference fits.
  const auto offset = static_cast<std::int64_t>(static_cast<std::uint64_t>(arrival_us) - counter);
  // A clock that steps back is treated as standing still.
  const std::int64_t index = std::max(floor_div(arrival_us, kBucket.count() * 1000), latest_index_);
  latest_index_ = index;
  const auto live = [index](const Bucket& bucket) {
    return bucket.used && bucket.index > index - static_cast<std::int64_t>(kBuckets) &&
           bucket.index <= index;
  };

  // Subtracting the floored multiple keeps the slot in 0..9 even for negative indexes: -3 lands in
  // slot 7.
  Bucket& current =
      buckets_[static_cast<std::size_t>(index - floor_div(index, kBuckets) * kBuckets)];
  // A slot still holding an older round is cleared; kMax marks it as having no offset yet.
  if (!current.used || current.index != index) current = Bucket{index, kMax, true};

  const bool window_empty = std::none_of(buckets_.begin(), buckets_.end(), [&](const Bucket& b) {
    return live(b) && b.min_offset != kMax;
  });
  if (window_empty && have_history_) {
    const std::int64_t silent = std::max<std::int64_t>(arrival_us - last_arrival_, 0);
    // At 200 ppm the divisor is 5000, so 10 s of silence adds 2000 microseconds, and the cap of 50
    // ms is reached after 250 s.
    const std::int64_t allowance =
        std::min<std::int64_t>(silent / (1'000'000 / kDriftAllowancePpm),
                               std::chrono::microseconds(kMaxDriftAllowance).count());
    current.min_offset = saturating_add(last_best_, allowance);
  }
  current.min_offset = std::min(current.min_offset, offset);

  std::int64_t best = offset;
  for (const Bucket& bucket : buckets_) {
    if (live(bucket)) best = std::min(best, bucket.min_offset);
  }
  have_history_ = true;
  last_best_ = best;
  last_arrival_ = arrival_us;

  // offset >= best, so the unsigned difference is exact.
  const std::uint64_t late = static_cast<std::uint64_t>(offset) - static_cast<std::uint64_t>(best);
  Verdict verdict;
  verdict.lateness = std::chrono::microseconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(late, static_cast<std::uint64_t>(kMax))));
  verdict.stale = verdict.lateness > max_age_;
  if (verdict.stale) ++stale_count_;
  return verdict;
}

}  // namespace vq
