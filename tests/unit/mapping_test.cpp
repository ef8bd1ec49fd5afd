/*
 * Runs a table of inputs through build_command_frame and checks the command frame that comes out.
 * A stick value is picked by its source, normalised to the calibrated range, inverted if asked and
 * scaled to -1000..1000, while switch bits become flags through masks and inverts. Each case
 * states only the results it cares about, and one loop checks them along with the output limits.
 * The later tests call the scaling, normalising and invert helpers directly, where inputs such as
 * NaN can be given without a whole frame.
 */
#include "protocol/mapping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "app/settings.h"

// Cases name only the fields they set or check; g++ 12 warns about every
// member left to its default in a designated initialiser.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using vq::BridgeConfig;
using vq::Calibration;
using vq::ControlSource;
using vq::DecodedInput;
using vq::InvertFlags;

InvertFlags all_inverts(bool value) {
  return {value, value, value, value, value};
}

// Sets the servo's ends only, so the motor range keeps its default and a case can't change both by
// accident.
Calibration servo_range(float min, float max) {
  Calibration calibration;
  calibration.servo_min = min;
  calibration.servo_max = max;
  return calibration;
}

struct MappingCase {
  const char* name;
  DecodedInput input{};
  BridgeConfig config{};
  // Inverts start clear here, although a default BridgeConfig yields them all set, so a case sees
  // an inversion only when it asks for one.
  InvertFlags inverts = all_inverts(false);
  Calibration calibration{};
  std::uint32_t counter = 0;
  // Expectations; an absent one is not checked by that case.
  std::optional<int> servo;
  std::optional<int> motor;
  std::optional<bool> raw_armed;
  std::optional<bool> armed;
  std::optional<bool> actuator_extend;
  std::optional<bool> bucket_power;
  std::optional<int> seq;
};

DecodedInput with_aileron(float value) {
  DecodedInput input;
  input.aileron = value;
  return input;
}

DecodedInput with_switches(std::uint8_t switches) {
  DecodedInput input;
  input.switches = switches;
  return input;
}

std::vector<MappingCase> mapping_cases() {
  std::vector<MappingCase> cases;
  auto add = [&cases](MappingCase c) { cases.push_back(std::move(c)); };

  // Scaling and rounding of the servo (source aileron, default calibration).
  add({.name = "half up rounds away from zero", .input = with_aileron(0.0625f), .servo = 63});
  // 0.0625 is exact in binary, so the product is exactly -62.5, a real tie: away from zero gives
  // -63, where rounding up would give -62.
  add({.name = "half down rounds away from zero", .input = with_aileron(-0.0625f), .servo = -63});
  add({.name = "full positive", .input = with_aileron(1.0f), .servo = 1000});
  add({.name = "full negative", .input = with_aileron(-1.0f), .servo = -1000});
  add({.name = "half deflection", .input = with_aileron(0.5f), .servo = 500});
  add({.name = "inverted servo",
       .input = with_aileron(0.5f),
       .inverts = {.servo = true},
       .servo = -500});

  // Calibration.
  add({.name = "narrow range stretches",
       .input = with_aileron(0.25f),
       .calibration = servo_range(-0.5f, 0.5f),
       .servo = 500});
  // 0.8 in the range -0.5..0.5 normalises to 1.6, which is then limited to full deflection, 1000.
  add({.name = "beyond the range clamps",
       .input = with_aileron(0.8f),
       .calibration = servo_range(-0.5f, 0.5f),
       .servo = 1000});
  // With equal ends the normalising division would be by zero, so the value skips it: 0.3 becomes
  // 300.
  add({.name = "zero span passes the value through",
       .input = with_aileron(0.3f),
       .calibration = servo_range(0.2f, 0.2f),
       .servo = 300});
  // From 1 to -1, the value 0.5 lies a quarter of the way along, which normalises to -0.5.
  add({.name = "reversed range reverses",
       .input = with_aileron(0.5f),
       .calibration = servo_range(1.0f, -1.0f),
       .servo = -500});
  add({.name = "reversed range and invert flag cancel",
       .input = with_aileron(0.5f),
       .inverts = {.servo = true},
       .calibration = servo_range(1.0f, -1.0f),
       .servo = 500});

  // Sources.
  BridgeConfig zero_source;
  zero_source.servo_source = ControlSource::Zero;
  add({.name = "source zero", .input = with_aileron(0.9f), .config = zero_source, .servo = 0});
  // The zero source is not a fixed zero output: 0 lies a quarter of the way along -0.5..1.5, so it
  // becomes -0.5 and then -500.
  add({.name = "source zero is normalised like any value",
       .input = with_aileron(0.9f),
       .config = zero_source,
       .calibration = servo_range(-0.5f, 1.5f),
       .servo = -500});
  // Each axis has its own value, so reading the wrong source changes the result.
  DecodedInput all_axes;
  all_axes.aileron = 0.1f;
  all_axes.elevator = 0.2f;
  all_axes.throttle = -0.3f;
  all_axes.knob = 0.4f;
  all_axes.rudder = -0.5f;
  BridgeConfig knob_and_rudder;
  knob_and_rudder.servo_source = ControlSource::Knob;
  knob_and_rudder.motor_source = ControlSource::Rudder;
  add({.name = "knob drives servo, rudder drives motor",
       .input = all_axes,
       .config = knob_and_rudder,
       .servo = 400,
       .motor = -500});
  BridgeConfig elevator_and_throttle;
  elevator_and_throttle.servo_source = ControlSource::Elevator;
  Calibration motor_range;
  motor_range.motor_min = -0.3f;
  motor_range.motor_max = 0.3f;
  // The throttle's -0.3 is the low end of the motor range, so it normalises to -1 and the motor
  // invert makes it 1000. The elevator's 0.2 still gives 200, which shows that neither setting
  // reaches the servo.
  add({.name = "motor uses its own range and invert flag",
       .input = all_axes,
       .config = elevator_and_throttle,
       .inverts = {.motor = true},
       .calibration = motor_range,
       .servo = 200,
       .motor = 1000});

  // Switch-derived flags with the default masks (arm 0x01, actuator 0x02, bucket off 0x10).
  add({.name = "0x13 with all inverts clear",
       .input = with_switches(0x13),
       .raw_armed = true,
       .armed = true,
       .actuator_extend = true,
       .bucket_power = false});
  // 0x13 sets all three default masks. The inverts flip armed but leave raw_armed as the switch
  // reads.
  add({.name = "0x13 with all inverts set",
       .input = with_switches(0x13),
       .inverts = all_inverts(true),
       .raw_armed = true,
       .armed = false,
       .actuator_extend = false,
       .bucket_power = true});
  // The bucket mask marks power off, so a clear bit means power on, unlike the other two flags.
  add({.name = "0x00 with all inverts clear",
       .input = with_switches(0x00),
       .raw_armed = false,
       .armed = false,
       .actuator_extend = false,
       .bucket_power = true});
  // With the inverts set, clear switches arm the machine in the frame while raw_armed stays false.
  add({.name = "0x00 with all inverts set",
       .input = with_switches(0x00),
       .inverts = all_inverts(true),
       .raw_armed = false,
       .armed = true,
       .actuator_extend = true,
       .bucket_power = false});
  BridgeConfig multi_bit;
  multi_bit.arm_mask = 0x0C;
  multi_bit.actuator_position_mask = 0x60;
  multi_bit.bucket_power_off_mask = 0x81;
  // 0x49 hits just one bit of each two-bit mask, so a comparison with the whole mask would fail
  // here.
  add({.name = "any bit of a multi-bit mask counts",
       .input = with_switches(0x08 | 0x40 | 0x01),
       .config = multi_bit,
       .raw_armed = true,
       .armed = true,
       .actuator_extend = true,
       .bucket_power = false});
  // A zero mask matches no switch, so even 0xFF reads as clear; the invert is still applied after
  // that.
  BridgeConfig zero_masks;
  zero_masks.actuator_position_mask = 0;
  zero_masks.bucket_power_off_mask = 0;
  add({.name = "zero actuator and bucket masks, inverts clear",
       .input = with_switches(0xFF),
       .config = zero_masks,
       .actuator_extend = false,
       .bucket_power = true});
  add({.name = "zero actuator and bucket masks, inverts set",
       .input = with_switches(0xFF),
       .config = zero_masks,
       .inverts = all_inverts(true),
       .actuator_extend = true,
       .bucket_power = false});

  // Arming overrides.
  BridgeConfig forced;
  forced.force_armed = true;
  // Forcing acts on the raw state, before the invert, so the invert can still turn the frame's
  // armed flag off.
  add({.name = "force armed with arm invert",
       .input = with_switches(0x00),
       .config = forced,
       .inverts = {.arm = true},
       .raw_armed = true,
       .armed = false});
  add({.name = "force armed, switches clear",
       .input = with_switches(0x00),
       .config = forced,
       .raw_armed = true,
       .armed = true});
  add({.name = "force armed, switches set",
       .input = with_switches(0xFF),
       .config = forced,
       .raw_armed = true,
       .armed = true});
  BridgeConfig no_arm;
  no_arm.arm_mask = 0;
  add({.name = "arm mask 0 never arms",
       .input = with_switches(0xFF),
       .config = no_arm,
       .raw_armed = false,
       .armed = false});
  // Mask 0 holds raw_armed at false, and the invert that follows makes the frame's flag true.
  add({.name = "arm mask 0 with arm invert",
       .input = with_switches(0xFF),
       .config = no_arm,
       .inverts = {.arm = true},
       .raw_armed = false,
       .armed = true});

  // Arming does not gate the commands.
  DecodedInput disarmed_stick = with_aileron(-0.5f);
  // The servo value goes out unchanged while armed is false, so the receiver of the frame has to
  // act on the flag itself.
  add({.name = "disarmed still commands the servo",
       .input = disarmed_stick,
       .servo = -500,
       .raw_armed = false,
       .armed = false});

  // Sequence numbers.
  add({.name = "counter 65535", .counter = 65535, .seq = 65535});
  // seq keeps the low 16 bits of the counter: 65536 is 0x10000, which leaves 0.
  add({.name = "counter 65536 wraps", .counter = 65536, .seq = 0});
  add({.name = "counter 65537 wraps", .counter = 65537, .seq = 1});
  add({.name = "largest counter", .counter = 0xFFFFFFFFu, .seq = 65535});
  return cases;
}

TEST(ControlMapping, Cases) {
  for (const MappingCase& c : mapping_cases()) {
    SCOPED_TRACE(c.name);
    // The inverts and calibration are passed beside the settings taken from the config, so a case
    // can vary each on its own.
    const vq::MappedFrame mapped = vq::build_command_frame(
        c.input, c.counter, vq::mapping_settings(c.config), c.inverts, c.calibration);
    const vq::CommandFrame& frame = mapped.frame;
    if (c.servo) {
      EXPECT_EQ(frame.servo, *c.servo);
    }
    if (c.motor) {
      EXPECT_EQ(frame.motor, *c.motor);
    }
    if (c.raw_armed) {
      EXPECT_EQ(mapped.raw_armed, *c.raw_armed);
    }
    if (c.armed) {
      EXPECT_EQ(frame.armed, *c.armed);
    }
    if (c.actuator_extend) {
      EXPECT_EQ(frame.actuator_extend, *c.actuator_extend);
    }
    if (c.bucket_power) {
      EXPECT_EQ(frame.bucket_power, *c.bucket_power);
    }
    if (c.seq) {
      EXPECT_EQ(frame.seq, *c.seq);
    }
    // The limits are checked for each case, including those that state no servo or motor value.
    EXPECT_LE(std::abs(frame.servo), 1000);
    EXPECT_LE(std::abs(frame.motor), 1000);
  }
}

TEST(ControlMapping, CommandUnitsClampAndStayDefined) {
  EXPECT_EQ(vq::to_command_units(2.5f), 1000);
  EXPECT_EQ(vq::to_command_units(-7.0f), -1000);
  EXPECT_EQ(vq::to_command_units(std::numeric_limits<float>::infinity()), 1000);
  // NaN fails every ordered comparison, so a plain clamp may let it through, and converting it to
  // an integer is undefined; the result has to be a chosen value, 0.
  EXPECT_EQ(vq::to_command_units(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(vq::to_command_units(0.0004f), 0);
  EXPECT_EQ(vq::to_command_units(-0.0625f), -63);
}

TEST(ControlMapping, NormaliseDefaultRangeIsIdentityForRepresentativeValues) {
  // These values are exact binary fractions, so the test can demand equality without a tolerance.
  for (float v : {-1.0f, -0.5f, -0.0625f, 0.0f, 0.0625f, 0.5f, 1.0f}) {
    EXPECT_EQ(vq::normalise_axis(v, -1.0f, 1.0f), v);
  }
  // Extrapolates beyond the range; clamping is the caller's step.
  EXPECT_EQ(vq::normalise_axis(1.0f, -0.5f, 0.5f), 2.0f);
}

TEST(ControlMapping, InvertFlagsFollowTheConfiguration) {
  BridgeConfig config;
  EXPECT_EQ(vq::invert_flags_from_config(config), all_inverts(true));
  // Clearing two of the five and checking each by name shows a flag that was copied from the wrong
  // setting.
  config.invert_servo = false;
  config.invert_arm = false;
  const InvertFlags flags = vq::invert_flags_from_config(config);
  EXPECT_FALSE(flags.servo);
  EXPECT_TRUE(flags.motor);
  EXPECT_TRUE(flags.actuator);
  EXPECT_FALSE(flags.arm);
  EXPECT_TRUE(flags.bucket_power);
}

}  // namespace
