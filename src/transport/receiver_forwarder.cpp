/*
 * Takes the messages of one session and writes each frame that passes its checks to the serial
 * port. Stream messages come in through handle and datagrams through handle_datagram. With a
 * verifier both meet in handle_signed, which checks signature, token age and lateness; without one
 * a stream message needs only the right size. Either way deliver then decodes and range-checks the
 * frame, and forward writes it, reopening the port once if the write fails. Both entry points
 * stamp taken_in_ first, because the serial write measures the frame's age from it. answer issues
 * into tokens_ the tokens that passes_age_bound later checks frames against.
 */
#include "transport/receiver_forwarder.h"

#include <array>
#include <string_view>
#include <utility>
#include <variant>

#include "base/clock.h"
#include "base/console.h"
#include "base/crypto.h"
#include "transport/link_health.h"

namespace vq {

// link_ refers to the caller's pointer, so that pointer must outlive this object, and the caller
// finds the new port in it after forward has reopened one.
FrameForwarder::FrameForwarder(std::unique_ptr<SerialLink>& link, ForwarderSettings settings,
                               std::optional<FrameVerifier> verifier)
    : link_(link), settings_(std::move(settings)), verifier_(std::move(verifier)) {
  // age_guard_ exists only together with a verifier; handle_signed dereferences both without
  // asking, so it must be reached only on a keyed link.
  if (verifier_) {
    age_guard_.emplace(settings_.max_frame_age);
    tally_.keyed = true;
    tally_.datagrams = settings_.datagrams;
    link_drops_.datagrams = settings_.datagrams;
  }
}

FrameForwarder::Outcome FrameForwarder::handle(bool text, std::span<const std::uint8_t> message) {
  taken_in_ = MonoClock::now();
  if (text) {
    ++tally_.text;
    if (!settings_.quiet) out_line("dropping unexpected text message");
    return {};
  }
  // This comes before the size check because a signed message carries a counter and a token
  // besides the frame, so kFrameSize does not apply to it.
  if (verifier_) return handle_signed(message, Path::Stream);
  if (message.size() != kFrameSize) {
    ++tally_.size;
    if (!settings_.quiet) {
      out_line("dropping payload with unexpected size: {} bytes", message.size());
    }
    return {};
  }
  EncodedFrame bytes{};
  std::copy(message.begin(), message.end(), bytes.begin());
  return deliver(bytes, false);
}

FrameForwarder::Outcome FrameForwarder::handle_datagram(std::span<const std::uint8_t> message) {
  taken_in_ = MonoClock::now();
  // Without a key nothing could vouch for a datagram, so it is ignored and not even counted.
  if (!verifier_) return {};
  // Junk is counted before any MAC is computed for it.
  if (const std::optional<FrameDrop> early = screen_signed_datagram(*verifier_, tokens_, message)) {
    count_datagram_drop(*early);
    return {};
  }
  return handle_signed(message, Path::Datagram);
}

// The order matters: nothing in the message is used until verify has passed. The frame then has to
// meet the token bound and the lateness check before deliver sees it. A frame dropped by either
// still returns authentic as true, since its signature was good.
FrameForwarder::Outcome FrameForwarder::handle_signed(std::span<const std::uint8_t> message,
                                                      Path path) {
  auto verified = verifier_->verify(message);
  if (const FrameDrop* reason = std::get_if<FrameDrop>(&verified)) {
    if (path == Path::Datagram) {
      count_datagram_drop(*reason);
      return {};
    }
    ++tally_.link.at(static_cast<std::size_t>(*reason));
    ++link_drops_.link.at(static_cast<std::size_t>(*reason));
    if (!settings_.quiet) {
      out_line("dropping signed message: {}; {}", frame_drop_text(*reason),
               format_link_drops(link_drops_));
    }
    // Only a stream message reports BadTag to the caller. A datagram with a bad tag returned the
    // default outcome above, like any other dropped datagram.
    Outcome dropped;
    if (*reason == FrameDrop::BadTag) dropped.handled = Handled::BadTag;
    return dropped;
  }
  const VerifiedFrame& frame = std::get<VerifiedFrame>(verified);
  const MonoTime now = MonoClock::now();
  // Recorded before the age checks, so the next answer reports this counter and counts the frame
  // as accepted even if it is dropped below as too old or stale.
  last_counter_ = frame.counter;
  ++verified_;
  unanswered_frame_ = true;
  // A frame that turns out too old still shows which path works, so the path is noted first.
  if (settings_.datagrams) note_path(path, now);
  if (!passes_age_bound(frame.token)) return {Handled::Dropped, true, {}};
  const FrameAgeGuard::Verdict age = age_guard_->check(frame.counter, now);
  if (age.stale) {
    ++tally_.stale;
    ++link_drops_.stale;
    if (!settings_.quiet) {
      out_line("dropping stale frame: {} ms late; {}",
               std::chrono::duration_cast<std::chrono::milliseconds>(age.lateness).count(),
               format_link_drops(link_drops_));
    }
    return {Handled::Dropped, true, {}};
  }
  return deliver(frame.frame, true);
}

// Each drop is counted, but the lines are limited per window. A window starts with the first drop
// at least one second after the previous start: with one begun at 0 ms, a drop at 999 ms still
// uses its allowance and one at 1000 ms opens a new one. Drops that print nothing still show in
// the totals of the next line.
void FrameForwarder::count_datagram_drop(FrameDrop reason) {
  ++tally_.datagram.at(static_cast<std::size_t>(reason));
  ++link_drops_.datagram.at(static_cast<std::size_t>(reason));
  if (settings_.quiet) return;
  const MonoTime now = MonoClock::now();
  if (now - drop_lines_since_ >= std::chrono::seconds(1)) {
    drop_lines_since_ = now;
    drop_lines_ = 0;
  }
  if (drop_lines_ >= kDatagramDropLinesPerSecond) return;
  ++drop_lines_;
  std::string_view why = frame_drop_text(reason);
  if (reason == FrameDrop::BadTag) why = "forged (bad tag)";
  if (reason == FrameDrop::CounterNotRising) why = "replayed or late (counter not rising)";
  out_line("dropping datagram: {}; {}", why, format_link_drops(link_drops_));
}

// Moving to datagrams takes two verified frames in a row on that path: stream, datagram, stream
// changes nothing, though the lone datagram still restarts the silence period. Moving to the
// stream takes kDatagramSilence without a datagram, and is noticed only when a stream frame
// arrives.
void FrameForwarder::note_path(Path path, MonoTime now) {
  if (!first_frame_) first_frame_ = now;
  const bool twice = last_path_ == path;
  last_path_ = path;
  if (path == Path::Datagram) {
    last_datagram_ = now;
    if (path_ == LinkPath::Datagram || !twice) return;
    path_ = LinkPath::Datagram;
    path_said_ = true;
    out_line("frames arrive as datagrams");
    return;
  }
  if (path_ == LinkPath::StreamUdpBlocked) return;
  if (path_ == LinkPath::Stream && path_said_) return;
  // If no datagram ever came, the silence is measured from the first verified frame.
  const MonoTime since = last_datagram_.value_or(*first_frame_);
  if (now - since < kDatagramSilence) return;
  if (path_ == LinkPath::Datagram) {
    out_line("frames back on the stream: no datagram for {} s",
             std::chrono::duration_cast<std::chrono::seconds>(kDatagramSilence).count());
  } else {
    out_line(
        "frames on the stream: no datagram from the sender for {} s (UDP blocked, or "
        "the sender has --no-datagram)",
        std::chrono::duration_cast<std::chrono::seconds>(kDatagramSilence).count());
  }
  path_ = LinkPath::StreamUdpBlocked;
  path_said_ = true;
}

Answer FrameForwarder::answer(MonoTime now, bool new_token) {
  if (new_token) {
    std::array<std::uint8_t, 8> random{};
    // If no random bytes are to be had, no token is issued and the answer repeats the newest one.
    if (crypto::random_bytes(random)) {
      std::uint64_t value = 0;
      for (std::uint8_t byte : random) value = (value << 8) | byte;
      tokens_.issue(now, value);
    }
  }
  unanswered_frame_ = false;
  Answer answer;
  answer.token = tokens_.newest();
  answer.last_counter = last_counter_;
  answer.accepted = verified_;
  answer.age_bound_ms = static_cast<std::uint32_t>(settings_.max_round_trip.count());
  return answer;
}

// over_bound_ makes the round trip warning appear once per episode, even when quiet. With a 200 ms
// bound, token ages of 250, 260 and 150 ms give the warning at 250, nothing more at 260 and the
// "back within" line at 150.
bool FrameForwarder::passes_age_bound(const FreshnessToken& token) {
  const AgeCheck check =
      check_token_age(tokens_, token, MonoClock::now(), settings_.max_round_trip);
  if (check.verdict == AgeVerdict::Fresh) {
    if (over_bound_) {
      over_bound_ = false;
      out_line("round trip back within the {} ms bound", settings_.max_round_trip.count());
    }
    return true;
  }
  if (check.verdict == AgeVerdict::NoToken) {
    ++tally_.no_token;
    ++link_drops_.no_token;
    if (!settings_.quiet) {
      out_line("dropping frame without a freshness token; {}", format_link_drops(link_drops_));
    }
    return false;
  }
  ++tally_.too_old;
  ++link_drops_.too_old;
  // An unknown token has no age to report, so it says nothing about the round trip and leaves
  // over_bound_ alone.
  if (!check.token_age) {
    if (!settings_.quiet) {
      out_line("dropping old frame: token unknown to this session; {}",
               format_link_drops(link_drops_));
    }
    return false;
  }
  const auto age_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*check.token_age);
  if (!settings_.quiet) {
    out_line("dropping old frame: token issued {} ms ago, beyond the {} ms bound; {}",
             age_ms.count(), settings_.max_round_trip.count(), format_link_drops(link_drops_));
  }
  if (!over_bound_) {
    over_bound_ = true;
    out_line("{}; frames are dropped until it is back within",
             round_trip_warning(*check.token_age, settings_.max_round_trip));
  }
  return false;
}

FrameForwarder::Outcome FrameForwarder::deliver(const EncodedFrame& bytes, bool authentic) {
  const auto decoded = decode_frame(bytes.data(), bytes.size());
  if (const FrameError* error = std::get_if<FrameError>(&decoded)) {
    tally_.count_invalid(*error);
    if (!settings_.quiet) out_line("dropping invalid frame: {}", frame_error_name(*error));
    return {Handled::Dropped, authentic, {}};
  }
  // The bytes go out unchanged, so what the decoder would clamp or ignore
  // must not be in them: the line printed is what the ESP32 gets.
  if (const std::optional<FrameRangeError> range = check_frame_range(bytes)) {
    ++tally_.out_of_range;
    if (!settings_.quiet) {
      out_line("dropping invalid frame: OutOfRange ({})", frame_range_error_text(*range));
    }
    return {Handled::Dropped, authentic, {}};
  }
  Outcome outcome = forward(bytes, std::get<CommandFrame>(decoded));
  // forward knows nothing of signatures and returns false here, so the caller's value is filled in
  // afterwards.
  outcome.authentic = authentic;
  return outcome;
}

void FrameForwarder::print_forwarded(const CommandFrame& frame) {
  ++tally_.forwarded;
  if (settings_.quiet) return;
  out_line("forwarded frame seq={} armed={} bucket_power={} actuator_extend={} servo={} motor={}",
           frame.seq, frame.armed, frame.bucket_power, frame.actuator_extend, frame.servo,
           frame.motor);
}

// An error means the port failed; false means the port works but the frame was too old to write;
// true means it was written. forward reopens the port only on an error.
Result<bool> FrameForwarder::write_fresh(SerialLink& link, const EncodedFrame& bytes) {
  const FrameAgeLimit limit{taken_in_, settings_.max_round_trip};
  Result<FreshWrite> written = write_fresh_frame(link, bytes, limit, MonoClock::now());
  if (!written) return fail(written.error());
  tally_.serial_age_bound = settings_.max_round_trip;
  if (written->flushed > 0) {
    // Discarded queued frames and the current one are counted apart: three flushed plus a current
    // frame that is itself too old would add four.
    tally_.serial_aged += written->flushed;
    // The first flush of a stall is reported even when quiet, later ones only when not. A write
    // that flushes nothing ends the stall.
    if (!serial_stalled_ || !settings_.quiet) {
      out_line(
          "serial port {} still held frames older than {} ms (the ESP32 is not reading); "
          "discarded {} queued frames",
          link.name(), settings_.max_round_trip.count(), written->flushed);
    }
    serial_stalled_ = true;
  } else if (written->written) {
    serial_stalled_ = false;
  }
  if (!written->written) {
    ++tally_.serial_aged;
    out_line(
        "dropping frame: {} ms old after the serial reopen, beyond the {} ms bound",
        std::chrono::duration_cast<std::chrono::milliseconds>(MonoClock::now() - taken_in_).count(),
        settings_.max_round_trip.count());
  }
  return written->written;
}

// Writes the received bytes unchanged, unless they would reach the ESP32 too
// late; on failure releases the port, opens it again (within the reopen
// window) and retries once if the frame is still young enough.
FrameForwarder::Outcome FrameForwarder::forward(const EncodedFrame& bytes,
                                                const CommandFrame& frame) {
  Result<bool> first = write_fresh(*link_, bytes);
  if (first) {
    if (!*first) return {Handled::Dropped, false, {}};
    print_forwarded(frame);
    return {Handled::Forwarded, false, {}};
  }
  out_line("serial link lost; reopening serial port...");
  ++tally_.serial_reopens;
  // With exclusive access, the same device node can only be opened again
  // once the old link lets go of it.
  link_->release();
  Result<std::unique_ptr<SerialLink>> reopened =
      reopen_within(settings_.reopen, kSerialReopenWindow, kSerialReopenStep);
  // On this return and the next, link_ still holds the released link, so SerialLost leaves no
  // usable port behind.
  if (!reopened) return {Handled::SerialLost, false, reopened.error().text()};
  // The reopen may have taken longer than the bound: the age is checked
  // again before the frame goes to the new port.
  Result<bool> retried = write_fresh(**reopened, bytes);
  if (!retried) {
    reopened->reset();
    return {Handled::SerialLost, false, retried.error().text()};
  }
  // The new port is kept even when the frame has grown too old meanwhile, because the port itself
  // works and the next frame can use it.
  link_ = std::move(*reopened);
  if (!*retried) return {Handled::Dropped, false, {}};
  print_forwarded(frame);
  return {Handled::Forwarded, false, {}};
}

std::string FrameForwarder::summary_line(std::chrono::seconds period) {
  std::string line = format_tally(tally_, period);
  // The fresh tally loses its flags, so they are set again as in the constructor. link_drops_ is
  // not reset, so the totals in the drop lines keep running across summaries.
  tally_ = ForwardingTally{};
  tally_.keyed = verifier_.has_value();
  tally_.datagrams = verifier_.has_value() && settings_.datagrams;
  return line;
}

}  // namespace vq
