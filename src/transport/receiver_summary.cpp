/*
 * Turns the counters of a ForwardingTally into console text and words the warning for a link
 * without a key. format_tally builds the summary line, taking its total from dropped() and, on a
 * keyed link, appending format_link_drops. The tally is only read, so starting a fresh count is up
 * to the caller.
 */
#include "transport/receiver_summary.h"

#include <fmt/format.h>

namespace vq {

// serial_aged is not part of this total; format_tally reports it separately.
std::uint64_t ForwardingTally::dropped() const {
  std::uint64_t total = text + size + out_of_range;
  for (std::uint64_t count : invalid) total += count;
  for (std::uint64_t count : link) total += count;
  total += stale + no_token + too_old;
  for (std::uint64_t count : datagram) total += count;
  return total;
}

std::string format_tally(const ForwardingTally& tally, std::chrono::seconds period) {
  std::string reasons = fmt::format("text {}, size {}", tally.text, tally.size);
  // The error's value is its index in invalid. dropped() adds up the whole array, so an error
  // missing from this list would raise the total without being shown.
  for (FrameError error :
       {FrameError::InvalidMagic, FrameError::UnsupportedVersion, FrameError::CrcMismatch}) {
    reasons += fmt::format(", {} {}", frame_error_name(error),
                           tally.invalid.at(static_cast<std::size_t>(error)));
  }
  reasons += fmt::format(", OutOfRange {}", tally.out_of_range);
  std::string text =
      fmt::format("last {} s: forwarded {} frames, dropped {} ({}), serial reopens {}",
                  period.count(), tally.forwarded, tally.dropped(), reasons, tally.serial_reopens);
  if (tally.serial_aged > 0) {
    text += fmt::format(", serial queue drops {} (older than {} ms)", tally.serial_aged,
                        tally.serial_age_bound.count());
  }
  if (tally.keyed) text += ", " + format_link_drops(tally);
  return text;
}

std::string format_link_drops(const ForwardingTally& tally) {
  // These labels fix the meaning of each position: whatever fills link and datagram must count in
  // the same order.
  std::string text = fmt::format(
      "link drops (wrong size {}, bad tag {}, counter not rising {}, stale {}, no token {}, "
      "beyond the bound {})",
      tally.link[0], tally.link[1], tally.link[2], tally.stale, tally.no_token, tally.too_old);
  if (tally.datagrams) {
    text += fmt::format(", datagram drops (wrong size {}, forged {}, replayed or late {})",
                        tally.datagram[0], tally.datagram[1], tally.datagram[2]);
  }
  return text;
}

std::optional<std::string> open_link_warning(bool keyed, bool loopback, std::string_view bound) {
  if (keyed || loopback) return std::nullopt;
  return fmt::format(
      "warning: no link key: anyone who can reach {} can drive the machine (see --link-key)",
      bound);
}

}  // namespace vq
