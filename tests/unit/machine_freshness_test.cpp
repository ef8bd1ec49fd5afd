#include "bridge/machine_freshness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "protocol/telemetry_frame.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using vq::MachineFreshness;
using vq::MonoTime;
using vq::TelemetryFrame;

const MonoTime kStart = MonoTime{} + 100s;

TelemetryFrame applied(std::uint16_t seq, std::uint16_t ms_since_frame, std::uint8_t state = 0) {
  TelemetryFrame frame;
  frame.seq = seq;
  frame.ms_since_frame = ms_since_frame;
  frame.state = state;
  return frame;
}

TEST(MachineFreshness, RoundTripRunsFromTheFirstSendOfASeqToTheFirstTelemetryNamingIt) {
  MachineFreshness freshness;
  freshness.frame_sent(7, kStart);
  freshness.frame_sent(7, kStart + 50ms);  // keepalive: same seq
  freshness.telemetry_arrived(applied(7, 10), kStart + 80ms);
  // A later telemetry naming the same seq is no new sample: it would count
  // the time the stick stood still.
  freshness.telemetry_arrived(applied(7, 30), kStart + 180ms);
  const vq::MachineFreshnessFigures figures = freshness.figures(kStart + 200ms);
  ASSERT_TRUE(figures.round_trip.has_value());
  EXPECT_EQ(*figures.round_trip, 80ms);
  EXPECT_EQ(*figures.round_trip_worst, 80ms);
  // 20 ms since the telemetry came, 30 ms since the machine's last frame,
  // and the worst round trip for the ways out and back.
  EXPECT_EQ(*figures.command_age_bound, 20ms + 30ms + 80ms);
}

TEST(MachineFreshness, WorstRoundTripIsTakenOverTheWindowOnly) {
  MachineFreshness freshness({.window = 1000ms, .match_within = 5000ms});
  freshness.frame_sent(1, kStart);
  freshness.telemetry_arrived(applied(1, 0), kStart + 300ms);
  freshness.frame_sent(2, kStart + 900ms);
  freshness.telemetry_arrived(applied(2, 0), kStart + 950ms);
  EXPECT_EQ(*freshness.figures(kStart + 1000ms).round_trip_worst, 300ms);
  EXPECT_EQ(*freshness.figures(kStart + 1000ms).round_trip, 50ms);
  EXPECT_EQ(*freshness.figures(kStart + 1400ms).round_trip_worst, 50ms);
  // A stick held still: no new seq for longer than the window, yet the
  // machine keeps reporting; the newest round trip stands for the worst.
  freshness.telemetry_arrived(applied(2, 20), kStart + 5000ms);
  const vq::MachineFreshnessFigures still = freshness.figures(kStart + 5010ms);
  EXPECT_EQ(*still.round_trip_worst, 50ms);
  EXPECT_EQ(*still.command_age_bound, 10ms + 20ms + 50ms);
}

struct NoSampleCase {
  const char* name;
  TelemetryFrame telemetry;
};

TEST(MachineFreshness, TelemetryThatNamesNoFrameOfOursGivesNoFigures) {
  const NoSampleCase cases[] = {
      {"a seq never sent", applied(99, 10)},
      {"no valid frame since power-on", applied(5, 10, vq::kMachineNoFrameYet)},
  };
  for (const NoSampleCase& c : cases) {
    MachineFreshness freshness;
    freshness.frame_sent(5, kStart);
    freshness.telemetry_arrived(c.telemetry, kStart + 40ms);
    const vq::MachineFreshnessFigures figures = freshness.figures(kStart + 50ms);
    EXPECT_FALSE(figures.round_trip.has_value()) << c.name;
    EXPECT_FALSE(figures.command_age_bound.has_value()) << c.name;
  }
}

TEST(MachineFreshness, AMatchTooOldOrFromBeforeForgettingIsNoSample) {
  MachineFreshness stale({.window = 10000ms, .match_within = 1000ms});
  stale.frame_sent(3, kStart);
  stale.telemetry_arrived(applied(3, 0), kStart + 1500ms);
  EXPECT_FALSE(stale.figures(kStart + 1500ms).round_trip.has_value());

  MachineFreshness reconnected;
  reconnected.frame_sent(3, kStart);
  reconnected.forget_sends();
  reconnected.telemetry_arrived(applied(3, 0), kStart + 40ms);
  EXPECT_FALSE(reconnected.figures(kStart + 40ms).round_trip.has_value());
}

TEST(MachineFreshness, InFailsafeTheMachineAppliesNoCommandSoThereIsNoAgeBound) {
  MachineFreshness freshness;
  freshness.frame_sent(4, kStart);
  freshness.telemetry_arrived(applied(4, 5), kStart + 40ms);
  ASSERT_TRUE(freshness.figures(kStart + 50ms).command_age_bound.has_value());
  freshness.telemetry_arrived(applied(4, 260, vq::kMachineFailsafe), kStart + 400ms);
  EXPECT_FALSE(freshness.figures(kStart + 410ms).command_age_bound.has_value());
  // The round trip measured before stays until the window drops it.
  EXPECT_EQ(*freshness.figures(kStart + 410ms).round_trip, 40ms);
}

TEST(MachineFreshness, TheBoundGrowsWhileNoTelemetryComes) {
  MachineFreshness freshness;
  freshness.frame_sent(8, kStart);
  freshness.telemetry_arrived(applied(8, 0), kStart + 60ms);
  const milliseconds soon = *freshness.figures(kStart + 60ms).command_age_bound;
  const milliseconds later = *freshness.figures(kStart + 2060ms).command_age_bound;
  EXPECT_EQ(later - soon, 2000ms);
}

}  // namespace
