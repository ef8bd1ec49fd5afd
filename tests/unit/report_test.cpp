/*
 * Checks how an eight-byte input report turns into a DecodedInput and how that turns into a line
 * of text. The exact-value tests send one raw value through all five axes at once and compare
 * floats for equality, with expectations that are binary fractions, limits of plus or minus 1, or
 * results of gained(). Other tests give each field its own byte, pass reports of the wrong shape,
 * or fill a DecodedInput by hand to reach the formatter without the decoder.
 */
#include "controller/report.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <vector>

namespace {

using vq::DecodedInput;

// With this gain an axis reaches full scale at 0.7 of its travel: 89 steps from centre give
// 0.9933, while 90 would give 1.0045 and is expected as exactly 1.
constexpr float kGain = 1.4285715f;

// A report with every axis at `axis`, trim 0x80 and switches 0x00.
std::array<std::uint8_t, 8> uniform_report(std::uint8_t axis) {
  // The leading 5 is the id that decode_report insists on. The axes follow in the order aileron,
  // elevator, throttle, knob, rudder.
  return {5, axis, axis, axis, axis, axis, 0x80, 0x00};
}

DecodedInput decode_uniform(std::uint8_t axis) {
  const auto report = uniform_report(axis);
  const auto decoded = vq::decode_report(report.data(), report.size());
  // ASSERT_TRUE needs a void function, so a failed decode is recorded here and the caller goes on
  // with a default DecodedInput instead of reading an empty optional.
  EXPECT_TRUE(decoded.has_value());
  return decoded.value_or(DecodedInput{});
}

// The single-precision result of (d / 128) * gain: the product of two floats
// is exact in double, so one conversion gives the one float rounding.
float gained(int d) {
  // No dead zone or clamp is applied, so this is the expected axis value only while d is 5 to 89
  // steps from centre on either side.
  return static_cast<float>(d / 128.0 * static_cast<double>(kGain));
}

TEST(ReportDecoding, GainIsTheFloatNearestOneOverPointSeven) {
  EXPECT_EQ(std::bit_cast<std::uint32_t>(kGain), 0x3FB6DB6Eu);
  // d = 64 gives exactly gain / 2, exposing the decoder's constant bit for bit.
  const DecodedInput half = decode_uniform(192);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(half.aileron * 2.0f), 0x3FB6DB6Eu);
  // The knob takes no gain: 64 / 128 is exactly 0.5.
  EXPECT_EQ(half.knob, 0.5f);
}

TEST(ReportDecoding, RejectsReportsOfUnknownShape) {
  const std::uint8_t seven[] = {5, 128, 128, 128, 128, 128, 0x80};
  EXPECT_FALSE(vq::decode_report(seven, sizeof seven).has_value());
  const std::uint8_t wrong_id[] = {4, 128, 128, 128, 128, 128, 0x80, 0x00};
  EXPECT_FALSE(vq::decode_report(wrong_id, sizeof wrong_id).has_value());
  // The length has to be refused before any byte is read, since there is no memory behind this
  // pointer.
  EXPECT_FALSE(vq::decode_report(nullptr, 0).has_value());
}

TEST(ReportDecoding, LongReportDecodesFromItsFirstEightBytesOnly) {
  // The filler 0xEE occurs nowhere in the head, so a field taken from beyond byte 7 would show up
  // as a difference.
  std::vector<std::uint8_t> long_report(64, 0xEE);
  const std::uint8_t head[] = {5, 10, 60, 133, 255, 200, 0x05, 0x13};
  std::copy(std::begin(head), std::end(head), long_report.begin());
  const auto from_long = vq::decode_report(long_report.data(), long_report.size());
  const auto from_head = vq::decode_report(head, sizeof head);
  ASSERT_TRUE(from_long.has_value());
  ASSERT_TRUE(from_head.has_value());
  EXPECT_EQ(*from_long, *from_head);
  EXPECT_EQ(from_long->trim, 0x05);
  EXPECT_EQ(from_long->switches, 0x13);
}

TEST(ReportDecoding, AxisValuesAreExact) {
  struct Case {
    std::uint8_t raw;
    float gained_axis;
    float knob;
  };
  // With d = raw - 128, up to 4 steps either way read as zero. The pairs 132/133 and 217/218 sit
  // on either side of the dead zone's edge and of the clamp. The knob stays at d / 128 throughout,
  // so 255 gives 127 / 128 = 0.9921875.
  const Case cases[] = {
      {124, 0.0f, 0.0f},
      {128, 0.0f, 0.0f},
      {132, 0.0f, 0.0f},
      {133, gained(5), 0.0390625f},
      {123, gained(-5), -0.0390625f},
      {217, gained(89), 0.6953125f},
      {39, gained(-89), -0.6953125f},
      {218, 1.0f, 0.703125f},
      {255, 1.0f, 0.9921875f},
      {38, -1.0f, -0.703125f},
      {0, -1.0f, -1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.raw));
    const DecodedInput input = decode_uniform(c.raw);
    EXPECT_EQ(input.aileron, c.gained_axis);
    EXPECT_EQ(input.elevator, c.gained_axis);
    EXPECT_EQ(input.throttle, c.gained_axis);
    EXPECT_EQ(input.rudder, c.gained_axis);
    EXPECT_EQ(input.knob, c.knob);
    // Dead zone values are +0.0, not -0.0.
    EXPECT_FALSE(std::signbit(input.knob) && input.knob == 0.0f);
  }
  // The table takes its expectations from gained(), so the helper itself is checked against
  // independent decimals.
  EXPECT_NEAR(gained(5), 0.0558036, 1e-7);
  EXPECT_NEAR(gained(89), 0.9933036, 1e-7);
}

TEST(ReportDecoding, AxesAreSymmetricMonotonicAndBounded) {
  DecodedInput previous = decode_uniform(0);
  for (int raw = 1; raw < 256; ++raw) {
    const DecodedInput input = decode_uniform(static_cast<std::uint8_t>(raw));
    EXPECT_GE(input.aileron, previous.aileron) << raw;
    EXPECT_GE(input.knob, previous.knob) << raw;
    EXPECT_LE(std::fabs(input.aileron), 1.0f);
    EXPECT_LE(std::fabs(input.knob), 1.0f);
    EXPECT_EQ(input.aileron == 0.0f, raw >= 124 && raw <= 132) << raw;
    if (raw >= 1 && raw <= 255 && 256 - raw <= 255) {
      // Raw values mirror about 128, so 38 pairs with 218. Raw 0 has no partner, because 256 does
      // not fit in a byte.
      const DecodedInput mirror = decode_uniform(static_cast<std::uint8_t>(256 - raw));
      EXPECT_EQ(input.aileron, -mirror.aileron) << raw;
      EXPECT_EQ(input.knob, -mirror.knob) << raw;
    }
    previous = input;
  }
}

TEST(ReportDecoding, FieldsComeFromTheirOwnBytes) {
  // The five axis bytes decode to five different values, so two swapped fields cannot go
  // unnoticed.
  const std::uint8_t report[] = {5, 0, 255, 133, 123, 217, 0x05, 0x00};
  const auto input = vq::decode_report(report, sizeof report);
  ASSERT_TRUE(input.has_value());
  EXPECT_EQ(input->aileron, -1.0f);
  EXPECT_EQ(input->elevator, 1.0f);
  EXPECT_EQ(input->throttle, gained(5));
  EXPECT_EQ(input->knob, -0.0390625f);
  EXPECT_EQ(input->rudder, gained(89));
  EXPECT_EQ(vq::format_decoded(*input),
            "aileron=-1.000, elevator=+1.000, throttle=+0.056, knob=-0.039, rudder=+0.993, "
            "trim=0x05, switches=0x00");
}

TEST(ReportDecoding, TextForm) {
  struct Case {
    std::array<std::uint8_t, 8> report;
    const char* text;
  };
  const Case cases[] = {
      {{5, 128, 128, 128, 128, 128, 0x80, 0x12},
       "aileron=+0.000, elevator=+0.000, throttle=+0.000, knob=+0.000, rudder=+0.000, "
       "trim=0x80, switches=0x12"},
      {{5, 0x85, 0x80, 0x00, 0x80, 0x80, 0x80, 0x13},
       "aileron=+0.056, elevator=+0.000, throttle=-1.000, knob=+0.000, rudder=+0.000, "
       "trim=0x80, switches=0x13"},
      {{5, 123, 39, 255, 255, 38, 0xff, 0xab},
       "aileron=-0.056, elevator=-0.993, throttle=+1.000, knob=+0.992, rudder=-1.000, "
       "trim=0xff, switches=0xab"},
      {{5, 128, 128, 128, 218, 128, 0x00, 0x01},
       "aileron=+0.000, elevator=+0.000, throttle=+0.000, knob=+0.703, rudder=+0.000, "
       "trim=0x00, switches=0x01"},
  };
  for (const auto& c : cases) {
    const auto input = vq::decode_report(c.report.data(), c.report.size());
    ASSERT_TRUE(input.has_value());
    EXPECT_EQ(vq::format_decoded(*input), c.text);
  }
}

TEST(ReportDecoding, TextFormRoundsToNearest) {
  DecodedInput input;
  // The first two values lie just either side of half a thousandth: one rounds up to 0.001, the
  // other down to zero but keeps its minus sign in the text.
  input.aileron = 0.0005001f;
  input.elevator = -0.0004999f;
  input.throttle = 0.9996f;
  input.knob = -0.12345f;
  input.rudder = 0.1234f;
  EXPECT_EQ(vq::format_decoded(input),
            "aileron=+0.001, elevator=-0.000, throttle=+1.000, knob=-0.123, rudder=+0.123, "
            "trim=0x00, switches=0x00");
}

}  // namespace
