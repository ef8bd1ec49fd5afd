// What a receiver session does with each message: the checks (signature and
// age on a keyed link, size, frame decoding), the forwarding to the serial
// port with one reopen after a failed write, the lines it prints and the
// counts behind the quiet summary.
//
// Plain synchronous object, owned by one session on the receiver's thread;
// it holds no socket, so it can be driven message by message.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "protocol/frame.h"
#include "protocol/frame_age_guard.h"
#include "protocol/freshness_tokens.h"
#include "protocol/link_auth.h"
#include "transport/link_health.h"
#include "transport/receiver_summary.h"
#include "transport/serial.h"
#include "transport/serial_reopen.h"

namespace vq {

struct ForwarderSettings {
  SerialOpener reopen;
  // No line per message; summary_line() every kQuietSummaryPeriod instead.
  bool quiet = false;
  std::chrono::milliseconds max_frame_age{FrameAgeGuard::kDefaultMaxAge};
  // Keyed: the absolute age bound (freshness_tokens.h). On every link also
  // the longest a frame may take from its arrival here to leaving the serial
  // port (write_fresh_frame): older ones are discarded from the port's queue.
  std::chrono::milliseconds max_round_trip{kDefaultMaxRoundTrip};
  // Keyed: frames may also come as datagrams (handle_datagram); the console
  // says which path carries them.
  bool datagrams = false;
  // With --telemetry: the machine's line, printed after each quiet summary.
  std::function<std::string()> machine_summary;
};

// With the datagram path, frames that keep coming on the stream for this
// long without a datagram mean the sender's datagrams do not get through.
inline constexpr std::chrono::milliseconds kDatagramSilence{1000};
// Lines about dropped datagrams a second; the rest are only counted, as
// anyone can send datagrams, as fast as they like.
inline constexpr std::size_t kDatagramDropLinesPerSecond = 5;

class FrameForwarder {
 public:
  // BadTag: a signed message that fails its tag; the session must end, as
  // only someone without the session key sends one.
  enum class Handled { Forwarded, Dropped, BadTag, SerialLost };
  struct Outcome {
    Handled handled = Handled::Dropped;
    // Keyed link: the message carried a valid tag (forwarded or not).
    bool authentic = false;
    std::string serial_error;  // SerialLost only
  };

  // `link` is the receiver's serial output: the recovery after a failed
  // write releases it and may replace it with a newly opened one; it must
  // outlive the forwarder. With a verifier every message must be a signed,
  // fresh frame.
  FrameForwarder(std::unique_ptr<SerialLink>& link, ForwarderSettings settings,
                 std::optional<FrameVerifier> verifier);

  // One WebSocket message (`text` for a text message).
  Outcome handle(bool text, std::span<const std::uint8_t> message);
  // One datagram on a keyed session: the checks that cost no MAC
  // (screen_signed_datagram) and one MAC check before anything else; then
  // the checks of a signed frame on the stream, with the same counter across
  // both paths, so an older frame is dropped whichever path it took. A
  // datagram that fails is dropped and counted and never ends the session
  // (Handled::BadTag is never returned): anyone can send one. `authentic` in
  // the outcome: it passed the MAC and its counter rose.
  Outcome handle_datagram(std::span<const std::uint8_t> message);

  bool keyed() const { return verifier_.has_value(); }
  // Which path carried the recent frames, as the console last said.
  LinkPath path() const { return path_; }
  // Keyed: what the next answer carries, with a new token first when
  // `new_token` (a failed random source leaves the old one, which then ages
  // out: frames are dropped, never let through).
  Answer answer(MonoTime now, bool new_token);
  // Keyed: the counter of the newest frame verified (0 before the first),
  // as the answers carry it.
  std::uint64_t newest_counter() const { return last_counter_; }
  // A frame passed the verifier since the last answer.
  bool unanswered_frame() const { return unanswered_frame_; }
  // The counts since the last summary_line(), as one line over `period`,
  // and a fresh count from here on.
  std::string summary_line(std::chrono::seconds period);
  bool tally_empty() const { return tally_.empty(); }

 private:
  enum class Path { Stream, Datagram };
  Outcome handle_signed(std::span<const std::uint8_t> message, Path path);
  // Decodes, checks the range and forwards.
  Outcome deliver(const EncodedFrame& bytes, bool authentic);
  Outcome forward(const EncodedFrame& bytes, const CommandFrame& frame);
  // Says once when frames start coming as datagrams (two in a row) and once
  // when they are back on the stream (kDatagramSilence without a datagram).
  void note_path(Path path, MonoTime now);
  void count_datagram_drop(FrameDrop reason);
  void print_forwarded(const CommandFrame& frame);
  // Writes through the serial age check; counts and says what it dropped.
  Result<bool> write_fresh(SerialLink& link, const EncodedFrame& bytes);
  // Counts and says why when the frame's token is missing or too old.
  bool passes_age_bound(const FreshnessToken& token);

  std::unique_ptr<SerialLink>& link_;
  // When the message being handled was taken in.
  MonoTime taken_in_{};
  // The port held frames beyond the bound at the last write (said once per
  // stall).
  bool serial_stalled_ = false;
  ForwarderSettings settings_;
  std::optional<FrameVerifier> verifier_;
  std::optional<FrameAgeGuard> age_guard_;
  // Keyed: tokens issued in this session; the newest verified counter and
  // how many frames were verified, for the answers.
  TokenBook tokens_;
  std::uint64_t last_counter_ = 0;
  std::uint32_t verified_ = 0;
  bool unanswered_frame_ = false;
  // The console says once when frames start failing the bound, and once when
  // they pass again.
  bool over_bound_ = false;
  ForwardingTally tally_;
  // Counts for the whole session, shown with every drop.
  ForwardingTally link_drops_;
  LinkPath path_ = LinkPath::Stream;
  bool path_said_ = false;
  std::optional<Path> last_path_;
  std::optional<MonoTime> first_frame_;
  std::optional<MonoTime> last_datagram_;
  MonoTime drop_lines_since_{};
  std::size_t drop_lines_ = 0;
};

}  // namespace vq
