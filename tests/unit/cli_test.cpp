// The command line: option grammar, strict numbers and masks, source names,
// the mode checks and their order, the configuration printout, and the entry
// point's handling of parse results (modes themselves are exercised elsewhere).
#include "app/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <ostream>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "app/bridge_config.h"
#include "base/console.h"
#include "url/url.h"

namespace vq {

// Readable failure output for whole-config comparisons.
void PrintTo(const BridgeConfig& c, std::ostream* os) {
  // Tells an unset option from one set to the empty string: the first prints absent with no
  // quotes, the second prints a pair of quotes. Without that difference a failed --serial-port ""
  // case would be hard to read.
  auto text = [](const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "absent"; };
  *os << "{send=" << text(c.wan_send_url) << " recv=" << text(c.wan_recv_bind)
      << " port=" << text(c.serial_port) << " max=" << c.max_reports << " timeout=" << c.timeout_ms
      << " baud=" << c.baud_rate << " listen=" << c.listen << " bridge=" << c.bridge
      << " tui=" << c.tui << " changed_only=" << c.changed_only << " inv=" << c.invert_servo
      << c.invert_motor << c.invert_actuator << c.invert_arm << c.invert_bucket_power
      << " force=" << c.force_armed << " servo=" << static_cast<int>(c.servo_source)
      << " motor=" << static_cast<int>(c.motor_source)
      << " masks=" << static_cast<int>(c.actuator_position_mask) << ","
      << static_cast<int>(c.bucket_power_off_mask) << "," << static_cast<int>(c.arm_mask) << "}";
}

namespace {

using Args = std::vector<std::string>;

// Puts brackets round each argument so that empty ones and stray spaces show up in a failure
// trace: {"--serial-port", ""} becomes [--serial-port][]. An empty argument list gives an empty
// string.
std::string joined(const Args& args) {
  std::string text;
  for (const std::string& arg : args) text += "[" + arg + "]";
  return text;
}

// One command line that must parse, with its effect written as changes to a default BridgeConfig.
// A case therefore lists just the fields that differ from the defaults. The effect is a plain
// function pointer, so the lambdas in the table cannot capture anything.
struct AcceptedCase {
  Args args;
  void (*expect)(BridgeConfig&);  // applied to a default config
};

// Each case is compared as a whole configuration, so an option that also disturbs a field its case
// does not name fails here. A new option needs its field to take part in the equality of
// BridgeConfig, or a wrong value would pass unnoticed.
TEST(ParseArgs, AcceptedArgumentsGiveTheExpectedConfiguration) {
  const std::vector<AcceptedCase> cases = {
      {{}, [](BridgeConfig&) {}},
      // Values are consumed whatever they look like.
      {{"--serial-port", "--bridge"}, [](BridgeConfig& c) { c.serial_port = "--bridge"; }},
      {{"--serial-port", "-h"}, [](BridgeConfig& c) { c.serial_port = "-h"; }},
      {{"--serial-port", ""}, [](BridgeConfig& c) { c.serial_port = ""; }},
      {{"--max-reports", "+5"}, [](BridgeConfig& c) { c.max_reports = 5; }},
      {{"--max-reports", "0"}, [](BridgeConfig& c) { c.max_reports = 0; }},
      {{"--max-reports", "18446744073709551615"},
       [](BridgeConfig& c) { c.max_reports = UINT64_MAX; }},
      // --wan-recv takes its value only when the next argument is not an option.
      {{"--wan-recv"}, [](BridgeConfig& c) { c.wan_recv_bind = "0.0.0.0:8443"; }},
      {{"--wan-recv", "127.0.0.1:9000"},
       [](BridgeConfig& c) { c.wan_recv_bind = "127.0.0.1:9000"; }},
      {{"--wan-recv", ""}, [](BridgeConfig& c) { c.wan_recv_bind = ""; }},
      {{"--wan-recv", "--serial-port", "COM7"},
       [](BridgeConfig& c) {
         // The argument after --wan-recv starts with a dash, so the default address is filled in
         // and that argument is left in place. The parse then reads it as an option of its own,
         // and --serial-port still takes COM7.
         c.wan_recv_bind = "0.0.0.0:8443";
         c.serial_port = "COM7";
       }},
      {{"--wan-recv", "--telemetry"},
       [](BridgeConfig& c) {
         // The receiver accepts --telemetry without a port name. With --bridge the same option is
         // refused unless --serial-port is given, as the rejected cases show, so the next case
         // names COM3.
         c.wan_recv_bind = "0.0.0.0:8443";
         c.telemetry = true;
       }},
      {{"--bridge", "--serial-port", "COM3", "--telemetry"},
       [](BridgeConfig& c) {
         c.bridge = true;
         c.serial_port = "COM3";
         c.telemetry = true;
       }},
      // The dashboard shows what the telemetry says.
      {{"--bridge", "--serial-port", "COM3", "--telemetry", "--tui"},
       [](BridgeConfig& c) {
         c.bridge = true;
         c.serial_port = "COM3";
         c.telemetry = true;
         c.tui = true;
       }},
      {{"--wan-recv", "--all-reports"},
       [](BridgeConfig& c) {
         // The option is stored the other way round: asking for all reports clears changed_only.
         // The receiver has no use for it, yet parsing accepts it. Such options are reported by
         // options_unused_by_mode and are no parse error.
         c.wan_recv_bind = "0.0.0.0:8443";
         c.changed_only = false;
       }},
      // The timeout is raised to 1, never wrapped.
      {{"--timeout-ms", "-20"}, [](BridgeConfig& c) { c.timeout_ms = 1; }},
      {{"--timeout-ms", "0"}, [](BridgeConfig& c) { c.timeout_ms = 1; }},
      {{"--timeout-ms", "-2147483648"}, [](BridgeConfig& c) { c.timeout_ms = 1; }},
      {{"--timeout-ms", "2147483647"}, [](BridgeConfig& c) { c.timeout_ms = INT32_MAX; }},
      {{"--timeout-ms", "+250"}, [](BridgeConfig& c) { c.timeout_ms = 250; }},
      {{"--baud-rate", "1"}, [](BridgeConfig& c) { c.baud_rate = 1; }},
      {{"--baud-rate", "4294967295"}, [](BridgeConfig& c) { c.baud_rate = UINT32_MAX; }},
      {{"--baud-rate", "0009600"}, [](BridgeConfig& c) { c.baud_rate = 9600; }},
      // Masks: hexadecimal after 0x/0X, decimal otherwise (a leading 0 is not octal).
      {{"--arm-mask", "0xFF"}, [](BridgeConfig& c) { c.arm_mask = 255; }},
      {{"--arm-mask", "0x+3"}, [](BridgeConfig& c) { c.arm_mask = 3; }},
      {{"--arm-mask", "08"}, [](BridgeConfig& c) { c.arm_mask = 8; }},
      {{"--actuator-position-mask", "0X1f"},
       [](BridgeConfig& c) { c.actuator_position_mask = 31; }},
      {{"--bucket-power-off-mask", "255"}, [](BridgeConfig& c) { c.bucket_power_off_mask = 255; }},
      {{"--bucket-power-off-mask", "0"}, [](BridgeConfig& c) { c.bucket_power_off_mask = 0; }},
      {{"--arm-mask", "0x00ff"}, [](BridgeConfig& c) { c.arm_mask = 255; }},
      // Source names in any letter case.
      {{"--servo-source", "Rudder"},
       [](BridgeConfig& c) { c.servo_source = ControlSource::Rudder; }},
      {{"--servo-source", "KNOB"}, [](BridgeConfig& c) { c.servo_source = ControlSource::Knob; }},
      {{"--motor-source", "zErO"}, [](BridgeConfig& c) { c.motor_source = ControlSource::Zero; }},
      {{"--motor-source", "elevator"},
       [](BridgeConfig& c) { c.motor_source = ControlSource::Elevator; }},
      {{"--servo-source", "throttle", "--motor-source", "aileron"},
       [](BridgeConfig& c) {
         // The two sources are set independently of one another, and both options draw on the same
         // set of names.
         c.servo_source = ControlSource::Throttle;
         c.motor_source = ControlSource::Aileron;
       }},
      // The scheme compares in lower case; the stored text is as typed.
      {{"--wan-send", "WS://host:9/"}, [](BridgeConfig& c) { c.wan_send_url = "WS://host:9/"; }},
      {{"--wan-send", "ws://h:1/", "--tui"},
       [](BridgeConfig& c) {
         c.wan_send_url = "ws://h:1/";
         c.tui = true;
       }},
      {{"--bridge", "--tui"},
       [](BridgeConfig& c) {
         c.bridge = true;
         c.tui = true;
       }},
      {{"--listen", "--all-reports", "--force-armed"},
       [](BridgeConfig& c) {
         // --force-armed has no effect when listening, but it is still parsed and stored. The
         // listening case in the UnusedOptions test expects it to be named as ignored.
         c.listen = true;
         c.changed_only = false;
         c.force_armed = true;
       }},
      // Invert options only re-set flags that start out true.
      {{"--invert-servo", "--invert-motor", "--invert-actuator", "--invert-arm",
        "--invert-bucket-power"},
       [](BridgeConfig&) {}},
      // Each --no-invert option clears its own flag and no other.
      {{"--no-invert-servo"}, [](BridgeConfig& c) { c.invert_servo = false; }},
      {{"--no-invert-motor"}, [](BridgeConfig& c) { c.invert_motor = false; }},
      {{"--no-invert-actuator"}, [](BridgeConfig& c) { c.invert_actuator = false; }},
      {{"--no-invert-arm"}, [](BridgeConfig& c) { c.invert_arm = false; }},
      {{"--no-invert-bucket-power"}, [](BridgeConfig& c) { c.invert_bucket_power = false; }},
      {{"--no-invert-servo", "--no-invert-motor", "--no-invert-actuator", "--no-invert-arm",
        "--no-invert-bucket-power"},
       [](BridgeConfig& c) {
         // All five flags are cleared in one command line, which together with the single cases
         // above shows that no clearing option depends on, or undoes, another.
         c.invert_servo = false;
         c.invert_motor = false;
         c.invert_actuator = false;
         c.invert_arm = false;
         c.invert_bucket_power = false;
       }},
      // Contradicting options: the later one wins.
      {{"--no-invert-arm", "--invert-arm"}, [](BridgeConfig&) {}},
      {{"--invert-arm", "--no-invert-arm"}, [](BridgeConfig& c) { c.invert_arm = false; }},
      {{"--no-invert-servo", "--invert-servo", "--no-invert-servo"},
       [](BridgeConfig& c) { c.invert_servo = false; }},
      {{"--invert-motor", "--no-invert-motor", "--invert-motor"}, [](BridgeConfig&) {}},
      {{"--no-invert-bucket-power", "--invert-bucket-power", "--no-invert-actuator"},
       [](BridgeConfig& c) { c.invert_actuator = false; }},
      {{"--bridge", "--no-invert-arm", "--force-armed"},
       [](BridgeConfig& c) {
         c.bridge = true;
         c.invert_arm = false;
         c.force_armed = true;
       }},
      // Repeats: the later value wins, a repeated flag stays set.
      {{"--serial-port", "A", "--serial-port", "B"}, [](BridgeConfig& c) { c.serial_port = "B"; }},
      {{"--arm-mask", "1", "--arm-mask", "4"}, [](BridgeConfig& c) { c.arm_mask = 4; }},
      {{"--bridge", "--bridge"}, [](BridgeConfig& c) { c.bridge = true; }},
      {{"--wan-recv", "1.2.3.4:5", "--wan-recv"},
       [](BridgeConfig& c) { c.wan_recv_bind = "0.0.0.0:8443"; }},
      // Recording and replay, in every mode that reads the controller.
      {{"--bridge", "--record", "s.vqr"},
       [](BridgeConfig& c) {
         c.bridge = true;
         c.record_path = "s.vqr";
       }},
      {{"--listen", "--replay", "--x"},
       [](BridgeConfig& c) {
         // --replay must have a value and takes the next argument whatever it looks like, so --x
         // becomes a file name here. Only the optional value of --wan-recv is judged by its
         // leading dash.
         c.listen = true;
         c.replay_path = "--x";
       }},
      {{"--replay-loop", "--replay", "a.vqr", "--record", "b.vqr"},
       [](BridgeConfig& c) {
         // --replay-loop stands before the --replay it depends on. This parses because the
         // dependency is checked after all arguments have been read. Recording during a replay is
         // accepted as well, since the two file names differ.
         c.replay_path = "a.vqr";
         c.replay_loop = true;
         c.record_path = "b.vqr";
       }},
      {{"--wan-send", "ws://127.0.0.1:1/", "--tui", "--replay", "a.vqr"},
       [](BridgeConfig& c) {
         c.wan_send_url = "ws://127.0.0.1:1/";
         c.tui = true;
         c.replay_path = "a.vqr";
       }},
      // Waiting for the controller, in the sender modes and quick connect.
      {{"--wait-for-controller"}, [](BridgeConfig& c) { c.wait_for_controller = true; }},
      {{"--bridge", "--wait-for-controller", "--record", "s.vqr"},
       [](BridgeConfig& c) {
         // Waiting goes together with recording but not with replay: the rejected cases refuse
         // --wait-for-controller next to --replay, because a replay does not read the controller.
         c.bridge = true;
         c.wait_for_controller = true;
         c.record_path = "s.vqr";
       }},
      {{"--wait-for-controller", "--wan-send", "ws://h:1/", "--tui"},
       [](BridgeConfig& c) {
         // The waiting option comes before the mode it applies to. Checking it at the moment it is
         // read would depend on the order of arguments, so the check has to wait until the mode is
         // known.
         c.wait_for_controller = true;
         c.wan_send_url = "ws://h:1/";
         c.tui = true;
       }},
      // The authenticated link: a key for the WAN modes and quick connect.
      {{"--gen-link-key", "new.key"}, [](BridgeConfig& c) { c.gen_link_key_file = "new.key"; }},
      {{"--link-key", "k"}, [](BridgeConfig& c) { c.link_key_file = "k"; }},
      {{"--wan-send", "ws://h:1/", "--link-key", "-k"},
       [](BridgeConfig& c) {
         // A key file name may begin with a dash, because --link-key consumes its value without
         // looking at it.
         c.wan_send_url = "ws://h:1/";
         c.link_key_file = "-k";
       }},
      {{"--wan-recv", "--link-key", "k", "--max-frame-age", "150"},
       [](BridgeConfig& c) {
         // --max-frame-age needs both --wan-recv and --link-key. Leaving out the key, or using
         // --wan-send in place of --wan-recv, gives the error listed among the rejected cases. The
         // lowest value allowed is 1.
         c.wan_recv_bind = "0.0.0.0:8443";
         c.link_key_file = "k";
         c.max_frame_age_ms = 150;
       }},
      {{"--wan-recv", "--link-key", "k", "--max-round-trip", "300"},
       [](BridgeConfig& c) {
         // 300 lies inside the accepted range of 1 to 5000 ms. The values just outside it, 0 and
         // 5001, are among the rejected cases. The option has the same needs as --max-frame-age:
         // the receiver mode and a key.
         c.wan_recv_bind = "0.0.0.0:8443";
         c.link_key_file = "k";
         c.max_round_trip_ms = 300;
       }},
      {{"--wan-recv", "--link-key", "k", "--no-datagram"},
       [](BridgeConfig& c) {
         c.wan_recv_bind = "0.0.0.0:8443";
         c.link_key_file = "k";
         c.no_datagram = true;
       }},
      {{"--wan-send", "ws://h:1/", "--no-datagram", "--link-key", "k"},
       [](BridgeConfig& c) {
         // Unlike the two limits above, --no-datagram is valid at the sending end too. It stands
         // ahead of --link-key here to show that the need for a key is checked once the whole line
         // has been read.
         c.wan_send_url = "ws://h:1/";
         c.link_key_file = "k";
         c.no_datagram = true;
       }},
  };
  for (const AcceptedCase& test : cases) {
    // Names the arguments of the current case in any failure below. Without it the message would
    // give the same source line for every row of the table.
    SCOPED_TRACE(joined(test.args));
    auto parsed = parse_args(test.args);
    // A fatal check, because the next lines dereference the result. It ends the whole test
    // function, so the cases after a failing one are not run. The error text is streamed to show
    // why the parse was refused.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    // Parsing can also succeed with a request for help or the version. std::get would throw on one
    // of those, so the alternative is checked first.
    ASSERT_TRUE(std::holds_alternative<BridgeConfig>(*parsed));
    // Built afresh for each case, so the changes made by one expectation cannot leak into the
    // next.
    BridgeConfig expected;
    test.expect(expected);
    // Not fatal, so the remaining cases still run after a mismatch. GoogleTest prints both
    // configurations through PrintTo above.
    EXPECT_EQ(std::get<BridgeConfig>(*parsed), expected);
  }
}

// One command line that must be refused, with the complete error text. The text is compared for
// equality, so a change of wording in the parser has to be repeated here.
struct RejectedCase {
  Args args;
  std::string message;
};

// Shared by masks and decimal numbers. A mask of 0x gives this error too, since nothing is left to
// read once the prefix has been taken off.
constexpr char kEmpty[] = "cannot parse integer from empty string";
// Covers more than stray letters: a lone sign, a space before or after the number, and a minus
// sign on an unsigned number all end here. That is why --baud-rate -1 is an invalid digit and not
// a number that is too small.
constexpr char kInvalid[] = "invalid digit found in string";
// The limit depends on the option. The first refused values in the table are 256 for a mask,
// 2147483648 for --timeout-ms, 4294967296 for --baud-rate and 18446744073709551616 for
// --max-reports.
constexpr char kLarge[] = "number too large to fit in target type";
// Reached in the table through --timeout-ms alone, the one number that accepts a minus sign.
// -2147483648 is still read, and then raised to 1, while -2147483649 no longer fits and gives this
// error.
constexpr char kSmall[] = "number too small to fit in target type";
constexpr char kOneMode[] =
    "choose only one primary mode: --listen, --bridge, --wan-send, or --wan-recv";
// Also the answer to --tui with no mode at all, although quick connect opens the dashboard by
// itself.
constexpr char kTuiNeedsMode[] = "--tui currently requires --bridge or --wan-send";
// The receiver takes its frames from the network and has no controller reports to store or play
// back.
constexpr char kRecordNeedsReader[] =
    "--record and --replay need a mode that reads the controller, not --wan-recv";
constexpr char kNeedsWs[] = "--wan-send requires a ws:// URL";
// Refused with --listen and with --wan-recv. Giving no mode is accepted, as that means quick
// connect.
constexpr char kWaitNeedsSender[] =
    "--wait-for-controller applies to --bridge, --wan-send and quick connect only";

// Besides the wording, these cases fix which error wins when several apply. Arguments are judged
// from left to right, the first bad one ends the parse, and the checks between options follow only
// if every argument was read. Reordering checks in the parser can therefore break cases whose
// messages are all still correct.
TEST(ParseArgs, RejectedArgumentsGiveTheirMessage) {
  // The two long --max-reports cases show the order inside a number. In the first, twenty nines
  // pass the limit of 18446744073709551615 at the last nine, before the x is reached, so the
  // number is too large. In the second, the x is the second character and is met long before any
  // overflow.
  const std::vector<RejectedCase> cases = {
      {{"--x"}, "unrecognized argument: --x"},
      {{"--serial-port=COM5"}, "unrecognized argument: --serial-port=COM5"},
      {{"--LISTEN"}, "unrecognized argument: --LISTEN"},
      {{"--list"}, "unrecognized argument: --list"},
      {{"-H"}, "unrecognized argument: -H"},
      {{""}, "unrecognized argument: "},
      {{"listen"}, "unrecognized argument: listen"},
      // Only the five invert flags have a clearing form, spelled exactly.
      {{"--no-invert"}, "unrecognized argument: --no-invert"},
      {{"--no-invert-Arm"}, "unrecognized argument: --no-invert-Arm"},
      {{"--no-force-armed"}, "unrecognized argument: --no-force-armed"},
      {{"--no-invert-arm=true"}, "unrecognized argument: --no-invert-arm=true"},
      // An optional --wan-recv value never swallows an option-like argument.
      {{"--wan-recv", "-x"}, "unrecognized argument: -x"},
      // Missing values.
      {{"--wan-send"}, "missing value for --wan-send"},
      {{"--max-reports"}, "missing value for --max-reports"},
      {{"--timeout-ms"}, "missing value for --timeout-ms"},
      {{"--serial-port"}, "missing value for --serial-port"},
      {{"--baud-rate"}, "missing value for --baud-rate"},
      {{"--servo-source"}, "missing value for --servo-source"},
      {{"--motor-source"}, "missing value for --motor-source"},
      {{"--actuator-position-mask"}, "missing value for --actuator-position-mask"},
      {{"--bucket-power-off-mask"}, "missing value for --bucket-power-off-mask"},
      {{"--arm-mask"}, "missing value for --arm-mask"},
      {{"--record"}, "missing value for --record"},
      {{"--replay"}, "missing value for --replay"},
      {{"--replay-loop=1"}, "unrecognized argument: --replay-loop=1"},
      {{"--bridge", "--arm-mask"}, "missing value for --arm-mask"},
      {{"--link-key"}, "missing value for --link-key"},
      {{"--gen-link-key"}, "missing value for --gen-link-key"},
      {{"--wan-recv", "--link-key", "k", "--max-frame-age"}, "missing value for --max-frame-age"},
      // The authenticated link's options and the modes they belong to.
      {{"--wan-recv", "--link-key", "k", "--max-frame-age", "0"},
       "--max-frame-age must be at least 1 ms"},
      {{"--wan-recv", "--link-key", "k", "--max-frame-age", "1e3"}, kInvalid},
      {{"--wan-recv", "--link-key", "k", "--max-round-trip", "0"},
       "--max-round-trip must be from 1 to 5000 ms"},
      {{"--wan-recv", "--link-key", "k", "--max-round-trip", "5001"},
       "--max-round-trip must be from 1 to 5000 ms"},
      {{"--wan-send", "ws://h:1/", "--link-key", "k", "--max-round-trip", "100"},
       "--max-round-trip requires --wan-recv with --link-key"},
      {{"--bridge", "--telemetry"},
       "--telemetry reads the machine's serial port: give --serial-port with --bridge"},
      {{"--wan-send", "ws://h:1/", "--no-datagram"},
       "--no-datagram requires --link-key: only the keyed link sends datagrams"},
      {{"--wan-recv", "--no-datagram"},
       "--no-datagram requires --link-key: only the keyed link sends datagrams"},
      {{"--wan-recv", "--max-frame-age", "100"},
       "--max-frame-age requires --wan-recv with --link-key"},
      {{"--wan-send", "ws://h:1/", "--link-key", "k", "--max-frame-age", "100"},
       "--max-frame-age requires --wan-recv with --link-key"},
      {{"--gen-link-key", "k", "--wan-recv"},
       "--gen-link-key runs on its own: give no mode and no --link-key with it"},
      {{"--gen-link-key", "k", "--link-key", "k"},
       "--gen-link-key runs on its own: give no mode and no --link-key with it"},
      {{"--bridge", "--link-key", "k"},
       "--link-key applies to --wan-send, --wan-recv and quick connect only"},
      {{"--listen", "--link-key", "k"},
       "--link-key applies to --wan-send, --wan-recv and quick connect only"},
      // Masks.
      {{"--arm-mask", "0x"}, kEmpty},
      {{"--arm-mask", "0X"}, kEmpty},
      {{"--arm-mask", ""}, kEmpty},
      {{"--arm-mask", "256"}, kLarge},
      {{"--arm-mask", "0x100"}, kLarge},
      {{"--arm-mask", "0x-3"}, kInvalid},
      {{"--arm-mask", "-1"}, kInvalid},
      {{"--arm-mask", "+"}, kInvalid},
      {{"--arm-mask", "0x+"}, kInvalid},
      {{"--arm-mask", "0xg"}, kInvalid},
      {{"--arm-mask", "0b1"}, kInvalid},
      {{"--arm-mask", " 1"}, kInvalid},
      {{"--actuator-position-mask", "x1"}, kInvalid},
      {{"--bucket-power-off-mask", "1000"}, kLarge},
      // Decimal numbers.
      {{"--timeout-ms", "2147483648"}, kLarge},
      {{"--timeout-ms", "-2147483649"}, kSmall},
      {{"--timeout-ms", "-"}, kInvalid},
      {{"--timeout-ms", "--5"}, kInvalid},
      {{"--timeout-ms", "1e3"}, kInvalid},
      {{"--timeout-ms", "0x10"}, kInvalid},
      {{"--timeout-ms", ""}, kEmpty},
      {{"--baud-rate", "-1"}, kInvalid},
      {{"--baud-rate", "4294967296"}, kLarge},
      {{"--baud-rate", "9600 "}, kInvalid},
      // No port runs at 0 baud: refused here, naming the option.
      {{"--baud-rate", "0"}, "--baud-rate must be at least 1"},
      {{"--baud-rate", "+000"}, "--baud-rate must be at least 1"},
      {{"--max-reports", "18446744073709551616"}, kLarge},
      {{"--max-reports", "-0"}, kInvalid},
      {{"--max-reports", "+"}, kInvalid},
      // Digits are read left to right: overflow found before a later bad digit.
      {{"--max-reports", "99999999999999999999x"}, kLarge},
      {{"--max-reports", "9x9999999999999999999"}, kInvalid},
      // Sources keep the text as typed in the message.
      {{"--servo-source", "left"}, "invalid control source: left"},
      {{"--motor-source", "Knob "}, "invalid control source: Knob "},
      {{"--motor-source", ""}, "invalid control source: "},
      // Mode checks, in their order.
      {{"--bridge", "--listen"}, kOneMode},
      {{"--wan-send", "ws://h:1/", "--wan-recv"}, kOneMode},
      {{"--wan-send", "ws://h:1/", "--wan-recv", "--tui"}, kOneMode},
      {{"--bridge", "--listen", "--tui"}, kOneMode},
      {{"--listen", "--wan-send", "wss://h/"}, kOneMode},
      {{"--tui"}, kTuiNeedsMode},
      {{"--tui", "--listen"}, kTuiNeedsMode},
      {{"--wan-recv", "--tui"}, kTuiNeedsMode},
      {{"--wan-recv", "127.0.0.1:9000", "--tui"}, kTuiNeedsMode},
      {{"--bridge", "--replay-loop"}, "--replay-loop requires --replay"},
      {{"--wan-recv", "--record", "a.vqr"}, kRecordNeedsReader},
      {{"--wan-recv", "--replay", "a.vqr"}, kRecordNeedsReader},
      {{"--bridge", "--replay", "a.vqr", "--record", "a.vqr"},
       "--record and --replay must name different files"},
      {{"--listen", "--wait-for-controller"}, kWaitNeedsSender},
      {{"--wait-for-controller", "--wan-recv"}, kWaitNeedsSender},
      {{"--bridge", "--wait-for-controller", "--replay", "a.vqr"},
       "--wait-for-controller waits for the controller, which --replay does not read"},
      {{"--wait-for-controller=1"}, "unrecognized argument: --wait-for-controller=1"},
      // The URL of --wan-send.
      {{"--wan-send", "wss://host/"}, kNeedsWs},
      {{"--wan-send", "http://host/"}, kNeedsWs},
      {{"--wan-send", "myhost:8443"}, kNeedsWs},
      {{"--wan-send", "10.0.0.2:8443"}, "relative URL without a base"},
      {{"--wan-send", "robot.local"}, "relative URL without a base"},
      {{"--wan-send", "ws://"}, "empty host"},
      {{"--wan-send", "--bridge"}, "relative URL without a base"},
      // The first offending argument decides; mode checks only after the loop.
      {{"--arm-mask", "256", "--x"}, kLarge},
      {{"--x", "--arm-mask", "256"}, "unrecognized argument: --x"},
      {{"--bridge", "--listen", "--x"}, "unrecognized argument: --x"},
      {{"--x", "--help"}, "unrecognized argument: --x"},
  };
  for (const RejectedCase& test : cases) {
    SCOPED_TRACE(joined(test.args));
    auto parsed = parse_args(test.args);
    // Fatal, because there is no error to read from a parse that succeeded. As above, it ends the
    // test at the first such case.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().text(), test.message);
  }
}

// The expected text is fetched from the URL parser and not written out, so the parser's wording
// can change without an edit here. What is fixed is that parse_args hands the message on
// unaltered, with no option name added.
TEST(ParseArgs, WanSendPassesTheUrlParsersOwnMessage) {
  for (const char* text : {"ws://h:99999/", "ws://a b/", "ws://[::1/", "ws://1.2.3.4.5/"}) {
    SCOPED_TRACE(text);
    auto url = url::Url::parse(text);
    // Confirms that the URL parser itself refuses the text. If it began to accept one of these,
    // the case would no longer test anything and should fail here, before the two messages are
    // compared.
    ASSERT_FALSE(url.has_value());
    auto parsed = parse_args({"--wan-send", text});
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().text(), url.error().text());
  }
}

// A request for help is a successful result with its own type, not an error. The parse returns as
// soon as it meets the option, which is why a line that would otherwise be refused can still
// succeed.
TEST(ParseArgs, HelpStopsTheParseWhereverItAppears) {
  // In the last case two errors are waiting: --tui has no mode, and 999 does not fit a mask of
  // eight bits. Neither is reported, because -h comes before the mask and the mode checks come
  // after the loop.
  const std::vector<Args> cases = {
      {"-h"},
      {"--help"},
      {"--listen", "--help"},
      {"--bridge", "--listen", "--help"},  // mode checks are not reached
      {"--help", "--x"},                   // later arguments are not examined
      {"--tui", "-h", "--arm-mask", "999"},
  };
  for (const Args& args : cases) {
    SCOPED_TRACE(joined(args));
    auto parsed = parse_args(args);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    EXPECT_TRUE(std::holds_alternative<HelpRequested>(*parsed));
  }
  // As the value of an option it is just text.
  auto parsed = parse_args({"--serial-port", "--help"});
  // --serial-port has already taken the next argument as its value, so --help is not examined as
  // an option and a normal configuration comes back.
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(std::holds_alternative<BridgeConfig>(*parsed));
  EXPECT_EQ(std::get<BridgeConfig>(*parsed).serial_port, "--help");
}

// The version request follows the same rules as help: it ends the parse at once, skips the mode
// checks, and loses to an earlier bad argument. When both requests are given, the one further left
// decides.
TEST(ParseArgs, VersionStopsTheParseLikeHelp) {
  struct Case {
    Args args;
    bool version;  // otherwise the usage is asked for
  };
  const std::vector<Case> cases = {
      {{"--version"}, true},
      {{"--listen", "--version"}, true},
      {{"--bridge", "--listen", "--version", "--x"}, true},  // no mode check, no later argument
      {{"--version", "--help"}, true},                       // the first of the two wins
      {{"-h", "--version"}, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(joined(test.args));
    auto parsed = parse_args(test.args);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    // The two checks go together. A plain BridgeConfig holds neither alternative, so it would fail
    // one of them whichever result the case expects.
    EXPECT_EQ(std::holds_alternative<VersionRequested>(*parsed), test.version);
    EXPECT_EQ(std::holds_alternative<HelpRequested>(*parsed), !test.version);
  }
  // The bad argument stands first, so it is reported and --version is not reached.
  EXPECT_EQ(parse_args({"--x", "--version"}).error().text(), "unrecognized argument: --x");
  auto parsed = parse_args({"--serial-port", "--version"});
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(std::holds_alternative<BridgeConfig>(*parsed));
  EXPECT_EQ(std::get<BridgeConfig>(*parsed).serial_port, "--version");
}

// Calls the mask parser directly, without an option around it. The refusals, such as 256 or a bare
// 0x, are covered through --arm-mask in the rejected cases.
TEST(ParseMask, AcceptsBothBasesWithinEightBits) {
  struct Case {
    const char* text;
    int value;
  };
  // The prefix selects the base and may be written in either case: 0X1f is 1 * 16 + 15 = 31, while
  // 2 without a prefix is decimal. A leading plus sign is accepted, so +7 is 7.
  for (Case c : {Case{"0x02", 2}, Case{"0X1f", 31}, Case{"2", 2}, Case{"255", 255},
                 Case{"0xff", 255}, Case{"0", 0}, Case{"0x0", 0}, Case{"+7", 7}}) {
    SCOPED_TRACE(c.text);
    auto mask = parse_mask(c.text);
    ASSERT_TRUE(mask.has_value()) << mask.error().text();
    EXPECT_EQ(*mask, c.value);
  }
}

// Captures the process console for one test.
class ConsoleCapture : public testing::Test {
 protected:
  // The console is set for the whole process, so code under test that prints writes into console_
  // without being handed it.
  void SetUp() override { set_process_console(&console_); }
  // Takes the pointer back before the fixture, and console_ with it, is destroyed. Left in place,
  // it would point to a dead object when a later test prints.
  void TearDown() override { set_process_console(nullptr); }
  // GoogleTest builds a new fixture for each test, so every test starts with empty output. A test
  // that prints several times has to call clear() in between.
  CapturingConsole console_;
};

using PrintBridgeConfig = ConsoleCapture;

// Compares the complete printout, so a new, renamed or moved line has to be added here as well.
// Lines for settings that are absent by default, such as the WAN addresses and waiting for the
// controller, must not appear at all.
TEST_F(PrintBridgeConfig, DefaultConfiguration) {
  print_bridge_config(BridgeConfig{});
  EXPECT_EQ(console_.out(),
            "Bridge configuration:\n"
            "  servo source: Aileron\n"
            "  motor source: Throttle\n"
            "  invert servo: true\n"
            "  invert motor: true\n"
            "  invert actuator: true\n"
            "  invert arm: true\n"
            "  invert bucket power: true\n"
            "  actuator position mask: 0x02\n"
            "  bucket power off mask: 0x10\n"
            "  arm mask: 0x01\n"
            "  force armed: false\n"
            "  tui: false\n"
            "  serial port: <preview only>\n");
  EXPECT_EQ(console_.err(), "");
}

// Starts from arguments and not from a hand-made configuration, so it covers the way from parsing
// to printing. Source names come out in their standard spelling whatever was typed, while the URL
// keeps its capitals. Masks print as two lower-case hexadecimal digits: 171 is 10 * 16 + 11, so
// 0xab, and 0 is 0x00.
TEST_F(PrintBridgeConfig, ParsedOptionsShowUp) {
  auto parsed = parse_args({"--wan-send", "WS://Host:9/x", "--tui", "--servo-source", "KNOB",
                            "--motor-source", "zero", "--arm-mask", "0xFF",
                            "--actuator-position-mask", "0", "--bucket-power-off-mask", "171",
                            "--force-armed", "--invert-arm", "--serial-port", "/dev/ttyUSB0"});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  print_bridge_config(std::get<BridgeConfig>(*parsed));
  EXPECT_EQ(console_.out(),
            "Bridge configuration:\n"
            "  servo source: Knob\n"
            "  motor source: Zero\n"
            "  invert servo: true\n"
            "  invert motor: true\n"
            "  invert actuator: true\n"
            "  invert arm: true\n"
            "  invert bucket power: true\n"
            "  actuator position mask: 0x00\n"
            "  bucket power off mask: 0xab\n"
            "  arm mask: 0xff\n"
            "  force armed: true\n"
            "  tui: true\n"
            "  serial port: /dev/ttyUSB0\n"
            "  wan send url: WS://Host:9/x\n");
}

// The serial port line has three forms. A name that was given is printed as it is. Without a name
// the line speaks of auto-detection if a receiver address is set, and of a preview if not.
TEST_F(PrintBridgeConfig, SerialPortLineFollowsTheReceiverBind) {
  BridgeConfig config;
  config.wan_recv_bind = "0.0.0.0:8443";
  config.invert_motor = false;  // the dashboard can clear flags; the printout must follow
  print_bridge_config(config);
  const std::string out = console_.out();
  EXPECT_NE(out.find("  invert motor: false\n"), std::string::npos) << out;
  // The two literals form one search text, so this also checks that the bind address follows
  // directly after the serial port line.
  EXPECT_NE(out.find("  serial port: <auto-detect ESP32 USB serial>\n"
                     "  wan recv bind: 0.0.0.0:8443\n"),
            std::string::npos)
      << out;
  // Optional lines are left out entirely when their setting is absent, and are not printed with an
  // empty value.
  EXPECT_EQ(out.find("wan send url"), std::string::npos) << out;
  EXPECT_EQ(out.find("wait for controller"), std::string::npos) << out;

  // A present but empty port name is still a name, not "absent".
  console_.clear();
  // The receiver address is still set, so treating an empty name as absent would bring back the
  // auto-detect text. The search below ends in a line feed to make sure that nothing follows the
  // label.
  config.serial_port = "";
  print_bridge_config(config);
  EXPECT_NE(console_.out().find("  serial port: \n"), std::string::npos) << console_.out();
}

// Here the line is printed because the flag is set. The test above checks the opposite, that it is
// missing when the flag is false.
TEST_F(PrintBridgeConfig, WaitingForTheControllerIsShownOnlyWhenAskedFor) {
  BridgeConfig config;
  config.bridge = true;
  config.wait_for_controller = true;
  print_bridge_config(config);
  EXPECT_NE(console_.out().find("  serial port: <preview only>\n"
                                "  wait for controller: true\n"),
            std::string::npos)
      << console_.out();
}

// A command line that parses, the label expected for its mode, and the options that mode ignores.
// The options are spelled as given and listed in the order in which they first appear.
struct UnusedCase {
  Args args;
  std::string mode;
  std::vector<std::string> unused;
};

// The answer needs the arguments as well as the configuration. --invert-servo sets a flag that is
// already true, so the configuration alone cannot show that it was given, yet the receiver must
// report it. Repeats are merged: --baud-rate given twice to --wan-send is named once, at its first
// place, ahead of --quiet.
TEST(UnusedOptions, EachModeNamesTheOptionsItNeverReads) {
  const std::vector<UnusedCase> cases = {
      // Every option a mode reads passes without a word.
      {{"--listen", "--max-reports", "0", "--timeout-ms", "5", "--all-reports", "--record",
        "r.vqr"},
       "--listen",
       {}},
      {{"--bridge", "--serial-port", "COM5", "--baud-rate", "9600", "--tui", "--servo-source",
        "knob", "--no-invert-arm", "--force-armed", "--arm-mask", "0x04", "--max-reports", "3",
        "--timeout-ms", "20", "--wait-for-controller"},
       "--bridge",
       {}},
      {{"--wan-send", "ws://h:1/", "--tui", "--link-key", "k", "--replay", "r.vqr", "--replay-loop",
        "--invert-motor", "--bucket-power-off-mask", "0", "--all-reports", "--no-datagram"},
       "--wan-send",
       {}},
      {{"--wan-recv", "--serial-port", "COM5", "--baud-rate", "9600", "--timeout-ms", "100",
        "--quiet", "--link-key", "k", "--max-frame-age", "50", "--no-datagram"},
       "--wan-recv",
       {}},
      {{"--servo-source", "knob", "--link-key", "k", "--timeout-ms", "10", "--no-datagram"},
       "quick connect",
       {}},
      // Options the mode has no use for, named once each, in the order given.
      {{"--wan-send", "ws://h:1/", "--serial-port", "COM5"}, "--wan-send", {"--serial-port"}},
      {{"--baud-rate", "9600", "--wan-send", "ws://h:1/", "--quiet", "--baud-rate", "4800"},
       "--wan-send",
       {"--baud-rate", "--quiet"}},
      {{"--bridge", "--quiet"}, "--bridge", {"--quiet"}},
      {{"--wan-send", "ws://h:1/", "--telemetry"}, "--wan-send", {"--telemetry"}},
      {{"--listen", "--serial-port", "x", "--invert-arm", "--no-invert-servo", "--force-armed",
        "--servo-source", "knob", "--motor-source", "zero", "--actuator-position-mask", "1",
        "--bucket-power-off-mask", "1", "--arm-mask", "1", "--quiet", "--baud-rate", "1"},
       "--listen",
       {"--serial-port", "--invert-arm", "--no-invert-servo", "--force-armed", "--servo-source",
        "--motor-source", "--actuator-position-mask", "--bucket-power-off-mask", "--arm-mask",
        "--quiet", "--baud-rate"}},
      {{"--wan-recv", "0.0.0.0:1", "--all-reports", "--max-reports", "0", "--invert-servo",
        "--no-invert-bucket-power", "--motor-source", "knob"},
       "--wan-recv",
       {"--all-reports", "--max-reports", "--invert-servo", "--no-invert-bucket-power",
        "--motor-source"}},
      // An option's value is never taken for an option, nor an optional bind address.
      {{"--wan-recv", "--serial-port", "--quiet"}, "--wan-recv", {}},
      {{"--wan-send", "ws://h:1/", "--serial-port", "--quiet"}, "--wan-send", {"--serial-port"}},
      // Quick connect sends without a report limit and opens no serial port.
      {{"--max-reports", "5", "--serial-port", "/dev/ttyACM0", "--baud-rate", "9600", "--quiet"},
       "quick connect",
       {"--max-reports", "--serial-port", "--baud-rate", "--quiet"}},
      // A key is written and nothing else happens.
      {{"--gen-link-key", "k", "--servo-source", "knob", "--timeout-ms", "5", "--record", "r.vqr",
        "--wait-for-controller"},
       "--gen-link-key",
       {"--servo-source", "--timeout-ms", "--record", "--wait-for-controller"}},
  };
  for (const UnusedCase& test : cases) {
    SCOPED_TRACE(joined(test.args));
    auto parsed = parse_args(test.args);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    // Refers into parsed, which must stay alive and unchanged until both checks below are done.
    const BridgeConfig& config = std::get<BridgeConfig>(*parsed);
    // With no mode option the label is quick connect. --gen-link-key counts as a mode of its own
    // here.
    EXPECT_EQ(mode_label(config), test.mode);
    // The original argument list is passed, values included, so the function has to skip values
    // just as the parser does. In --serial-port --quiet the second word is a port name and must
    // not be reported.
    EXPECT_EQ(options_unused_by_mode(test.args, config), test.unused);
  }
}

using RunMain = ConsoleCapture;

// The warning goes to standard error and does not stop the run or change its status. The 1
// returned here comes from the failure to write the key.
TEST_F(RunMain, OptionsTheModeIgnoresGetOneWarningLineBeforeTheRun) {
  // --gen-link-key over an existing path fails at once, after the warning.
  EXPECT_EQ(run_main({"--gen-link-key", ".", "--quiet", "--force-armed"}), 1);
  EXPECT_EQ(console_.out(), "");
  // rfind with position 0 can match only at the start, so a result of 0 means the output begins
  // with this text. The reason after "bridge failed: " is left open, because it comes from the
  // attempt to create the file and is not fixed by this test.
  EXPECT_EQ(console_.err().rfind("warning: not used by --gen-link-key, so ignored: --quiet, "
                                 "--force-armed\nbridge failed: ",
                                 0),
            0u)
      << console_.err();
}

// Covers a refusal from inside the argument loop and one from the mode checks after it. Both must
// leave standard output empty, so that a caller reading it gets nothing from a failed start.
TEST_F(RunMain, ParseErrorsEndWithOneLineOnStandardErrorAndStatusOne) {
  EXPECT_EQ(run_main({"--x"}), 1);
  EXPECT_EQ(console_.out(), "");
  EXPECT_EQ(console_.err(), "bridge failed: unrecognized argument: --x\n");

  // Captured output adds up over calls, so the error of the first run has to be removed before the
  // second is compared.
  console_.clear();
  EXPECT_EQ(run_main({"--bridge", "--listen"}), 1);
  EXPECT_EQ(console_.out(), "");  // no banner before a mode is chosen
  // The std::string is needed because two character arrays cannot be joined with a plus sign.
  EXPECT_EQ(console_.err(), std::string("bridge failed: ") + kOneMode + "\n");
}

// A host or host:port given to --wan-send keeps its error, and one hint line
// shows the URL meant; other refusals get no such hint.
TEST_F(RunMain, WanSendWithoutSchemeGetsAHintWithTheUrlMeant) {
  struct Case {
    Args args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--wan-send", "127.0.0.1:18445"},
       "bridge failed: relative URL without a base\n"
       "hint: --wan-send takes a URL such as ws://127.0.0.1:18445/\n"},
      {{"--wan-send", "robot.local", "--tui"},
       "bridge failed: relative URL without a base\n"
       "hint: --wan-send takes a URL such as ws://robot.local:8443/\n"},
      {{"--wan-send", "myhost:8443"},
       "bridge failed: --wan-send requires a ws:// URL\n"
       "hint: --wan-send takes a URL such as ws://myhost:8443/\n"},
      // A value is never taken for an option, so the URL is the second one.
      {{"--serial-port", "--wan-send", "--wan-send", "h:9"},
       "bridge failed: --wan-send requires a ws:// URL\n"
       "hint: --wan-send takes a URL such as ws://h:9/\n"},
      {{"--wan-send", "wss://h/"}, "bridge failed: --wan-send requires a ws:// URL\n"},
      {{"--wan-send", "10.0.0.2:8443", "--x"}, "bridge failed: unrecognized argument: --x\n"},
      {{"--wan-send", "10.0.0.2:8443", "--listen"},
       std::string("bridge failed: ") + kOneMode + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    // All cases share one captured console, and each compares the full error output, so it must
    // start out empty.
    console_.clear();
    EXPECT_EQ(run_main(c.args), 1);
    EXPECT_EQ(console_.out(), "");
    EXPECT_EQ(console_.err(), c.err);
  }
}

// The hint under an error says what to do about it, for the run that failed.
TEST(FailureHints, EachKnownFailureGetsOneLineOfAdvice) {
  BridgeConfig listen;
  listen.listen = true;
  BridgeConfig bridge;
  bridge.bridge = true;
  BridgeConfig receiver;
  receiver.wan_recv_bind = "0.0.0.0:8443";
  // The wording of this error differs between platforms, so the text is taken from the library at
  // run time.
  const std::string in_use =
      boost::system::error_code(boost::asio::error::address_in_use).message();
  // Only a source tree, started through ./run.sh, has the demo to offer.
  const std::string demo = std::string_view(VQ_LAUNCH_COMMAND) == "./run.sh"
                               ? "; ./run.sh demo runs without hardware"
                               : "";
  struct Case {
    std::string name;
    Error error;
    // Points to one of the configurations above, which live until the test ends. The same error
    // can call for different advice depending on the mode, so each case names its run.
    const BridgeConfig* config;
    std::vector<std::string> hints;
  };
  // A missing controller gets different advice by mode: the bridge is offered
  // --wait-for-controller, which --listen would refuse. The error for a taken address gives a hint
  // for the receiver, with its address filled in, and none for the bridge. An unknown failure must
  // give an empty list and not a general remark.
  const std::vector<Case> cases = {
      {"no controller, listen",
       Error("could not find the primary Velquarin flight-control HID collection",
             ErrorKind::ControllerMissing),
       &listen,
       {"hint: plug the controller in, or give --replay FILE to play a recording" + demo}},
      {"no controller, bridge",
       Error("could not find the primary Velquarin flight-control HID collection",
             ErrorKind::ControllerMissing),
       &bridge,
       {"hint: plug the controller in, add --wait-for-controller to wait for it, or give "
        "--replay FILE to play a recording" +
        demo}},
      {"no terminal",
       Error("could not enable raw mode: Inappropriate ioctl for device", ErrorKind::NoTerminal),
       &bridge,
       {"hint: the dashboard (--tui, and quick connect) needs a terminal: run it in a terminal "
        "window, not with its input or output redirected"}},
      {"receiver's address taken",
       Error(in_use),
       &receiver,
       {"hint: another program, perhaps another receiver, already listens on 0.0.0.0:8443: stop "
        "it, or give --wan-recv another HOST:PORT"}},
      {"the same text from another mode", Error(in_use), &bridge, {}},
      {"anything else", Error("serial port lost"), &receiver, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_hints(c.error, {}, c.config), c.hints);
  }
}

// Returns 0 and prints no error. The request overrides --listen, so the mode does not run. Only
// the start of the text is checked here, as the Usage tests below look at its lines.
TEST_F(RunMain, HelpPrintsOnlyTheUsageAndSucceeds) {
  EXPECT_EQ(run_main({"--listen", "--help"}), 0);
  EXPECT_EQ(console_.out().rfind("Usage:\n", 0), 0u) << console_.out();
  EXPECT_EQ(console_.err(), "");
}

// The usage text's original lines, in order; line 3 starts with the launch
// command, so only its tail is compared.
const std::vector<std::string> kOriginalUsageLines = {
    "Usage:",
    "  velquarin_probe               (quick connect prompt, then TUI WAN sender)",
    " [--listen] [--bridge] [--wan-send ws://HOST:PORT/PATH] [--wan-recv [HOST:PORT]]",
    "             [--max-reports N] [--timeout-ms MS] [--all-reports]",
    "             [--serial-port COMx] [--baud-rate 115200]",
    "             [--tui]",
    "             [--servo-source SRC] [--motor-source SRC]",
    "             [--invert-servo] [--invert-motor] [--invert-actuator] [--invert-arm] "
    "[--invert-bucket-power]",
    "             [--actuator-position-mask 0xNN] [--bucket-power-off-mask 0xNN]",
    "             [--arm-mask 0xNN] [--force-armed]",
    "",
    "Sources: aileron, elevator, throttle, knob, rudder, zero",
    "",
    "  --listen          Open the primary Velquarin HID interface and print reports",
    "  --bridge          Map live HID reports into protocol command frames",
    "  --tui             Show a terminal UI overlay while --bridge or --wan-send is running",
    "  --wan-send        Send binary CommandFrame packets over WebSocket",
    "  --wan-recv        Receive WebSocket CommandFrame packets and forward them to serial",
    "                   Defaults to 0.0.0.0:8443 when no bind address is provided",
    "  --max-reports     Stop after this many changed reports; use 0 to run indefinitely",
    "  --timeout-ms      Read timeout for each HID read attempt",
    "  --all-reports     Print duplicate reports too, not just changed ones",
    "  --serial-port     Optional COM port override for serial output",
    "                   When omitted, --wan-recv auto-detects the ESP32 USB serial port",
    "  --baud-rate       Baud rate for --serial-port, default 115200",
    "  --servo-source    Input source for servo command, default aileron",
    "  --motor-source    Input source for motor command, default throttle",
    "  --invert-servo    Invert servo direction",
    "  --invert-motor    Invert motor direction",
    "  --invert-actuator Invert extend/retract meaning for actuator switch",
    "  --invert-arm      Invert armed switch polarity",
    "  --invert-bucket-power Invert bucket power ON/OFF polarity",
    "  --actuator-position-mask Bitmask: set=extend, clear=retract (default 0x02)",
    "  --bucket-power-off-mask Bitmask: set=bucket power off, clear=on (default 0x10)",
    "  --arm-mask        Bitmask on the raw switches byte that enables armed=true (default 0x01)",
    "  --force-armed     Force armed=true without using a switch mask",
    "",
};

// Returns the usage text as lines without their line feeds. It uses a console for the current
// thread, so the tests that call it need no fixture.
std::vector<std::string> usage_lines() {
  CapturingConsole console;
  {
    // Lives in a block of its own, so the redirection has ended before the captured text is read.
    ScopedThreadConsole scoped(&console);
    print_usage();
  }
  std::vector<std::string> lines;
  std::string text = console.out();
  // Cuts off one line at a time and searches again from the start of what is left. Two line feeds
  // in a row give an empty line, which matters because the expected list contains some.
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n')) {
    lines.push_back(text.substr(0, at));
    text.erase(0, at + 1);
  }
  // After the loop text holds whatever followed the last line feed, so anything left means the
  // output stops in the middle of a line. A fatal ASSERT would not compile here, because the
  // function returns a value.
  EXPECT_EQ(text, "") << "the usage text ends with a line feed";
  return lines;
}

// The index must be below the size of kOriginalUsageLines; the caller checks this first. Index 2
// is the third line, which begins with a launch command that can vary.
bool is_original_line(const std::string& line, std::size_t index) {
  const std::string& original = kOriginalUsageLines[index];
  if (index == 2) {
    // Requires the line to be longer than the tail, so something must stand in front of it. The
    // size check has to come first: for a shorter line the subtraction below would wrap round to a
    // huge position, and compare would throw.
    return line.size() > original.size() &&
           line.compare(line.size() - original.size(), original.size(), original) == 0;
  }
  return line == original;
}

// Walks through the printed lines once and moves on in the original list at each match. Everything
// else counts as an added line. New text may thus be put anywhere between the original lines, but
// those must not be changed, dropped or reordered.
TEST(Usage, KeepsItsOriginalLinesInOrderAndWrapsEveryAddedLineAt80Columns) {
  const std::vector<std::string> lines = usage_lines();
  std::size_t next = 0;
  for (const std::string& line : lines) {
    // The bound is tested first, because next reaches the size of the list once all original lines
    // have been found, and further added lines may still follow.
    if (next < kOriginalUsageLines.size() && is_original_line(line, next)) {
      ++next;
      continue;
    }
    // Original lines skip this check, and at least one of them, the synopsis line with the five
    // invert options, is wider than 80 columns. If an original line goes missing, next stays on it
    // and all later lines are measured as added ones, so that wide line can fail here as a side
    // effect.
    EXPECT_LE(line.size(), 80u) << "an added line wider than 80 columns:\n" << line;
  }
  // next stops at the first original line that was not found, so it names the culprit. The clamp
  // to the last entry keeps the index inside the list even when next equals its size.
  EXPECT_EQ(next, kOriginalUsageLines.size())
      << "original line missing or moved: \""
      << kOriginalUsageLines[std::min(next, kOriginalUsageLines.size() - 1)] << "\"";
}

// What a newcomer looks for under an option: its default, and on Linux the
// form of a serial port's name. Each is a continuation line right below the
// option's own lines.
TEST(Usage, OptionsShowTheirDefaultsAndTheLinuxPortName) {
  struct Case {
    std::string option;
    std::string continuation;
  };
  const std::vector<Case> cases = {
      {"  --max-reports ",
       "                   Default 20; quick connect always runs until you quit"},
      {"  --timeout-ms ", "                   Default 1000 ms"},
      {"  --serial-port ",
       "                   On Linux a name such as /dev/ttyACM0 or /dev/serial/by-id/..."},
  };
  // The text is captured once and shared by all cases, which only read from it.
  const std::vector<std::string> lines = usage_lines();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    // The option text starts with two spaces and ends with one. The spaces in front pick the
    // description over the synopsis, where options stand in brackets, and the one at the end
    // prevents a match on a longer option name.
    auto at = std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.rfind(c.option, 0) == 0; });
    // Fatal, because the search below starts at the line after this one, which does not exist if
    // the option was not found.
    ASSERT_NE(at, lines.end());
    // Finds the start of the next option's description, or the end of the text for the last
    // option. Continuation lines are indented further and so do not match.
    auto end = std::find_if(at + 1, lines.end(),
                            [](const std::string& line) { return line.rfind("  --", 0) == 0; });
    // The search is limited to this option's own lines and returns end when it finds nothing. The
    // same sentence under another option therefore does not count.
    EXPECT_NE(std::find(at + 1, end, c.continuation), end);
  }
}

// As with help, the version request wins over the mode given before it. The pattern has to match
// the entire output, line feed included, so any further line fails the test. The numbers
// themselves are left open, so a new version needs no edit here.
TEST_F(RunMain, VersionPrintsOneLineAndSucceeds) {
  EXPECT_EQ(run_main({"--listen", "--version"}), 0);
  // std::regex rather than MatchesRegex: GoogleTest's Windows build knows only
  // its simple expressions, without brackets.
  EXPECT_TRUE(
      std::regex_match(console_.out(), std::regex("velquarin_probe [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << console_.out();
  EXPECT_EQ(console_.err(), "");
}

}  // namespace
}  // namespace vq
