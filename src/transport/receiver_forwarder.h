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
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "protocol/frame.h"
#include "protocol/frame_age_guard.h"
#include "protocol/freshness_tokens.h"
#include "protocol/link_auth.h"
#include "transport/receiver_summary.h"
#include "transport/serial.h"
#include "transport/serial_reopen.h"

namespace vq {

struct ForwarderSettings {
  SerialOpener reopen;
  // No line per message; summary_line() every kQuietSummaryPeriod instead.
  bool quiet = false;
  std::chrono::milliseconds max_frame_age{FrameAgeGuard::kDefaultMaxAge};
  // Keyed: the absolute age bound (freshness_tokens.h).
  std::chrono::milliseconds max_round_trip{kDefaultMaxRoundTrip};
};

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

  bool keyed() const { return verifier_.has_value(); }
  // Keyed: what the next answer carries, with a new token first when
  // `new_token` (a failed random source leaves the old one, which then ages
  // out: frames are dropped, never let through).
  Answer answer(MonoTime now, bool new_token);
  // A frame passed the verifier since the last answer.
  bool unanswered_frame() const { return unanswered_frame_; }
  // The counts since the last summary_line(), as one line over `period`,
  // and a fresh count from here on.
  std::string summary_line(std::chrono::seconds period);
  bool tally_empty() const { return tally_.empty(); }

 private:
  Outcome forward(const EncodedFrame& bytes, const CommandFrame& frame);
  void print_forwarded(const CommandFrame& frame);
  // Counts and says why when the frame's token is missing or too old.
  bool passes_age_bound(const FreshnessToken& token);

  std::unique_ptr<SerialLink>& link_;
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
};

}  // namespace vq
