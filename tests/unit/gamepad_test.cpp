// The game controller as the input, below SDL: the map file and its errors,
// deadzone, expo and invert, the default map through the default inverts to
// the frame, the arm hold and the instant disarm, the switch bits for every
// invert, the pad report, the choice of pad and the command line.
#include "controller/gamepad.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/bridge_config.h"
#include "app/cli.h"
#include "controller/pad_map.h"
#include "controller/pad_report.h"
#include "controller/pad_translator.h"
#include "controller/report.h"
#include "protocol/mapping.h"

namespace vq {
namespace {

using namespace std::chrono_literals;
using RawAxes = std::array<float, kPadAxisCount>;

// Positions in RawAxes; they must match the order in which PadTranslator::input() reads the array.
constexpr std::size_t kLeftX = 0, kLeftY = 1, kRightX = 2, kRightY = 3, kLeftTrigger = 4,
                      kRightTrigger = 5;

RawAxes raw_with(std::size_t axis, float value) {
  RawAxes raw{};
  raw[axis] = value;
  return raw;
}

// The program's defaults: every invert on, the default masks.
MappingSettings default_mapping() {
  MappingSettings settings;
  settings.inverts = {true, true, true, true, true};
  return settings;
}

// One reading of a pad that has reported, through the pad report and the
// decoder to a frame, as the bridge loop would build it.
struct Through {
  // Kept beside the frame because elevator, knob and rudder do not show in the frame's servo and
  // motor.
  DecodedInput decoded;
  CommandFrame frame;
};

// Takes one raw reading through translator, pad report, report decoder and frame builder in turn.
// It returns a value, so it cannot use ASSERT_*, which needs a void function; after a failed
// EXPECT, value_or() supplies a default input instead of reading an empty optional.
Through through_the_loop(const PadMap& map, const RawAxes& raw) {
  PadTranslator translator(map, PadSwitchBits{});
  // Without this call input() returns nothing.
  translator.on_reported();
  const std::optional<DecodedInput> input = translator.input(raw);
  EXPECT_TRUE(input.has_value());
  const PadReport report = encode_pad_report(input.value_or(DecodedInput{}));
  const std::optional<DecodedInput> decoded = decode_report(report.data(), report.size());
  EXPECT_TRUE(decoded.has_value());
  const MappingSettings settings = default_mapping();
  const MappedFrame mapped =
      build_command_frame(decoded.value_or(DecodedInput{}), 0, settings, settings.inverts, {});
  return {decoded.value_or(DecodedInput{}), mapped.frame};
}

// The member pointer lets one table check a different DecodedInput field in each row, while servo
// and motor are what the finished frame must hold.
struct MappingCase {
  const char* what;
  const char* map_text;  // on top of the defaults
  RawAxes raw;
  int servo;
  int motor;
  // The decoded field the case is about, and its value.
  float DecodedInput::*field;
  float value;
};

TEST(GamepadMapping, EachStickAndTriggerReachesItsFieldThroughDeadzoneExpoAndInvert) {
  // By default a stick's first 0.08 is dead and the rest is stretched: 0.54 gives (0.54 - 0.08) /
  // 0.92 = 0.5. Expo blends this with its cube: expo 1 gives 0.125, expo 0.5 gives 0.5 x 0.5 + 0.5
  // x 0.125 = 0.3125, seen as servo 313. The servo's sign comes from two inversions: the map turns
  // stick 1 into aileron -1, and the frame mapping turns that into servo 1000. With aileron_invert
  // off only the second applies, hence -1000.
  const std::vector<MappingCase> cases = {
      {"right stick right: servo positive", "", raw_with(kRightX, 1.0f), 1000, 0,
       &DecodedInput::aileron, -1.0f},
      {"right stick left: servo negative", "", raw_with(kRightX, -1.0f), -1000, 0,
       &DecodedInput::aileron, 1.0f},
      {"left stick up: motor positive", "", raw_with(kLeftY, -1.0f), 0, 1000,
       &DecodedInput::throttle, -1.0f},
      {"left stick down: motor negative", "", raw_with(kLeftY, 1.0f), 0, -1000,
       &DecodedInput::throttle, 1.0f},
      {"left stick centre: motor 0", "", raw_with(kLeftY, 0.0f), 0, 0, &DecodedInput::throttle,
       0.0f},
      {"left stick right: rudder", "", raw_with(kLeftX, 1.0f), 0, 0, &DecodedInput::rudder, -1.0f},
      {"right stick up: elevator", "", raw_with(kRightY, -1.0f), 0, 0, &DecodedInput::elevator,
       -1.0f},
      {"right trigger: knob", "", raw_with(kRightTrigger, 1.0f), 0, 0, &DecodedInput::knob, -1.0f},
      {"left trigger: knob the other way", "", raw_with(kLeftTrigger, 1.0f), 0, 0,
       &DecodedInput::knob, 1.0f},
      {"inside the deadzone", "", raw_with(kRightX, 0.079f), 0, 0, &DecodedInput::aileron, 0.0f},
      {"past the deadzone the travel is stretched", "", raw_with(kRightX, 0.54f), 500, 0,
       &DecodedInput::aileron, -0.5f},
      {"invert off", "aileron_invert = false", raw_with(kRightX, 1.0f), -1000, 0,
       &DecodedInput::aileron, 1.0f},
      {"no deadzone", "aileron_deadzone = 0", raw_with(kRightX, 0.05f), 50, 0,
       &DecodedInput::aileron, -0.05f},
      {"wider deadzone", "aileron_deadzone = 0.2", raw_with(kRightX, 0.19f), 0, 0,
       &DecodedInput::aileron, 0.0f},
      {"full expo is cubic", "aileron_expo = 1", raw_with(kRightX, 0.54f), 125, 0,
       &DecodedInput::aileron, -0.125f},
      {"half expo", "aileron_expo = 0.5", raw_with(kRightX, 0.54f), 313, 0, &DecodedInput::aileron,
       -0.3125f},
      {"expo keeps full travel", "aileron_expo = 0.7", raw_with(kRightX, 1.0f), 1000, 0,
       &DecodedInput::aileron, -1.0f},
      {"motor from one trigger", "throttle = righttrigger\nthrottle_invert = true",
       raw_with(kRightTrigger, 1.0f), 0, 1000, &DecodedInput::throttle, -1.0f},
      {"a trigger at rest is motor 0", "throttle = righttrigger\nthrottle_invert = true",
       raw_with(kRightTrigger, 0.0f), 0, 0, &DecodedInput::throttle, 0.0f},
      {"servo from the left stick", "aileron = leftx", raw_with(kLeftX, 1.0f), 1000, 0,
       &DecodedInput::aileron, -1.0f},
      {"an axis fed by none", "aileron = none", raw_with(kRightX, 1.0f), 0, 0,
       &DecodedInput::aileron, 0.0f},
  };
  for (const MappingCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Empty text gives the default map, since keys are laid over the defaults.
    const Result<PadMap> map = parse_pad_map(c.map_text, "pad.map");
    ASSERT_TRUE(map) << map.error().text();
    const Through got = through_the_loop(*map, c.raw);
    EXPECT_EQ(got.frame.servo, c.servo);
    EXPECT_EQ(got.frame.motor, c.motor);
    // Axes cross the pad report in steps of 1/32767, so the decoded value may be off by up to one
    // step.
    EXPECT_NEAR(got.decoded.*c.field, c.value, 1.0f / 32767.0f);
  }
}

TEST(GamepadMapping, ShapeStaysInRangeAndIsOddForAnyInput) {
  // Both lists include the ends that the map file allows, 0 to 0.95 for a deadzone and 0 to 1 for
  // expo.
  for (const float deadzone : {0.0f, 0.08f, 0.95f}) {
    for (const float expo : {0.0f, 0.3f, 1.0f}) {
      const PadAxisMap map{.input = PadInput::LeftX, .deadzone = deadzone, .expo = expo};
      float previous = -1.0f;
      // Counting in whole steps makes the value hit -1, 0 and 1 exactly, which repeated adding of
      // 0.01 would not.
      for (int step = -100; step <= 100; ++step) {
        const float value = static_cast<float>(step) / 100.0f;
        const float shaped = shape_pad_axis(value, map);
        SCOPED_TRACE(testing::Message() << deadzone << " " << expo << " " << value);
        EXPECT_GE(shaped, previous);  // never turns back
        // Compared without tolerance: both directions must give the same magnitude. Inside the
        // deadzone 0 and -0 compare equal.
        EXPECT_EQ(shape_pad_axis(-value, map), -shaped);
        previous = shaped;
      }
      EXPECT_EQ(shape_pad_axis(1.0f, map), 1.0f);
      EXPECT_EQ(shape_pad_axis(2.0f, map), 1.0f);
    }
  }
}

struct MapErrorCase {
  const char* text;
  const char* error;
};

TEST(GamepadMapFile, EachMistakeIsNamedWithItsLine) {
  // Comment and blank lines count, so the error on the third line says 3. Numbers are plain
  // decimals: 1e-1 is refused although 0.1 is in range. Faults of the whole map carry no line:
  // bucket_power = start collides with arm, which is start by default, and the byte 0xff cannot
  // occur in UTF-8.
  const std::vector<MapErrorCase> cases = {
      {"aileron = leftz",
       "pad.map:1: unknown input 'leftz' for aileron (leftx, lefty, rightx, "
       "righty, lefttrigger, righttrigger, triggers, none)"},
      {"# comment\n\nthrottle_deadzone = 1.5",
       "pad.map:3: throttle_deadzone must be a number from 0 to 0.95, not '1.5'"},
      {"knob_expo = -0.2", "pad.map:1: knob_expo must be a number from 0 to 1, not '-0.2'"},
      {"knob_expo = 1e-1", "pad.map:1: knob_expo must be a number from 0 to 1, not '1e-1'"},
      {"rudder_invert = yes", "pad.map:1: rudder_invert must be true or false, not 'yes'"},
      {"elevator = righty\r\nwheel = leftx\r\n", "pad.map:2: unknown key 'wheel'"},
      {"aileron_gain = 2", "pad.map:1: unknown key 'aileron_gain'"},
      {"aileron leftx", "pad.map:1: expected key = value"},
      {"arm = select",
       "pad.map:1: unknown button 'select' for arm (a, b, x, y, back, guide, start, leftstick, "
       "rightstick, leftshoulder, rightshoulder, dpup, dpdown, dpleft, dpright, none)"},
      {"bucket_power = start", "pad.map: arm and bucket_power use the same button 'start'"},
      {"disarm = none", "pad.map: arm needs a disarm button"},
      {"aileron = \xff", "pad.map: not UTF-8 text"},
  };
  for (const MapErrorCase& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<PadMap> map = parse_pad_map(c.text, "pad.map");
    ASSERT_FALSE(map);
    // The whole text is compared, so a change of wording or a new input or button name must be
    // made in the table too.
    EXPECT_EQ(map.error().text(), c.error);
  }
}

TEST(GamepadMapFile, KeysOverrideTheDefaultsAndTheRestStays) {
  // Spaces around a line, a CRLF, an = without spaces and a number without its leading 0 must all
  // parse.
  const Result<PadMap> map = parse_pad_map(
      "# my pad\r\n  throttle = righttrigger  \r\nthrottle_invert=true\nthrottle_expo = .25\n"
      "arm = rightshoulder\nactuator = none\n",
      "pad.map");
  ASSERT_TRUE(map) << map.error().text();
  // Starting from the defaults makes the comparison cover the keys the text leaves out, such as
  // the throttle's 0.08 deadzone.
  PadMap expected = default_pad_map();
  expected.axis(PadAxisSlot::Throttle) = {
      .input = PadInput::RightTrigger, .invert = true, .deadzone = 0.08f, .expo = 0.25f};
  expected.arm = PadButton::RightShoulder;
  expected.actuator = PadButton::None;
  EXPECT_EQ(*map, expected);
  // A file that cannot be read is an error; the defaults do not step in for it.
  EXPECT_FALSE(load_pad_map("no/such/pad.map"));
}

// One step of a pad's buttons and what must hold right after it.
struct ArmStep {
  int at_ms;
  // Empty means that only time passes.
  std::optional<PadButton> button;
  bool down = false;
  bool armed = false;
};

struct ArmCase {
  const char* what;
  std::vector<ArmStep> steps;
};

TEST(GamepadSafety, ArmingNeedsTheHoldAndDisarmingIsInstant) {
  constexpr auto kStart = PadButton::Start;
  constexpr auto kBack = PadButton::Back;
  // The hold ends at exactly 1000 ms: not armed at 999, armed at 1000. Letting go starts it over,
  // so a press at 600 arms at 1600 and not at 1000. When back cancels the hold at 500, start still
  // held at 1100 does not arm, although a full second has passed since its press.
  const std::vector<ArmCase> cases = {
      {"a hold of one second arms",
       {{0, kStart, true, false}, {999, {}, false, false}, {1000, {}, false, true}}},
      {"arming stays when start is let go",
       {{0, kStart, true, false}, {1000, {}, false, true}, {1200, kStart, false, true}}},
      {"a release before the second does not arm",
       {{0, kStart, true, false}, {500, kStart, false, false}, {1500, {}, false, false}}},
      {"a new press starts the second again",
       {{0, kStart, true, false},
        {500, kStart, false, false},
        {600, kStart, true, false},
        {1599, {}, false, false},
        {1600, {}, false, true}}},
      {"back disarms at once",
       {{0, kStart, true, false}, {1000, {}, false, true}, {1001, kBack, true, false}}},
      {"back during the hold cancels it",
       {{0, kStart, true, false},
        {500, kBack, true, false},
        {600, kBack, false, false},
        {1100, {}, false, false}}},
      {"no arming while back is held",
       {{0, kBack, true, false}, {100, kStart, true, false}, {1200, {}, false, false}}},
      {"other buttons do not arm",
       {{0, PadButton::A, true, false},
        {0, PadButton::Guide, true, false},
        {2000, {}, false, false}}},
  };
  const MonoTime zero{};
  for (const ArmCase& c : cases) {
    SCOPED_TRACE(c.what);
    PadTranslator translator(default_pad_map(), PadSwitchBits{});
    for (const ArmStep& step : c.steps) {
      const MonoTime now = zero + std::chrono::milliseconds(step.at_ms);
      if (step.button) translator.on_button(*step.button, step.down, now);
      // The button event comes first, then the clock. Steps without a button, such as {1000, {},
      // false, true}, arm through advance() alone, so a caller must keep calling it during a hold.
      translator.advance(now);
      EXPECT_EQ(translator.armed(), step.armed) << "at " << step.at_ms << " ms";
    }
  }
}

// Gives the moment of the press plus 1000 ms, here 20 + 1000 = 1020, and nothing while no hold
// runs.
TEST(GamepadSafety, HoldDeadlineSaysWhenTheHoldCompletes) {
  PadTranslator translator(default_pad_map(), PadSwitchBits{});
  const MonoTime zero{};
  EXPECT_FALSE(translator.hold_deadline());
  translator.on_button(PadButton::Start, true, zero + 20ms);
  EXPECT_EQ(translator.hold_deadline(), zero + 1020ms);
  translator.on_button(PadButton::Start, false, zero + 30ms);
  EXPECT_FALSE(translator.hold_deadline());
}

TEST(GamepadSafety, NothingCountsBeforeThePadReported) {
  PadTranslator translator(default_pad_map(), PadSwitchBits{});
  // A trigger resting at -1 reads half pressed until its driver has
  // reported; such a reading must never become a command.
  RawAxes unreported{};
  unreported[kLeftTrigger] = 0.5f;
  // The result is empty rather than neutral, so a caller can tell a pad without a reading from a
  // centred one.
  EXPECT_FALSE(translator.input(unreported));
  translator.on_reported();
  const std::optional<DecodedInput> rested = translator.input(RawAxes{});
  ASSERT_TRUE(rested);
  EXPECT_EQ(rested->knob, 0.0f);
  EXPECT_FALSE(translator.armed());
}

// The press flips the state and the release leaves it alone. By default A drives bucket power and
// Y the actuator, and neither touches the other's state.
TEST(GamepadSafety, ToggleButtonsFlipOnEachPress) {
  PadTranslator translator(default_pad_map(), PadSwitchBits{});
  const MonoTime now{};
  EXPECT_FALSE(translator.bucket_power());
  EXPECT_FALSE(translator.actuator_extend());
  translator.on_button(PadButton::A, true, now);
  translator.on_button(PadButton::A, false, now);
  EXPECT_TRUE(translator.bucket_power());
  translator.on_button(PadButton::Y, true, now);
  EXPECT_TRUE(translator.actuator_extend());
  translator.on_button(PadButton::A, true, now);
  EXPECT_FALSE(translator.bucket_power());
  EXPECT_TRUE(translator.actuator_extend());
}

TEST(GamepadSafety, SwitchBitsGiveThePadsStatesForEveryInvert) {
  // 8 invert sets x 8 states = 64 combinations. The bit order differs between the loops: 2 and 4
  // are actuator and bucket power here, but bucket power and actuator extend below.
  for (int inverts = 0; inverts < 8; ++inverts) {
    MappingSettings settings;
    settings.inverts.arm = (inverts & 1) != 0;
    settings.inverts.actuator = (inverts & 2) != 0;
    settings.inverts.bucket_power = (inverts & 4) != 0;
    // The pad side needs the same inverts as the frame mapping: pad_switches() applies them in
    // advance and build_command_frame() undoes them. If the two differed, a disarmed pad could
    // read as armed.
    const PadSwitchBits bits{.invert_arm = settings.inverts.arm,
                             .invert_actuator = settings.inverts.actuator,
                             .invert_bucket_power = settings.inverts.bucket_power};
    for (int states = 0; states < 8; ++states) {
      const bool armed = (states & 1) != 0;
      const bool bucket = (states & 2) != 0;
      const bool extend = (states & 4) != 0;
      DecodedInput input;
      input.switches = pad_switches(armed, bucket, extend, bits);
      const MappedFrame mapped = build_command_frame(input, 0, settings, settings.inverts, {});
      SCOPED_TRACE(testing::Message() << "inverts " << inverts << " states " << states);
      EXPECT_EQ(mapped.frame.armed, armed);
      EXPECT_EQ(mapped.frame.bucket_power, bucket);
      EXPECT_EQ(mapped.frame.actuator_extend, extend);
    }
  }
}

TEST(GamepadReport, RoundTripsAndTellsItselfFromTheControllers) {
  // Each axis is a whole number of 1/32767 steps, so the report holds it without loss and the
  // round trip can be compared exactly.
  DecodedInput input{.aileron = -1.0f,
                     .elevator = 8192.0f / 32767.0f,
                     .throttle = 1.0f,
                     .knob = -16384.0f / 32767.0f,
                     .rudder = 1.0f / 32767.0f,
                     .trim = 0x80,
                     .switches = 0x13};
  const PadReport report = encode_pad_report(input);
  EXPECT_EQ(report[0], kPadReportId);
  const std::optional<DecodedInput> back = decode_report(report.data(), report.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, input);
  // A report one byte short is refused rather than read past its end.
  EXPECT_FALSE(decode_report(report.data(), report.size() - 1));
  // Beyond the range the pad's axes are clamped, never wrapped.
  input.aileron = 3.0f;
  EXPECT_EQ(decode_pad_report(encode_pad_report(input).data(), kPadReportLength)->aileron, 1.0f);
}

struct ChoiceCase {
  const char* what;
  GamepadChoice choice;
  std::vector<GamepadCandidate> candidates;
  // Position in candidates; empty means that the choice must fail.
  std::optional<std::size_t> chosen;
};

TEST(GamepadChoiceRules, FirstMappedAnIndexOrAPartOfTheName) {
  const std::vector<GamepadCandidate> three = {
      {"GREAT PLANES Velquarin Elite", false}, {"Xbox 360 Pad", true}, {"Other Pad", true}};
  // With no wish given, the first mapped pad wins, here 1, because 0 has no mapping. An index or a
  // name also takes an unmapped one. If the only pad is unmapped it is still returned instead of
  // an error, which keeps a missing mapping apart from a missing pad. "PAD" fits 1 and 2, and the
  // lower position wins.
  const std::vector<ChoiceCase> cases = {
      {"first mapped", {}, three, 1},
      {"an index, mapped or not", {.index = 0}, three, 0},
      {"an index past the end", {.index = 3}, three, std::nullopt},
      {"a name, case ignored", {.name_part = "other pad"}, three, 2},
      {"the first of two names", {.name_part = "PAD"}, three, 1},
      {"an unmapped name", {.name_part = "velquarin"}, three, 0},
      {"no such name", {.name_part = "wheel"}, three, std::nullopt},
      {"only unmapped: its mapping is missing", {}, {{"Stick", false}}, 0},
      {"none at all", {}, {}, std::nullopt},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Result<std::size_t> chosen = choose_gamepad(c.choice, c.candidates);
    if (c.chosen) {
      ASSERT_TRUE(chosen) << chosen.error().text();
      EXPECT_EQ(*chosen, *c.chosen);
    } else {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error().kind(), ErrorKind::ControllerMissing);
    }
  }
  EXPECT_EQ(choose_gamepad({.name_part = "wheel"}, three).error().text(),
            "no SDL gamepad whose name contains 'wheel' is connected");
}

struct CliCase {
  std::vector<std::string> args;
  std::optional<GamepadChoice> gamepad;  // when accepted
  const char* error;                     // when refused
};

TEST(GamepadCommandLine, OptionalPadAndItsChecks) {
  // The value after --gamepad is optional: a number is an index, other text is part of a name, and
  // a following option such as --tui is not taken as its value. 99999999999 counts as an index
  // that is too large, not as a name. Arm mask 0x12 holds bits 0x10 and 0x02, at least one of
  // which another mask uses.
  const std::vector<CliCase> cases = {
      {{"--bridge", "--gamepad"}, GamepadChoice{}, nullptr},
      {{"--bridge", "--gamepad", "1"}, GamepadChoice{.index = 1}, nullptr},
      {{"--gamepad", "Xbox", "--bridge"}, GamepadChoice{.name_part = "Xbox"}, nullptr},
      {{"--bridge", "--gamepad", "--tui"}, GamepadChoice{}, nullptr},
      {{"--bridge", "--gamepad-map", "m"},
       std::nullopt,
       "--gamepad-db and --gamepad-map apply with --gamepad only"},
      {{"--bridge", "--gamepad", "99999999999"},
       std::nullopt,
       "--gamepad: number too large to fit in target type"},
      {{"--bridge", "--gamepad", "--arm-mask", "0"},
       std::nullopt,
       "--gamepad needs an --arm-mask other than 0: the pad's arm button sets it"},
      {{"--bridge", "--gamepad", "--arm-mask", "0x12"},
       std::nullopt,
       "--gamepad needs arm, actuator and bucket power masks without a common bit"},
      {{"--wan-recv", "--gamepad"},
       std::nullopt,
       "--gamepad is an input, which --wan-recv and --replay do not read"},
  };
  for (const CliCase& c : cases) {
    std::string joined;
    for (const std::string& arg : c.args) joined += "[" + arg + "]";
    SCOPED_TRACE(joined);
    const auto parsed = parse_args(c.args);
    if (c.error != nullptr) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().text(), c.error);
      // A refused command line holds no config, so the checks below would read an empty result.
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().text();
    const BridgeConfig& config = std::get<BridgeConfig>(*parsed);
    EXPECT_EQ(config.gamepad, c.gamepad);
  }
}

}  // namespace
}  // namespace vq
