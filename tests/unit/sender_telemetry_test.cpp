/*
 * Feeds hand-built relayed messages to SenderTelemetry and checks the report, the counters and the
 * console lines that come out. The helpers make a telemetry frame, give it a relay number, and
 * either sign it or encode it open, while settings() sets up the matching kind of link. Command
 * frames are noted with frame_sent() before the telemetry naming them is taken, because the round
 * trip is measured from that note. Time is passed in as offsets from kStart, so nothing waits on a
 * real clock. The last test skips SenderTelemetry and formats a report filled in by hand.
 */
#include "transport/sender_telemetry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/console.h"
#include "protocol/frame.h"
#include "protocol/relayed_telemetry.h"
#include "protocol/telemetry_frame.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using vq::MachineFeed;
using vq::MachineReport;
using vq::MonoTime;
using vq::RelayedTelemetry;
using vq::SenderTelemetry;
using vq::SenderTelemetryCounts;
using vq::SenderTelemetrySettings;
using vq::SessionKey;
using vq::TelemetryFrame;

const MonoTime kStart = MonoTime{} + 100s;

// Keys with different fill bytes are different keys. The links here use fill 1, so a message
// signed with fill 2 carries a tag that does not match.
SessionKey key(std::uint8_t fill) {
  vq::crypto::HmacKey bytes{};
  bytes.fill(fill);
  return SessionKey(bytes);
}

TelemetryFrame machine(std::uint8_t state, std::uint16_t seq, std::uint16_t supply_mv) {
  TelemetryFrame frame;
  frame.state = state;
  frame.seq = seq;
  frame.supply_mv = supply_mv;
  frame.uptime_s = 40;
  return frame;
}

// Its seq of 7 names the command frame that the tests send first, which is what lets a round trip
// be worked out.
const TelemetryFrame kArmed = machine(vq::kMachineArmed, 7, 7400);
// What a forger would like the operator to see.
const TelemetryFrame kForgedCalm = machine(0, 7, 6123);

// The relay number is separate from the frame's seq: it orders the messages, and the same
// telemetry may be relayed under several numbers.
RelayedTelemetry relayed(const TelemetryFrame& frame, std::uint64_t number) {
  RelayedTelemetry message;
  message.telemetry = vq::encode_telemetry_frame(frame);
  message.relay_number = number;
  return message;
}

// The default key_fill matches settings(true); another value gives a message of the right size
// that fails on its tag.
Bytes keyed(const TelemetryFrame& frame, std::uint64_t number, std::uint8_t key_fill = 1) {
  const auto message = vq::RelayedTelemetrySigner(key(key_fill)).sign(relayed(frame, number));
  return Bytes(message.begin(), message.end());
}

// Without a tag the message differs in size from a keyed one, so either form on the other kind of
// link is counted as wrong_size.
Bytes open_message(const TelemetryFrame& frame, std::uint64_t number) {
  const auto message = vq::encode_open_relayed(relayed(frame, number));
  return Bytes(message.begin(), message.end());
}

// Without a key, session_key stays unset and the link takes open messages. Tests that read the
// console turn print_events on themselves.
SenderTelemetrySettings settings(bool with_key, MachineFeed feed = MachineFeed::Offered) {
  SenderTelemetrySettings settings;
  settings.feed = feed;
  if (with_key) settings.session_key = key(1);
  settings.print_events = false;
  return settings;
}

// Everything a dropped message must leave as it was.
void expect_same(const MachineReport& a, const MachineReport& b, const std::string& name) {
  EXPECT_EQ(a.feed, b.feed) << name;
  EXPECT_EQ(a.view.telemetry, b.view.telemetry) << name;
  EXPECT_EQ(a.view.frames, b.view.frames) << name;
  EXPECT_EQ(a.telemetry_at, b.telemetry_at) << name;
  EXPECT_EQ(a.freshness.round_trip, b.freshness.round_trip) << name;
  EXPECT_EQ(a.freshness.command_age_bound, b.freshness.command_age_bound) << name;
}

struct DropCase {
  const char* name;
  bool keyed_link;
  std::function<Bytes()> message;
  // A pointer to member lets each row name the one counter it expects to rise; it is read as
  // counts().*c.counted.
  std::uint64_t SenderTelemetryCounts::*counted;
};

// One genuine message (relay number 5) is taken first; then each case's
// message is dropped, counted under its reason, and changes nothing.
TEST(SenderTelemetry, DroppedMessagesAreCountedAndNeverChangeWhatIsShown) {
  // Rows about tag, size or CRC use relay number 6 where they carry one. That is above the 5
  // already taken, so the number cannot be the reason for the drop. The not_rising rows are
  // correctly formed and fail on their number alone.
  const std::vector<DropCase> cases = {
      {"forged tag, higher number", true, [] { return keyed(kForgedCalm, 6, 2); },
       &SenderTelemetryCounts::bad_tag},
      {"genuine bytes, one tag bit flipped", true,
       [] {
         Bytes message = keyed(kForgedCalm, 6);
         message.back() ^= 0x01;
         return message;
       },
       &SenderTelemetryCounts::bad_tag},
      {"telemetry changed under a genuine tag", true,
       [] {
         Bytes message = keyed(kArmed, 6);
         const Bytes calm = keyed(kForgedCalm, 6);
         // Only the telemetry at the front is replaced. The tag at the end was made over kArmed,
         // so it no longer fits the bytes it covers.
         std::copy_n(calm.begin(), vq::kTelemetryFrameSize, message.begin());
         return message;
       },
       &SenderTelemetryCounts::bad_tag},
      {"replay of the genuine message", true, [] { return keyed(kArmed, 5); },
       &SenderTelemetryCounts::not_rising},
      {"older genuine message", true, [] { return keyed(kForgedCalm, 4); },
       &SenderTelemetryCounts::not_rising},
      {"open message on a keyed link", true, [] { return open_message(kForgedCalm, 6); },
       &SenderTelemetryCounts::wrong_size},
      {"an answer's size", true, [] { return Bytes(vq::kAnswerSize, 0); },
       &SenderTelemetryCounts::wrong_size},
      {"genuine tag over a telemetry frame with a bad CRC", true,
       [] {
         RelayedTelemetry message = relayed(kForgedCalm, 6);
         // The CRC is damaged before signing, so the tag matches and only the check of the
         // telemetry frame itself can refuse the message.
         message.telemetry[vq::kTelemetryOffsetCrc] ^= 0xFF;
         const auto signed_message = vq::RelayedTelemetrySigner(key(1)).sign(message);
         return Bytes(signed_message.begin(), signed_message.end());
       },
       &SenderTelemetryCounts::bad_telemetry},
      {"open: replay", false, [] { return open_message(kArmed, 5); },
       &SenderTelemetryCounts::not_rising},
      {"open: keyed size", false, [] { return keyed(kForgedCalm, 6); },
       &SenderTelemetryCounts::wrong_size},
      {"open: empty", false, [] { return Bytes(); }, &SenderTelemetryCounts::wrong_size},
      {"open: bad CRC", false,
       [] {
         Bytes message = open_message(kForgedCalm, 6);
         // An open message has no tag, so the CRC is what catches the flipped bit.
         message[3] ^= 0x01;
         return message;
       },
       &SenderTelemetryCounts::bad_telemetry},
  };
  for (const DropCase& c : cases) {
    // A new object for each case keeps the counters separate, so the expected 1 belongs to this
    // row alone.
    SenderTelemetry telemetry(settings(c.keyed_link), kStart);
    // Sending seq 7 first gives the genuine message a round trip of 60 ms, so expect_same()
    // compares a real figure and not two empty ones.
    telemetry.frame_sent(vq::encode_frame(vq::make_command_frame(7, true, false, false, 0, 0)),
                         kStart);
    telemetry.take(c.keyed_link ? keyed(kArmed, 5) : open_message(kArmed, 5), kStart + 60ms);
    ASSERT_EQ(telemetry.counts().taken, 1u) << c.name;
    const MachineReport before = telemetry.report(kStart + 100ms);
    ASSERT_EQ(before.view.telemetry, kArmed) << c.name;

    telemetry.take(c.message(), kStart + 80ms);
    // This asks for the same moment as the earlier report, so a difference can come only from the
    // dropped message and not from time passing.
    const MachineReport after = telemetry.report(kStart + 100ms);
    expect_same(before, after, c.name);
    EXPECT_EQ(telemetry.counts().taken, 1u) << c.name;
    EXPECT_EQ(telemetry.counts().*c.counted, 1u) << c.name;
  }
}

TEST(SenderTelemetry, TakesRisingMessagesIntoTheViewAndTheFreshnessFigures) {
  for (const bool with_key : {true, false}) {
    auto message = [with_key](const TelemetryFrame& frame, std::uint64_t number) {
      return with_key ? keyed(frame, number) : open_message(frame, number);
    };
    SenderTelemetry telemetry(settings(with_key), kStart);
    // seq 7 leaves, then its keepalive, then seq 8 as a datagram would.
    const auto frame = [](std::uint16_t seq) {
      return vq::encode_frame(vq::make_command_frame(seq, true, false, false, 0, 0));
    };
    telemetry.frame_sent(frame(7), kStart);
    // The repeat must not restart the measurement: the round trip below is 130 ms from the first
    // send, where the repeat would give 80 ms.
    telemetry.frame_sent(frame(7), kStart + 50ms);
    telemetry.frame_sent(frame(8), kStart + 90ms);
    telemetry.take(message(kArmed, 1), kStart + 130ms);
    MachineReport report = telemetry.report(kStart + 150ms);
    EXPECT_EQ(report.feed, MachineFeed::Offered);
    EXPECT_EQ(report.view.telemetry, kArmed);
    EXPECT_TRUE(report.view.live);
    // Age runs from when the message was taken to when the report is asked for: 150 - 130 = 20 ms.
    EXPECT_EQ(report.view.age, 20ms);
    EXPECT_EQ(report.telemetry_at, kStart + 130ms);
    ASSERT_TRUE(report.freshness.round_trip.has_value()) << with_key;
    EXPECT_EQ(*report.freshness.round_trip, 130ms);  // from seq 7's first send

    // Numbers may skip (the receiver sends only the newest); seq 8 named.
    TelemetryFrame next = kArmed;
    next.seq = 8;
    telemetry.take(message(next, 4), kStart + 200ms);
    report = telemetry.report(kStart + 200ms);
    EXPECT_EQ(report.view.telemetry, next);
    // Seq 8 left at 90 ms and its telemetry was taken at 200 ms, hence 110 ms.
    EXPECT_EQ(*report.freshness.round_trip, 110ms);
    EXPECT_EQ(telemetry.counts().taken, 2u);
  }
}

TEST(SenderTelemetry, AReceiverThatOffersNoneIsNeverRead) {
  vq::CapturingConsole console;
  vq::ScopedThreadConsole scope(&console);
  SenderTelemetrySettings without = settings(true, MachineFeed::NotOfferedByReceiver);
  without.print_events = true;
  SenderTelemetry telemetry(without, kStart);
  // The message is correctly signed, yet it is counted as unasked and not examined further,
  // because the receiver said it offers no telemetry.
  telemetry.take(keyed(kArmed, 1), kStart + 10ms);
  // On an offered feed, five seconds of silence would print a loss; here the console must stay
  // empty.
  telemetry.tick(kStart + 5s);
  const MachineReport report = telemetry.report(kStart + 5s);
  EXPECT_EQ(report.feed, MachineFeed::NotOfferedByReceiver);
  EXPECT_FALSE(report.view.telemetry.has_value());
  EXPECT_EQ(telemetry.counts().unasked, 1u);
  EXPECT_EQ(telemetry.counts().taken, 0u);
  EXPECT_EQ(console.out(), "");
  EXPECT_EQ(vq::sender_machine_line(report), vq::kNoTelemetryLine);
}

// The events print as they happen, the same lines as on the receiver's
// console; dropped messages print nothing.
TEST(SenderTelemetry, SaysTripRecoveryAndLossOnTheConsole) {
  vq::CapturingConsole console;
  vq::ScopedThreadConsole scope(&console);
  SenderTelemetrySettings with_lines = settings(true);
  with_lines.print_events = true;
  SenderTelemetry telemetry(with_lines, kStart);
  // The trip count and the 260 ms since the last valid frame both reappear in the expected TRIPPED
  // line.
  TelemetryFrame tripped = machine(vq::kMachineFailsafe, 7, 7400);
  tripped.failsafe_trips = 1;
  tripped.ms_since_frame = 260;
  // The trip count stays at 1 while the state moves from failsafe to latched, which is reported as
  // a recovery with the outputs still held.
  TelemetryFrame recovered = machine(vq::kMachineLatched, 9, 7400);
  recovered.failsafe_trips = 1;

  telemetry.take(keyed(kArmed, 1), kStart + 100ms);
  telemetry.take(keyed(tripped, 2), kStart + 200ms);
  telemetry.take(keyed(kForgedCalm, 3, 2), kStart + 250ms);  // forged: silent
  telemetry.take(keyed(kArmed, 1), kStart + 260ms);          // replay: silent
  // This has the same number, 3, as the message with the wrong key. A rejected message must not
  // use up its number, or this one would be dropped as not rising.
  telemetry.take(keyed(recovered, 3), kStart + 300ms);
  // The silence is timed from the last message taken, at 300 ms. This tick comes 900 ms later,
  // still too early for a loss; the next two come at 1.0 s and 1.1 s.
  telemetry.tick(kStart + 1200ms);
  EXPECT_EQ(console.out().find("lost"), std::string::npos) << console.out();
  telemetry.tick(kStart + 1300ms);
  telemetry.tick(kStart + 1400ms);

  const std::string out = console.out();
  // These are only the beginnings of lines. The last stops after "1." so that it fits a loss
  // announced at either of the two late ticks.
  const std::vector<std::string> expected = {
      "machine: telemetry received: armed=1 ",
      "machine: failsafe TRIPPED (1 trip): no valid frame for 260 ms",
      "machine: failsafe recovered: valid frames again, outputs held safe",
      "machine: telemetry LOST: none for 1.",
  };
  std::size_t at = 0;
  for (const std::string& line : expected) {
    const std::size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << out;
    // Each search starts where the previous line was found, so the events must also appear in this
    // order.
    at = found;
  }
  // Exactly four lines means that the dropped messages printed nothing and that the second late
  // tick did not repeat the loss.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4) << out;
  // 6.12V would be the supply of kForgedCalm, 6123 mV, so its absence shows that none of that
  // telemetry was printed.
  EXPECT_EQ(out.find("6.12V"), std::string::npos) << out;
  EXPECT_FALSE(telemetry.report(kStart + 1400ms).view.live);
}

// With the feed offered but nothing relayed, the loss is said after a second
// (the machine is silent, or the path drops every message).
TEST(SenderTelemetry, NothingRelayedIsALossAfterASecond) {
  vq::CapturingConsole console;
  vq::ScopedThreadConsole scope(&console);
  SenderTelemetrySettings with_lines = settings(false);
  with_lines.print_events = true;
  SenderTelemetry telemetry(with_lines, kStart);
  // With no message taken yet, the silence is timed from the start time given to the constructor:
  // nothing at 900 ms, the loss by 1100 ms.
  telemetry.tick(kStart + 900ms);
  EXPECT_EQ(console.out(), "");
  telemetry.tick(kStart + 1100ms);
  EXPECT_NE(console.out().find("machine: no telemetry: "), std::string::npos) << console.out();
  EXPECT_EQ(vq::sender_machine_line(telemetry.report(kStart + 1100ms)),
            "machine: no telemetry relayed yet");
}

// An empty round_trip or bound means the figure is unknown, and its phrase is then left out of the
// line along with its comma.
struct LineCase {
  const char* name;
  std::optional<std::chrono::milliseconds> round_trip;
  std::optional<std::chrono::milliseconds> bound;
  const char* tail;
};

TEST(SenderMachineLine, AppendsTheFiguresThatAreKnown) {
  const std::vector<LineCase> cases = {
      {"both", 162ms, 195ms, "telemetry 40 ms old, round trip 162 ms, command at most 195 ms old"},
      {"round trip only (failsafe)", 162ms, std::nullopt, "telemetry 40 ms old, round trip 162 ms"},
      {"neither", std::nullopt, std::nullopt, "telemetry 40 ms old"},
  };
  for (const LineCase& c : cases) {
    MachineReport report;
    report.feed = MachineFeed::Offered;
    report.view.telemetry = kArmed;
    report.view.live = true;
    report.view.age = 40ms;
    report.freshness.round_trip = c.round_trip;
    report.freshness.command_age_bound = c.bound;
    const std::string line = vq::sender_machine_line(report);
    // The whole line is compared, so the order of the fields and the separators are fixed too. The
    // front part comes from kArmed and is the same in each case.
    EXPECT_EQ(line,
              std::string("machine: armed=1 failsafe=0 latch=0 refused=0 trips=0 supply=7.40V "
                          "rejected=0 ") +
                  c.tail)
        << c.name;
  }
}

}  // namespace
