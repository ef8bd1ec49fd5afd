// The sender's link health meter and its dashboard line, the quiet
// receiver's summary line, and the serial reopen window.
#include "transport/link_health.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "transport/receiver_summary.h"
#include "transport/serial_reopen.h"

namespace vq {
namespace {

using namespace std::chrono_literals;
using Time = LinkHealthMeter::Steady::time_point;

TEST(LinkHealthTest, RoundTripsWorstOfTheWindowAndSilence) {
  const Time t0{};
  LinkHealthMeter meter(t0);
  EXPECT_EQ(format_link_health(meter.health(t0)), "round trip -\npath: stream");
  EXPECT_TRUE(meter.ping_due(t0));

  const auto first = meter.ping_sent(t0);
  EXPECT_FALSE(meter.ping_due(t0 + 999ms));
  EXPECT_TRUE(meter.ping_due(t0 + 1000ms));
  meter.pong_received(first, t0 + 40ms);
  const auto second = meter.ping_sent(t0 + 1000ms);
  meter.pong_received(second, t0 + 1012500us);
  LinkHealth health = meter.health(t0 + 1100ms);
  EXPECT_EQ(health.last_rtt, std::optional<std::chrono::microseconds>(12500us));
  EXPECT_EQ(health.worst_rtt, std::optional<std::chrono::microseconds>(40ms));
  EXPECT_FALSE(health.unanswered);
  EXPECT_EQ(format_link_health(health), "round trip 12.5 ms (worst 40.0 ms in 10 s)\npath: stream");

  // The 40 ms pong falls out of the 10 s window.
  const auto third = meter.ping_sent(t0 + 10500ms);
  meter.pong_received(third, t0 + 10503ms);
  EXPECT_EQ(format_link_health(meter.health(t0 + 10600ms)),
            "round trip 3.0 ms (worst 12.5 ms in 10 s)\npath: stream");

  // Pongs stop: "no answer" once a ping has waited more than 2 s, counted
  // from the last pong.
  meter.ping_sent(t0 + 11500ms);
  EXPECT_FALSE(meter.health(t0 + 13400ms).unanswered);
  health = meter.health(t0 + 14000ms);
  EXPECT_TRUE(health.unanswered);
  EXPECT_EQ(format_link_health(health), "round trip: no answer for 3 s\npath: stream");
  // A pong for an unknown ping changes nothing.
  meter.pong_received(9999, t0 + 14100ms);
  EXPECT_TRUE(meter.health(t0 + 14200ms).unanswered);
}

// Round trips measured on arrival (the kernel's, or datagram answers) replace
// the pong figures, which are read a frame period late; the loss is the share
// lost of what was sent within the window; the bound and the path are shown,
// and a round trip beyond the bound gets its own line.
TEST(LinkHealthTest, MeasuredRoundTripsLossPathAndBound) {
  const Time t0{};
  LinkHealthMeter meter(t0);
  const auto ping = meter.ping_sent(t0);
  meter.pong_received(ping, t0 + 20ms);
  meter.round_trip_measured(t0 + 30ms, 100us);
  meter.round_trip_measured(t0 + 130ms, 300us);
  meter.round_trip_measured(t0 + 230ms, 120us);
  meter.totals(t0 - 10s, {1000, 10});
  meter.totals(t0 - 5s, {1200, 12});
  meter.totals(t0 - 1s, {2000, 30});
  EXPECT_EQ(format_link_health(meter.health(t0 + 240ms)),
            "round trip 0.12 ms (worst 0.30 ms in 10 s)  loss 2.0%\npath: stream");

  // Over the 10 s up to a second ago only: from the entry at -5 s, the newest
  // at or before the window's start, (31 - 12) of (2100 - 1200).
  meter.totals(t0 + 5s, {2100, 31});
  EXPECT_NEAR(*meter.health(t0 + 6s).loss_percent, 100.0 * 19 / 900, 1e-9);

  meter.set_path(vq::LinkPath::Datagram);
  meter.set_age_bound(500ms);
  meter.round_trip_measured(t0 + 6100ms, 620ms);
  EXPECT_EQ(format_link_health(meter.health(t0 + 6100ms)),
            "round trip 620.0 ms (worst 620.0 ms in 10 s)  loss 2.1%\n"
            "path: datagram  age bound 500 ms\n"
            "round trip 620 ms exceeds the 500 ms bound");
  meter.set_path(vq::LinkPath::StreamUdpBlocked);
  meter.round_trip_measured(t0 + 6200ms, 80ms);
  EXPECT_EQ(format_link_health(meter.health(t0 + 6200ms)),
            "round trip 80.0 ms (worst 620.0 ms in 10 s)  loss 2.1%\n"
            "path: stream (UDP blocked)  age bound 500 ms");
  meter.set_path(vq::LinkPath::Both);
  EXPECT_EQ(format_link_health(meter.health(t0 + 6200ms)),
            "round trip 80.0 ms (worst 620.0 ms in 10 s)  loss 2.1%\n"
            "path: both  age bound 500 ms");
  meter.set_path(vq::LinkPath::StreamDatagramLoss);
  EXPECT_EQ(format_link_health(meter.health(t0 + 6200ms)),
            "round trip 80.0 ms (worst 620.0 ms in 10 s)  loss 2.1%\n"
            "path: stream (datagram loss)  age bound 500 ms");
}

// Resends the peer reported receiving twice (TCP's D-SACK) were only late:
// they are not loss. A duplicate reported in the window for a resend from
// before it takes the figure to nothing, not below.
TEST(LinkHealthTest, ResendsThePeerReceivedTwiceAreNotLoss) {
  const Time t0{};
  LinkHealthMeter meter(t0);
  meter.totals(t0, {1000, 10, 4});
  // 200 sent, 9 resent, 6 of them received twice: 3 lost.
  meter.totals(t0 + 2s, {1200, 19, 10});
  EXPECT_NEAR(*meter.health(t0 + 3s).loss_percent, 100.0 * 3 / 200, 1e-9);
  meter.totals(t0 + 13s, {1300, 19, 12});
  EXPECT_EQ(*meter.health(t0 + 14s).loss_percent, 0.0);
  EXPECT_EQ(format_link_health(meter.health(t0 + 14s)), "round trip -  loss 0.0%\npath: stream");
}

// The report that a resend arrived twice comes a round trip after it: a
// resend is judged only once it is a second old, so one that was only late is
// never shown as loss, not even until its report arrives; one never reported
// twice is loss from then on.
TEST(LinkHealthTest, AResendIsJudgedOnlyOnceItsDuplicateReportHadTimeToArrive) {
  const Time t0{};
  LinkHealthMeter meter(t0);
  meter.totals(t0, {100, 0, 0});
  // A resend whose original is only late; the report is on its way.
  meter.totals(t0 + 500ms, {110, 1, 0});
  EXPECT_EQ(*meter.health(t0 + 550ms).loss_percent, 0.0);
  // It comes a round trip later.
  meter.totals(t0 + 600ms, {111, 1, 1});
  EXPECT_EQ(*meter.health(t0 + 1500ms).loss_percent, 0.0);
  EXPECT_EQ(*meter.health(t0 + 1600ms).loss_percent, 0.0);
  EXPECT_EQ(*meter.health(t0 + 2600ms).loss_percent, 0.0);

  // A resend that is never reported twice: nothing shown for its first
  // second, then 1 of the 40 sent.
  meter.totals(t0 + 2s, {140, 2, 1});
  EXPECT_EQ(*meter.health(t0 + 2900ms).loss_percent, 0.0);
  EXPECT_NEAR(*meter.health(t0 + 3s).loss_percent, 100.0 * 1 / 40, 1e-9);
  // Out of the window again 10 s after that second.
  meter.totals(t0 + 14s, {400, 2, 1});
  EXPECT_EQ(*meter.health(t0 + 15s).loss_percent, 0.0);
}

TEST(ReceiverSummaryTest, CountsEveryReasonOnOneLine) {
  ForwardingTally tally;
  EXPECT_TRUE(tally.empty());
  tally.forwarded = 200;
  tally.text = 1;
  tally.count_invalid(FrameError::CrcMismatch);
  tally.count_invalid(FrameError::CrcMismatch);
  tally.serial_reopens = 1;
  tally.out_of_range = 4;
  EXPECT_EQ(tally.dropped(), 7u);
  EXPECT_EQ(format_tally(tally, 10s),
            "last 10 s: forwarded 200 frames, dropped 7 (text 1, size 0, InvalidMagic 0, "
            "UnsupportedVersion 0, CrcMismatch 2, OutOfRange 4), serial reopens 1");
}

class NamedLink : public SerialLink {
 public:
  Status write_all(const std::uint8_t*, std::size_t) override { return ok(); }
  const std::string& name() const override { return name_; }

 private:
  std::string name_ = "ok";
};

TEST(SerialReopenTest, RetriesWithinTheWindowThenGivesTheLastError) {
  struct Case {
    const char* name;
    int failures_before_success;  // -1: never succeeds
    int expected_calls;
    bool opened;
  };
  const Case cases[] = {
      {"first_attempt", 0, 1, true},
      {"after_three_failures", 3, 4, true},
      {"never", -1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    const auto started = std::chrono::steady_clock::now();
    auto opened = reopen_within(
        [&]() -> Result<std::unique_ptr<SerialLink>> {
          ++calls;
          if (c.failures_before_success >= 0 && calls > c.failures_before_success) {
            return std::unique_ptr<SerialLink>(std::make_unique<NamedLink>());
          }
          return fail("attempt " + std::to_string(calls) + " failed");
        },
        300ms, 50ms);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(static_cast<bool>(opened), c.opened);
    if (c.expected_calls > 0) {
      EXPECT_EQ(calls, c.expected_calls);
    }
    if (!c.opened) {
      // Tried until the window closed, and no longer than one step past it.
      EXPECT_GE(took, 300ms);
      EXPECT_GE(calls, 4);
      EXPECT_EQ(opened.error().text(), "attempt " + std::to_string(calls) + " failed");
    }
  }
}

}  // namespace
}  // namespace vq
