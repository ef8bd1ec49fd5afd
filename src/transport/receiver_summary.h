// What a quiet receiver reports instead of one line per message: counts over
// a period, printed as one line. Plain value, owned by one session.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/frame.h"

namespace vq {

inline constexpr std::chrono::seconds kQuietSummaryPeriod{10};

struct ForwardingTally {
  std::uint64_t forwarded = 0;
  std::uint64_t text = 0;  // dropped: text messages
  std::uint64_t size = 0;  // dropped: binary messages that are not 16 bytes
  // dropped: 16-byte messages the decoder rejected, by FrameError
  std::array<std::uint64_t, 4> invalid{};
  // dropped: frames that decode but carry fields outside the format
  std::uint64_t out_of_range = 0;
  std::uint64_t serial_reopens = 0;
  // Frames that would have reached the ESP32 later than the age bound: those
  // still in the serial port's queue when it was discarded (counted among
  // the forwarded too), and frames not written again after a reopen because
  // the reopen took them past the bound.
  std::uint64_t serial_aged = 0;
  std::chrono::milliseconds serial_age_bound{0};
  // Keyed sessions only: signed messages dropped by FrameDrop reason, and
  // frames dropped as stale.
  bool keyed = false;
  std::array<std::uint64_t, 3> link{};
  std::uint64_t stale = 0;
  // Keyed sessions only: frames without a freshness token, and frames whose
  // token is older than the absolute age bound (or unknown).
  std::uint64_t no_token = 0;
  std::uint64_t too_old = 0;
  // Keyed sessions with the datagram path: datagrams dropped by FrameDrop
  // reason (a bad tag is a forged datagram; a counter not rising, one
  // replayed or overtaken). None of them ends the session.
  bool datagrams = false;
  std::array<std::uint64_t, 3> datagram{};

  void count_invalid(FrameError error) { ++invalid.at(static_cast<std::size_t>(error)); }
  std::uint64_t dropped() const;
  bool empty() const {
    return forwarded == 0 && dropped() == 0 && serial_reopens == 0 && serial_aged == 0;
  }
};

// "last 10 s: forwarded 200 frames, dropped 3 (text 1, size 0, InvalidMagic 0,
// UnsupportedVersion 0, CrcMismatch 2, OutOfRange 0), serial reopens 0"; a keyed
// session adds ", link drops (wrong size 0, bad tag 0, counter not rising 0,
// stale 0, no token 0, beyond the bound 0)"; frames dropped at the serial
// port for their age add ", serial queue drops 4 (older than 500 ms)".
std::string format_tally(const ForwardingTally& tally, std::chrono::seconds period);

// "link drops (wrong size 0, bad tag 1, counter not rising 0, stale 2, no
// token 0, beyond the bound 0)", and with the datagram path ", datagram drops
// (wrong size 0, forged 3, replayed or late 1)".
std::string format_link_drops(const ForwardingTally& tally);

// What an open receiver (no link key) that listens beyond loopback says at
// start and again with each session: "warning: no link key: anyone who can
// reach 0.0.0.0:8443 can drive the machine (see --link-key)", with the bound
// address and port; nullopt when keyed or bound to a loopback address only.
std::optional<std::string> open_link_warning(bool keyed, bool loopback, std::string_view bound);

}  // namespace vq
