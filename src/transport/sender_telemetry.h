// The sender's side of the machine's telemetry: what the receiver relays
// (relayed_telemetry.h), on the stream or as a datagram, checked and taken
// into a MachineMonitor, with the freshness figures of every frame that left
// (MachineFreshness), and the monitor's events said on the console as they
// happen (a trip, a recovery, a loss: the same lines as on the receiver's
// console).
//
// Whether the receiver relays any is settled once, by its answer to the
// upgrade request (sender_setup.h): "on" makes the feed Offered, "off" or no
// answer at all (an older receiver) NotOfferedByReceiver, and then every
// message of this kind is dropped unread.
//
// Keyed, only a message with this session's tag is taken; open, its size and
// relay number are all that is checked. Either way the relay number must rise
// (the second copy of a message that came on both paths, a replay, an old
// message are dropped) and the telemetry frame's own CRC must check. A
// dropped message is counted and changes nothing: not the view, not the
// figures, not the time of the newest telemetry, and nothing is printed.
//
// Plain object fed its bytes and times by the connection; holds no socket and
// reads no clock. Used by the connection's owner thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/clock.h"
#include "bridge/machine_freshness.h"
#include "bridge/machine_monitor.h"
#include "bridge/machine_report.h"
#include "protocol/frame.h"
#include "protocol/link_auth.h"
#include "protocol/relayed_telemetry.h"

namespace vq {

struct SenderTelemetrySettings {
  // What the receiver said of telemetry when the session was set up:
  // Offered or NotOfferedByReceiver.
  MachineFeed feed = MachineFeed::NotOfferedByReceiver;
  // Keyed: the session's key, which every relayed message must carry the tag
  // of; none on an open link.
  std::optional<SessionKey> session_key;
  MachineFreshnessSettings freshness;
  // Events go to the console as they happen (off in tests that only look at
  // the figures).
  bool print_events = true;
};

// What came that was not taken, by reason.
struct SenderTelemetryCounts {
  std::uint64_t taken = 0;
  std::uint64_t wrong_size = 0;
  std::uint64_t bad_tag = 0;
  std::uint64_t not_rising = 0;  // replays, second copies, old messages
  std::uint64_t bad_telemetry = 0;
  // Messages of a receiver that offered no telemetry.
  std::uint64_t unasked = 0;
};

class SenderTelemetry {
 public:
  SenderTelemetry(const SenderTelemetrySettings& settings, MonoTime start);

  // A message from the receiver that no other part read (not an answer), on
  // the stream or as a datagram, that arrived at `arrived`: taken when it is
  // a genuine, newer relayed telemetry, else counted and dropped.
  void take(std::span<const std::uint8_t> message, MonoTime arrived);
  // A frame left for the machine at `at`: on the stream, as a datagram, as a
  // keepalive or late (the frame newest-wins held back). Its seq is what the
  // machine names in its telemetry.
  void frame_sent(const EncodedFrame& frame, MonoTime at);
  // The time passing: with the feed Offered, a second without telemetry says
  // the loss once.
  void tick(MonoTime now);

  MachineReport report(MonoTime now) const;
  const SenderTelemetryCounts& counts() const { return counts_; }

 private:
  void say(const std::vector<MachineEvent>& events) const;

  SenderTelemetrySettings settings_;
  std::optional<RelayedTelemetryReader> reader_;
  MachineMonitor monitor_;
  MachineFreshness freshness_;
  MonoTime telemetry_at_{};
  SenderTelemetryCounts counts_;
};

// The console sender's machine line, once a second while the receiver
// relays telemetry: machine_summary_line with the freshness figures that are
// known, "machine: armed=1 failsafe=0 latch=0 refused=0 trips=0 supply=7.40V
// rejected=0 telemetry 40 ms old, round trip 162 ms, command at most 195 ms
// old".
std::string sender_machine_line(const MachineReport& report);

// Said once per connection to a receiver that relays no telemetry.
inline constexpr char kNoTelemetryLine[] =
    "machine: no telemetry (start the receiver with --telemetry)";

}  // namespace vq
