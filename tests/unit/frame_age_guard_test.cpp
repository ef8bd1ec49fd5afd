#include "protocol/frame_age_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using vq::FrameAgeGuard;

// The two computers' monotonic clocks start at unrelated points.
constexpr std::int64_t kSenderEpochUs = 1'000'000'000;      // sender up for 1000 s
constexpr std::int64_t kReceiverEpochUs = 259'200'000'000;  // receiver up for 3 days

struct Arrival {
  std::int64_t sent_ms;     // on the sender's clock, from its epoch
  std::int64_t arrived_ms;  // on the receiver's clock, from its epoch
};

// Frames every `step` ms from `from` to `to` (inclusive), each taking `delay` ms.
std::vector<Arrival> steady(std::int64_t from, std::int64_t to, std::int64_t step,
                            std::int64_t delay) {
  std::vector<Arrival> frames;
  for (std::int64_t t = from; t <= to; t += step) frames.push_back({t, t + delay});
  return frames;
}

// Frames every `step` ms from `from` to `to`, all held back and arriving at `at`.
std::vector<Arrival> burst(std::int64_t from, std::int64_t to, std::int64_t step, std::int64_t at) {
  std::vector<Arrival> frames;
  for (std::int64_t t = from; t <= to; t += step) frames.push_back({t, at});
  return frames;
}

std::vector<Arrival> join(std::initializer_list<std::vector<Arrival>> parts) {
  std::vector<Arrival> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::string repeat(std::size_t count, char c) {
  return std::string(count, c);
}

struct AgeCase {
  const char* name;
  std::vector<Arrival> frames;
  std::string expected;  // per frame: '.' forwarded, 'S' dropped as stale
  milliseconds max_age = FrameAgeGuard::kDefaultMaxAge;
};

void PrintTo(const AgeCase& c, std::ostream* os) {
  *os << c.name;
}

class FrameAgeGuardTest : public ::testing::TestWithParam<AgeCase> {};

TEST_P(FrameAgeGuardTest, DropsExactlyTheFramesLaterThanTheMaxAge) {
  FrameAgeGuard guard(GetParam().max_age);
  std::string got;
  for (const Arrival& frame : GetParam().frames) {
    const auto counter = static_cast<std::uint64_t>(kSenderEpochUs + frame.sent_ms * 1000);
    const vq::MonoTime arrival{microseconds(kReceiverEpochUs + frame.arrived_ms * 1000)};
    got.push_back(guard.check(counter, arrival).stale ? 'S' : '.');
  }
  EXPECT_EQ(got, GetParam().expected);
  EXPECT_EQ(guard.stale_count(),
            static_cast<std::uint64_t>(std::count(got.begin(), got.end(), 'S')));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FrameAgeGuardTest,
    ::testing::Values(
        AgeCase{"steady_delay", steady(0, 950, 50, 20), repeat(20, '.')},
        AgeCase{"first_frame_sets_the_baseline", steady(0, 950, 50, 900), repeat(20, '.')},
        AgeCase{"jitter_up_to_the_max_age", {{0, 20}, {50, 170}, {100, 320}, {150, 170}}, "...."},
        AgeCase{"one_millisecond_beyond_is_too_late",
                {{0, 20}, {50, 70}, {100, 321}, {150, 170}},
                "..S."},
        AgeCase{"faster_frame_lowers_the_baseline",
                {{0, 120}, {50, 120}, {100, 320}, {150, 421}, {200, 220}},
                "...S."},
        AgeCase{"shorter_max_age", {{0, 20}, {50, 120}, {100, 171}}, "..S", milliseconds(50)},
        // Frames made during a 1 s stall arrive together; only those younger than
        // the max age (made at 1800 ms or later) may drive.
        AgeCase{"stall_then_burst",
                join({steady(0, 1000, 50, 20), burst(1050, 2000, 50, 2020),
                      steady(2050, 2500, 50, 20)}),
                repeat(21, '.') + repeat(15, 'S') + repeat(5, '.') + repeat(10, '.')},
        // A stall longer than the window: the delay from before it still counts,
        // plus 2 ms of drift allowance for 10 s of silence.
        AgeCase{"stall_longer_than_the_window_then_burst",
                join({steady(0, 1000, 50, 20), burst(1050, 11000, 50, 11020),
                      steady(11050, 11500, 50, 20)}),
                repeat(21, '.') + repeat(195, 'S') + repeat(5, '.') + repeat(10, '.')},
        AgeCase{"burst_after_silence_judged_with_the_drift_allowance",
                join({steady(0, 1000, 50, 20), burst(10797, 10800, 1, 11020)}),
                repeat(21, '.') + "S..."},
        // After an hour of silence the drift allowance would be 720 ms; it is
        // capped at 50 ms, so a frame 700 ms late is still dropped and one
        // 230 ms late (180 ms beyond the capped allowance) passes.
        AgeCase{"allowance_after_an_hour_of_silence_is_capped",
                join({steady(0, 1000, 50, 20), {{3'601'000, 3'601'720}, {3'601'050, 3'601'300}}}),
                repeat(21, '.') + "S."},
        // The path's delay rises from 20 to 400 ms for good: frames are dropped
        // until the low delays have left the window (4.5 to 5 s), then forwarded.
        AgeCase{"lasting_delay_rise_is_adopted_after_the_window",
                join({steady(0, 2000, 100, 20), steady(2100, 9000, 100, 400)}),
                repeat(21, '.') + repeat(45, 'S') + repeat(25, '.')}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

struct DriftCase {
  const char* name;
  double drift_ppm;  // how much faster the sender's clock runs
};

void PrintTo(const DriftCase& c, std::ostream* os) {
  *os << c.name;
}

class FrameAgeDriftTest : public ::testing::TestWithParam<DriftCase> {};

// A simulated day at 20 frames/s with jitter and an hourly stall, with the
// sender's clock running fast or slow against the receiver's: the offset
// between them moves by 8.64 s over the day, yet each frame is judged by its
// real lateness to within a millisecond.
TEST_P(FrameAgeDriftTest, ADayOfDriftChangesNoVerdict) {
  constexpr std::int64_t kStepUs = 50'000;
  constexpr std::int64_t kDayUs = 86'400'000'000;
  constexpr std::int64_t kBaseDelayUs = 15'000;
  // The smallest jitter comes round every fourth frame, so the best delay of
  // any window is the base delay.
  constexpr std::int64_t kJitterUs[] = {0, 40'000, 90'000, 10'000};
  constexpr std::int64_t kStallUs = 610'000;  // frames 0..8 of a stall exceed 200 ms, 9.. do not

  const double rate = 1.0 + GetParam().drift_ppm * 1e-6;
  FrameAgeGuard guard;
  std::int64_t previous_arrival = 0;
  std::int64_t stall_start = -1;
  std::uint64_t expected_stale = 0;
  std::int64_t worst_error_us = 0;
  std::size_t frame = 0;
  for (std::int64_t sent = 0; sent <= kDayUs; sent += kStepUs, ++frame) {
    if (sent % 3'600'000'000 == 1'800'000'000) stall_start = sent;  // half past every hour
    std::int64_t arrival = sent + kBaseDelayUs + kJitterUs[frame % 4];
    if (stall_start >= 0 && sent < stall_start + kStallUs) {
      arrival = stall_start + kStallUs + kBaseDelayUs;
    }
    arrival = std::max(arrival, previous_arrival);  // one TCP stream keeps its order
    previous_arrival = arrival;

    const auto counter =
        static_cast<std::uint64_t>(kSenderEpochUs + std::llround(static_cast<double>(sent) * rate));
    const auto verdict =
        guard.check(counter, vq::MonoTime{microseconds(kReceiverEpochUs + arrival)});
    const std::int64_t real_lateness = arrival - sent - kBaseDelayUs;
    const bool should_drop = real_lateness > 200'000;
    ASSERT_EQ(verdict.stale, should_drop)
        << "frame sent at " << sent << " us, real lateness " << real_lateness << " us, judged "
        << verdict.lateness.count() << " us";
    if (should_drop) ++expected_stale;
    worst_error_us = std::max(worst_error_us, std::abs(verdict.lateness.count() - real_lateness));
  }
  EXPECT_EQ(expected_stale, 24u * 9u);
  EXPECT_EQ(guard.stale_count(), expected_stale);
  // The best delay may be up to one window old: drift x 5 s.
  EXPECT_LE(worst_error_us, static_cast<std::int64_t>(std::abs(GetParam().drift_ppm) * 5.0) + 2);
  RecordProperty("worst_lateness_error_us", std::to_string(worst_error_us));
}

INSTANTIATE_TEST_SUITE_P(Clocks, FrameAgeDriftTest,
                         ::testing::Values(DriftCase{"sender_100ppm_fast", 100.0},
                                           DriftCase{"sender_100ppm_slow", -100.0},
                                           DriftCase{"sender_500ppm_slow", -500.0},
                                           DriftCase{"no_drift", 0.0}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(FrameAgeGuard, LatenessIsReportedAgainstTheBestDelay) {
  FrameAgeGuard guard;
  const auto at = [](std::int64_t ms) { return vq::MonoTime{milliseconds(ms)}; };
  EXPECT_EQ(guard.check(1'000'000, at(5'000)).lateness, microseconds(0));
  EXPECT_EQ(guard.check(1'050'000, at(5'080)).lateness, microseconds(30'000));
  EXPECT_EQ(guard.check(1'100'000, at(5'090)).lateness, microseconds(0));
  EXPECT_EQ(guard.check(1'150'000, at(5'140)).lateness, microseconds(0));
  EXPECT_EQ(guard.check(1'200'000, at(5'440)).lateness, microseconds(250'000));
  EXPECT_EQ(guard.stale_count(), 1u);
}

TEST(FrameAgeGuard, ClockThatStepsBackIsTreatedAsStandingStill) {
  FrameAgeGuard guard;
  const auto at = [](std::int64_t ms) { return vq::MonoTime{milliseconds(ms)}; };
  EXPECT_FALSE(guard.check(1'000'000, at(10'000)).stale);
  EXPECT_FALSE(guard.check(1'050'000, at(10'050)).stale);
  // Arrival one second earlier than the previous one: not a fresh window.
  EXPECT_FALSE(guard.check(1'100'000, at(9'100)).stale);
  EXPECT_TRUE(guard.check(1'150'000, at(10'400)).stale);
}

TEST(FrameAgeGuard, ExtremeCountersFailSafe) {
  FrameAgeGuard guard;
  const vq::MonoTime t0{std::chrono::seconds(100)};
  EXPECT_FALSE(guard.check(100'000'000, t0).stale);
  // From the far past, also when the counter wraps to just before zero.
  EXPECT_TRUE(guard.check(0, t0 + milliseconds(1)).stale);
  EXPECT_TRUE(guard.check(std::numeric_limits<std::uint64_t>::max(), t0 + milliseconds(2)).stale);
  // From the far future: it becomes the best delay, so ordinary frames are
  // dropped as stale until it has left the window, and none is forwarded early.
  EXPECT_FALSE(guard.check(std::uint64_t{1} << 63, t0 + milliseconds(3)).stale);
  std::string got;
  for (std::int64_t k = 1; k <= 120; ++k) {
    const auto counter = static_cast<std::uint64_t>(100'000'000 + k * 50'000);
    got.push_back(guard.check(counter, t0 + milliseconds(k * 50)).stale ? 'S' : '.');
  }
  EXPECT_EQ(got, repeat(99, 'S') + repeat(21, '.'));
}

}  // namespace
