/*
 * Turns the argument list into a checked BridgeConfig, and prints the usage, version and
 * configuration texts. parse_args walks the list once and writes each option into the
 * configuration, a later one replacing an earlier one; combinations are checked by check_config
 * after the walk, so those rules do not depend on the order typed. wan_send_argument and
 * options_unused_by_mode walk the same raw list on their own and must step over option values just
 * as parse_args does, or they would take a value for an option. selected_mode gives the run a
 * configuration leads to, for the label and for the list of unused options.
 */
#include "app/cli.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/console.h"
#include "base/text.h"
#include "protocol/freshness_tokens.h"
#include "url/url.h"

#ifndef VQ_LAUNCH_COMMAND
// Used when the build sets no launch command; print_usage puts it in front of the list of options.
#define VQ_LAUNCH_COMMAND "velquarin_probe"
#endif
#ifndef VQ_VERSION
// Used when the build sets no version; --version prints it after the program name.
#define VQ_VERSION "0.0.0"
#endif

namespace vq {
namespace {

// Given for an empty text and also for a bare "0x", since parse_mask strips the prefix and hands
// on the empty rest. A sign with nothing after it counts as an invalid digit instead.
constexpr char kEmptyNumber[] = "cannot parse integer from empty string";
constexpr char kInvalidDigit[] = "invalid digit found in string";
constexpr char kTooLarge[] = "number too large to fit in target type";
// Only a negative number can end with this message, so only the signed types can give it.
constexpr char kTooSmall[] = "number too small to fit in target type";

// Returns the digit's value, or -1 when the character is no digit of this radix. Letters count on
// from 10, and the radix test at the end sorts them out: 'f' is 15, which passes for radix 16 and
// fails for radix 10, while 'g' is 16 and fails for both.
int digit_value(char c, unsigned radix) {
  int value = -1;
  if (c >= '0' && c <= '9') {
    value = c - '0';
  } else if (c >= 'a' && c <= 'z') {
    value = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'Z') {
    value = c - 'A' + 10;
  }
  return value >= 0 && static_cast<unsigned>(value) < radix ? value : -1;
}

// Strict integer text: an optional sign ("-" only for signed types), then one
// or more digits of the radix and nothing else. Digits are taken left to
// right and the first problem found decides the message, so "9999999999x"
// overflows before it reaches the bad digit. Out-of-range values are errors,
// never wrapped or clamped.
template <typename T>
Result<T> parse_integer(std::string_view text, unsigned radix) {
  static_assert(std::is_integral_v<T>);
  if (text.empty()) return fail(kEmptyNumber);
  bool negative = false;
  // For an unsigned type a '-' is not taken off here. It stays in the text and fails in the loop
  // as an invalid digit, so "-5" is refused rather than wrapped.
  if (text.front() == '+' || (std::is_signed_v<T> && text.front() == '-')) {
    if (text.size() == 1) return fail(kInvalidDigit);
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  T value = 0;
  // The radix must fit in T. Both radixes in use, 10 and 16, fit even in the 8 bits of a mask.
  const T base = static_cast<T>(radix);
  for (char c : text) {
    int digit = digit_value(c, radix);
    if (digit < 0) return fail(kInvalidDigit);
    T next = 0;
    // Either step can overflow, so both are checked. For 8 bits, "300" fails here, as 30 * 10 is
    // already too big, while "256" passes here with 250 and fails when 6 is added.
    if (__builtin_mul_overflow(value, base, &next)) return fail(negative ? kTooSmall : kTooLarge);
    // A negative number is built downwards by subtracting its digits. That lets the smallest value
    // through: for 32 bits, -2147483640 minus 8 gives -2147483648, whose positive counterpart
    // would not fit.
    bool overflow = negative ? __builtin_sub_overflow(next, static_cast<T>(digit), &value)
                             : __builtin_add_overflow(next, static_cast<T>(digit), &value);
    if (overflow) return fail(negative ? kTooSmall : kTooLarge);
  }
  return value;
}

template <typename T>
Result<T> parse_decimal(std::string_view text) {
  return parse_integer<T>(text, 10);
}

const char* bool_text(bool value) {
  return value ? "true" : "false";
}

// Options that consume the next argument whatever it looks like.
constexpr std::array<std::string_view, 18> kValueOptions = {
    "--wan-send",
    "--link-key",
    "--gen-link-key",
    "--max-frame-age",
    "--max-round-trip",
    "--max-reports",
    "--timeout-ms",
    "--serial-port",
    "--baud-rate",
    "--servo-source",
    "--motor-source",
    "--actuator-position-mask",
    "--bucket-power-off-mask",
    "--arm-mask",
    "--record",
    "--replay",
    "--gamepad-db",
    "--gamepad-map",
};

// Says whether the argument after this option belongs to it. --wan-recv and --gamepad are not in
// the list because their value is optional; each walk over the arguments has to deal with them
// itself.
bool takes_value(std::string_view option) {
  for (std::string_view name : kValueOptions) {
    if (name == option) return true;
  }
  return false;
}

// Applies one value-taking option to the configuration.
Status apply_value(BridgeConfig& config, std::string_view option, const std::string& value) {
  // Paths, the port name and the send URL are stored as typed, and no file or port is opened here.
  // The URL is parsed in check_config, once all arguments are in.
  if (option == "--wan-send") {
    config.wan_send_url = value;
  } else if (option == "--record") {
    config.record_path = value;
  } else if (option == "--replay") {
    config.replay_path = value;
  } else if (option == "--gamepad-db") {
    config.gamepad_db = value;
  } else if (option == "--gamepad-map") {
    config.gamepad_map = value;
  } else if (option == "--serial-port") {
    config.serial_port = value;
  } else if (option == "--link-key") {
    config.link_key_file = value;
  } else if (option == "--gen-link-key") {
    config.gen_link_key_file = value;
  } else if (option == "--max-frame-age") {
    auto parsed = parse_decimal<std::uint32_t>(value);
    if (!parsed) return fail(parsed.error());
    // No age at all would drop every frame; that is a typo, not a setting.
    if (*parsed == 0) return fail("--max-frame-age must be at least 1 ms");
    config.max_frame_age_ms = *parsed;
  } else if (option == "--max-round-trip") {
    auto parsed = parse_decimal<std::uint32_t>(value);
    if (!parsed) return fail(parsed.error());
    // A value outside the range is refused, not pulled into it as --timeout-ms is, and the message
    // names both ends of the range.
    if (*parsed == 0 || *parsed > kLargestMaxRoundTrip.count()) {
      return fail(
          fmt::format("--max-round-trip must be from 1 to {} ms", kLargestMaxRoundTrip.count()));
    }
    config.max_round_trip_ms = *parsed;
  } else if (option == "--max-reports") {
    // Zero is accepted here, unlike for the ages and the baud rate, because it stands for no
    // limit.
    auto parsed = parse_decimal<std::uint64_t>(value);
    if (!parsed) return fail(parsed.error());
    config.max_reports = *parsed;
  } else if (option == "--timeout-ms") {
    auto parsed = parse_decimal<std::int32_t>(value);
    if (!parsed) return fail(parsed.error());
    // Zero and negative numbers are raised to 1, so "-5" gives 1 ms. Text that is no number has
    // already failed above.
    config.timeout_ms = *parsed < 1 ? 1 : *parsed;
  } else if (option == "--baud-rate") {
    auto parsed = parse_decimal<std::uint32_t>(value);
    if (!parsed) return fail(parsed.error());
    // No port runs at 0 baud: caught here, not after the banner when the
    // port refuses it.
    if (*parsed == 0) return fail("--baud-rate must be at least 1");
    config.baud_rate = *parsed;
  } else if (option == "--servo-source" || option == "--motor-source") {
    // Both options take the same names, so one parse serves them and only the field written
    // differs.
    auto parsed = parse_control_source(value);
    if (!parsed) return fail(parsed.error());
    (option == "--servo-source" ? config.servo_source : config.motor_source) = *parsed;
  } else {
    // Whatever has no branch above is read as a mask, and a name that matches neither test below
    // sets the arm mask. An option added to kValueOptions therefore needs its own branch before
    // this one.
    auto parsed = parse_mask(value);
    if (!parsed) return fail(parsed.error());
    if (option == "--actuator-position-mask") {
      config.actuator_position_mask = *parsed;
    } else if (option == "--bucket-power-off-mask") {
      config.bucket_power_off_mask = *parsed;
    } else {
      config.arm_mask = *parsed;
    }
  }
  return ok();
}

// Options without a value; false when the argument is none of them.
bool apply_flag(BridgeConfig& config, std::string_view option) {
  // Each --invert-X and its --no-invert-X write the same field, so the one given last decides. An
  // option given twice does no harm, as each branch only sets a fixed value.
  if (option == "--listen") {
    config.listen = true;
  } else if (option == "--bridge") {
    config.bridge = true;
  } else if (option == "--tui") {
    config.tui = true;
  } else if (option == "--all-reports") {
    // The option is stored the other way round: asking for all reports clears the filter that is
    // on by default.
    config.changed_only = false;
  } else if (option == "--invert-servo") {
    config.invert_servo = true;
  } else if (option == "--invert-motor") {
    config.invert_motor = true;
  } else if (option == "--invert-actuator") {
    config.invert_actuator = true;
  } else if (option == "--invert-arm") {
    config.invert_arm = true;
  } else if (option == "--invert-bucket-power") {
    config.invert_bucket_power = true;
  } else if (option == "--no-invert-servo") {
    config.invert_servo = false;
  } else if (option == "--no-invert-motor") {
    config.invert_motor = false;
  } else if (option == "--no-invert-actuator") {
    config.invert_actuator = false;
  } else if (option == "--no-invert-arm") {
    config.invert_arm = false;
  } else if (option == "--no-invert-bucket-power") {
    config.invert_bucket_power = false;
  } else if (option == "--force-armed") {
    config.force_armed = true;
  } else if (option == "--quiet") {
    config.quiet = true;
  } else if (option == "--telemetry") {
    config.telemetry = true;
  } else if (option == "--replay-loop") {
    config.replay_loop = true;
  } else if (option == "--wait-for-controller") {
    config.wait_for_controller = true;
  } else if (option == "--no-datagram") {
    config.no_datagram = true;
  } else {
    // Nothing was changed; parse_args turns this into the error for an unrecognized argument.
    return false;
  }
  return true;
}

// --gamepad's optional value: an index (digits) or a part of the pad's name.
Result<GamepadChoice> parse_gamepad_choice(const std::string& value) {
  GamepadChoice choice;
  // Digits alone make an index and anything else is part of a name: "3" is index 3, "3rd" is a
  // name. A bare --gamepad arrives as an empty string and leaves an empty name_part.
  if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos) {
    auto index = parse_decimal<std::int32_t>(value);
    // The option's name is put in front because the number error alone, such as one for an index
    // beyond 32 bits, would not say which argument it is about.
    if (!index) return fail("--gamepad: " + index.error().text());
    choice.index = *index;
  } else {
    choice.name_part = value;
  }
  return choice;
}

// The pad's switches are written into the switches byte through the masks,
// so each needs a bit of its own; an arm mask of 0 would leave the pad no way
// to disarm.
Status check_gamepad(const BridgeConfig& config) {
  // This test comes before the early return below, since it is about the case where no pad was
  // chosen.
  if ((config.gamepad_db || config.gamepad_map) && !config.gamepad) {
    return fail("--gamepad-db and --gamepad-map apply with --gamepad only");
  }
  if (!config.gamepad) return ok();
  if (config.wan_recv_bind || config.replay_path) {
    return fail("--gamepad is an input, which --wan-recv and --replay do not read");
  }
  // With --force-armed an arm mask of 0 is let through, and it then shares no bit with the other
  // masks either.
  if (config.arm_mask == 0 && !config.force_armed) {
    return fail("--gamepad needs an --arm-mask other than 0: the pad's arm button sets it");
  }
  // The three masks are compared pair by pair. The defaults 0x01, 0x02 and 0x10 pass; an arm mask
  // of 0x03 would share bit 0x02 with the actuator mask and is refused.
  if ((config.arm_mask & config.actuator_position_mask) != 0 ||
      (config.arm_mask & config.bucket_power_off_mask) != 0 ||
      (config.actuator_position_mask & config.bucket_power_off_mask) != 0) {
    return fail("--gamepad needs arm, actuator and bucket power masks without a common bit");
  }
  return ok();
}

// Mode combination and the --wan-send URL, once every argument was accepted.
Status check_config(const BridgeConfig& config) {
  // Counts how many of the four modes were asked for. An option given with an empty value counts
  // as well, since has_value looks at presence only. A count of 0 is allowed and means quick
  // connect or key generation.
  int primary_modes = int{config.listen} + int{config.bridge} +
                      int{config.wan_send_url.has_value()} + int{config.wan_recv_bind.has_value()};
  if (primary_modes > 1) {
    return fail("choose only one primary mode: --listen, --bridge, --wan-send, or --wan-recv");
  }
  if (config.replay_loop && !config.replay_path) return fail("--replay-loop requires --replay");
  if (config.wan_recv_bind && (config.record_path || config.replay_path)) {
    return fail("--record and --replay need a mode that reads the controller, not --wan-recv");
  }
  if (config.record_path && config.replay_path && *config.record_path == *config.replay_path) {
    return fail("--record and --replay must name different files");
  }
  // The first rule that fails decides the message, so the order of these tests settles what is
  // reported when several are broken.
  if (config.wait_for_controller && (config.listen || config.wan_recv_bind)) {
    return fail("--wait-for-controller applies to --bridge, --wan-send and quick connect only");
  }
  if (config.wait_for_controller && config.replay_path) {
    return fail("--wait-for-controller waits for the controller, which --replay does not read");
  }
  Status pad = check_gamepad(config);
  if (!pad) return pad;
  // Key generation is not part of the count above, so it is kept apart from the modes here.
  if (config.gen_link_key_file && (primary_modes > 0 || config.link_key_file)) {
    return fail("--gen-link-key runs on its own: give no mode and no --link-key with it");
  }
  // Only these two modes are excluded, so a key without any mode passes and goes to quick connect.
  if (config.link_key_file && (config.listen || config.bridge)) {
    return fail("--link-key applies to --wan-send, --wan-recv and quick connect only");
  }
  // Both parts are needed: a receiver without a key is refused just like a key without a receiver.
  // The same holds for the round trip below.
  if (config.max_frame_age_ms && !(config.wan_recv_bind && config.link_key_file)) {
    return fail("--max-frame-age requires --wan-recv with --link-key");
  }
  if (config.max_round_trip_ms && !(config.wan_recv_bind && config.link_key_file)) {
    return fail("--max-round-trip requires --wan-recv with --link-key");
  }
  if (config.no_datagram && !config.link_key_file) {
    return fail("--no-datagram requires --link-key: only the keyed link sends datagrams");
  }
  // Only --bridge must name the port, because the receiver can find one itself. In the other runs
  // --telemetry is accepted here and then listed by options_unused_by_mode.
  if (config.telemetry && config.bridge && !config.serial_port) {
    return fail("--telemetry reads the machine's serial port: give --serial-port with --bridge");
  }
  // Without a send URL this is the end of the checks, and --tui then needs --bridge. With one,
  // --tui is fine and the URL itself is checked last.
  if (!config.wan_send_url) {
    if (config.tui && !config.bridge)
      return fail("--tui currently requires --bridge or --wan-send");
    return ok();
  }
  return check_wan_send_url(*config.wan_send_url);
}

// The runs a configuration can select, as bits, for the table below.
enum ModeBit : unsigned {
  // One bit for each run, so that a row of the table can join several of them with | and be tested
  // with a single &.
  kListenMode = 1u << 0,
  kBridgeMode = 1u << 1,
  kSendMode = 1u << 2,
  kReceiveMode = 1u << 3,
  kQuickConnect = 1u << 4,
  // No row of the table carries this bit, so beside --gen-link-key every option that has a row
  // counts as unused.
  kGenerateKey = 1u << 5,
};
// Every mode that reads the controller, and those of them that map it to frames.
constexpr unsigned kReadsController = kListenMode | kBridgeMode | kSendMode | kQuickConnect;
// Leaves out --listen, which prints the reports without turning them into frames, so the source,
// invert and mask options mean nothing to it.
constexpr unsigned kMapsController = kBridgeMode | kSendMode | kQuickConnect;

// Ties an option to the runs it matters for. --quiet has only the receive bit, 8; in a bridge run,
// bit 2, the & gives 0 and the option is reported as unused.
struct OptionUse {
  std::string_view option;
  unsigned modes;  // the runs that read what the option sets
};

// Which runs read each option's setting. Quick connect always sends with no
// report limit, so --max-reports is nothing to it; the sender and quick
// connect never open a serial port. The options that select the run need no
// row; an option without a row is never reported as unused.
constexpr std::array<OptionUse, 34> kOptionUses = {{
    {"--tui", kBridgeMode | kSendMode},
    {"--max-reports", kListenMode | kBridgeMode | kSendMode},
    {"--timeout-ms", kReadsController | kReceiveMode},
    {"--all-reports", kReadsController},
    {"--serial-port", kBridgeMode | kReceiveMode},
    {"--baud-rate", kBridgeMode | kReceiveMode},
    {"--quiet", kReceiveMode},
    {"--telemetry", kBridgeMode | kReceiveMode},
    {"--record", kReadsController},
    {"--replay", kReadsController},
    {"--replay-loop", kReadsController},
    {"--wait-for-controller", kBridgeMode | kSendMode | kQuickConnect},
    {"--gamepad", kReadsController},
    {"--gamepad-db", kReadsController},
    {"--gamepad-map", kReadsController},
    {"--link-key", kSendMode | kReceiveMode | kQuickConnect},
    {"--max-frame-age", kReceiveMode},
    {"--no-datagram", kSendMode | kReceiveMode | kQuickConnect},
    {"--servo-source", kMapsController},
    {"--motor-source", kMapsController},
    {"--invert-servo", kMapsController},
    {"--invert-motor", kMapsController},
    {"--invert-actuator", kMapsController},
    {"--invert-arm", kMapsController},
    {"--invert-bucket-power", kMapsController},
    {"--no-invert-servo", kMapsController},
    {"--no-invert-motor", kMapsController},
    {"--no-invert-actuator", kMapsController},
    {"--no-invert-arm", kMapsController},
    {"--no-invert-bucket-power", kMapsController},
    {"--actuator-position-mask", kMapsController},
    {"--bucket-power-off-mask", kMapsController},
    {"--arm-mask", kMapsController},
    {"--force-armed", kMapsController},
}};

// The same order of precedence as the dispatch in run_main.
ModeBit selected_mode(const BridgeConfig& config) {
  // In a configuration that passed check_config at most one of these tests is true, so the order
  // counts only for one that was not checked.
  if (config.gen_link_key_file) return kGenerateKey;
  if (config.wan_recv_bind) return kReceiveMode;
  if (config.bridge) return kBridgeMode;
  if (config.wan_send_url) return kSendMode;
  if (config.listen) return kListenMode;
  return kQuickConnect;
}

}  // namespace

// Accepts a text that parses as a URL with the scheme ws; any other scheme, wss included, is
// refused. A parse error is passed on as it is.
Status check_wan_send_url(std::string_view text) {
  auto url = url::Url::parse(std::string(text));
  if (!url) return fail(url.error());
  if (url->scheme() != "ws") return fail("--wan-send requires a ws:// URL");
  return ok();
}

std::optional<std::string> wan_send_argument(const std::vector<std::string>& args) {
  std::optional<std::string> value;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // parse_args stops at these as well, so what follows them has no effect there and is not
    // looked at here.
    if (arg == "-h" || arg == "--help" || arg == "--version") break;
    if (arg == "--wan-recv") {
      if (i + 1 < args.size() && (args[i + 1].empty() || args[i + 1].front() != '-')) ++i;
      continue;
    }
    // --gamepad needs no case of its own: its value never starts with '-', so it cannot be taken
    // for an option and is passed over as an ordinary word.
    if (!takes_value(arg)) continue;
    // An option at the end without its value, which parse_args refuses. Here the walk just ends
    // and keeps a URL found earlier.
    if (i + 1 >= args.size()) break;
    if (arg == "--wan-send") value = args[i + 1];
    ++i;
  }
  return value;
}

// Names the run as the user would type it. The switch has no default label, so a compiler that
// checks switches over enums can point out a new ModeBit without a text.
std::string mode_label(const BridgeConfig& config) {
  switch (selected_mode(config)) {
    case kGenerateKey:
      return "--gen-link-key";
    case kReceiveMode:
      return "--wan-recv";
    case kBridgeMode:
      return "--bridge";
    case kSendMode:
      return "--wan-send";
    case kListenMode:
      return "--listen";
    case kQuickConnect:
      break;
  }
  return "quick connect";
}

// Lists the options given that the selected run does not read, each once and in the order first
// typed. It expects arguments that parse_args accepted, with the configuration made from them,
// because it does not check for missing values or unknown words.
std::vector<std::string> options_unused_by_mode(const std::vector<std::string>& args,
                                                const BridgeConfig& config) {
  const unsigned mode = selected_mode(config);
  std::vector<std::string> unused;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--wan-recv") {
      if (i + 1 < args.size() && (args[i + 1].empty() || args[i + 1].front() != '-')) ++i;
      continue;
    }
    // Moving i does not change arg, which still refers to the option itself. The value is skipped
    // so that a file called "--quiet", say, is not reported as an option.
    if (takes_value(arg)) ++i;
    if (arg == "--gamepad" && i + 1 < args.size() && !args[i + 1].starts_with("-")) ++i;
    for (const OptionUse& use : kOptionUses) {
      // An argument without a row matches nothing here, which keeps the options that select the
      // run out of the list.
      if (use.option != arg || (use.modes & mode) != 0) continue;
      bool named = false;
      // A search through the short list is enough to name an option given twice only once.
      for (const std::string& seen : unused) named = named || seen == arg;
      if (!named) unused.push_back(arg);
    }
  }
  return unused;
}

// Returns the configuration, a request for help or the version, or the first error met. The
// arguments must come without the program's own name: the walk starts at index 0 and would refuse
// it as unrecognized.
Result<std::variant<BridgeConfig, HelpRequested, VersionRequested>> parse_args(
    const std::vector<std::string>& args) {
  BridgeConfig config;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help wins over mistakes that come after it, not before: "--help --bogus" shows the help,
    // "--bogus --help" fails. As the value of an option, as in "--record --help", it is a file
    // name and never gets here.
    if (arg == "-h" || arg == "--help") return HelpRequested{};
    if (arg == "--version") return VersionRequested{};
    if (arg == "--wan-recv") {
      // The bind address is optional: a following option is left for the loop.
      if (i + 1 < args.size() && (args[i + 1].empty() || args[i + 1].front() != '-')) {
        // An empty argument is taken as the address too and stored as typed; only a leading '-'
        // marks the next argument as an option.
        config.wan_recv_bind = args[++i];
      } else {
        config.wan_recv_bind = kDefaultWanRecvBind;
      }
      continue;
    }
    if (arg == "--gamepad") {
      // The pad is optional, as --wan-recv's address: an option is left for the loop.
      const bool named = i + 1 < args.size() && !args[i + 1].starts_with("-");
      // Without a name the empty string is passed on, so the option has one path for both forms.
      // The whole choice is replaced when --gamepad is given again.
      auto choice = parse_gamepad_choice(named ? args[++i] : std::string());
      if (!choice) return fail(choice.error());
      config.gamepad = *choice;
      continue;
    }
    if (takes_value(arg)) {
      // Only the end of the list counts as a missing value. In "--record --replay x" the record
      // path becomes "--replay", and then x is refused as unrecognized.
      if (i + 1 >= args.size()) return fail("missing value for " + arg);
      Status applied = apply_value(config, arg, args[++i]);
      if (!applied) return fail(applied.error());
      continue;
    }
    // Flags are tried last, so an argument that gets past this line belongs to no option at all.
    if (!apply_flag(config, arg)) return fail("unrecognized argument: " + arg);
  }
  // Combinations can only be judged now, since the option that another one needs may come later,
  // as in "--telemetry --bridge --serial-port COM3".
  Status checked = check_config(config);
  if (!checked) return fail(checked.error());
  return config;
}

void print_usage() {
  // The lines of the original usage text keep their form, however wide; every
  // line added since fits in 80 columns.
  out_line("Usage:");
  out_line("  velquarin_probe               (quick connect prompt, then TUI WAN sender)");
  // These texts are format strings: {} takes the launch command here, and a literal brace in a
  // usage line would have to be doubled.
  out_line("  {} [--listen] [--bridge] [--wan-send ws://HOST:PORT/PATH] [--wan-recv [HOST:PORT]]",
           VQ_LAUNCH_COMMAND);
  out_line("             [--max-reports N] [--timeout-ms MS] [--all-reports]");
  out_line("             [--serial-port COMx] [--baud-rate 115200]");
  out_line("             [--tui]");
  out_line("             [--quiet] [--telemetry] [--version] [--wait-for-controller]");
  out_line("             [--record FILE] [--replay FILE] [--replay-loop]");
  out_line("             [--servo-source SRC] [--motor-source SRC]");
  out_line(
      "             [--invert-servo] [--invert-motor] [--invert-actuator] [--invert-arm] "
      "[--invert-bucket-power]");
  out_line("             [--no-invert-servo] [--no-invert-motor] [--no-invert-actuator]");
  out_line("             [--no-invert-arm] [--no-invert-bucket-power]");
  out_line("             [--actuator-position-mask 0xNN] [--bucket-power-off-mask 0xNN]");
  out_line("             [--arm-mask 0xNN] [--force-armed]");
  out_line("             [--link-key FILE] [--max-frame-age MS] [--max-round-trip MS]");
  out_line("             [--no-datagram] [--gen-link-key FILE]");
  out_line("             [--gamepad [INDEX|NAME]] [--gamepad-db FILE] [--gamepad-map FILE]");
  out_line("");
  out_line("Sources: aileron, elevator, throttle, knob, rudder, zero");
  out_line("");
  out_line("  --listen          Open the primary Velquarin HID interface and print reports");
  out_line("  --bridge          Map live HID reports into protocol command frames");
  out_line(
      "  --tui             Show a terminal UI overlay while --bridge or --wan-send is running");
  out_line("  --wan-send        Send binary CommandFrame packets over WebSocket");
  out_line("  --wan-recv        Receive WebSocket CommandFrame packets and forward them to serial");
  out_line("                   Defaults to 0.0.0.0:8443 when no bind address is provided");
  out_line("  --quiet           With --wan-recv: a summary every 10 s instead of a line per");
  out_line("                   frame");
  out_line("  --telemetry       With --wan-recv or --bridge: read the machine's telemetry");
  out_line("                   back from the serial port; say failsafe trips and losses");
  out_line("  --version         Print the program name and version, then exit");
  out_line("  --record          Write every controller report read, with its time, to FILE");
  out_line("  --replay          Read reports from a recording instead of the controller");
  out_line("  --replay-loop     With --replay: start again from the top instead of ending");
  out_line("  --wait-for-controller Wait for a missing controller, and for an unplugged");
  out_line("                   one to come back (sending nothing meanwhile), instead of");
  out_line("                   ending");
  out_line("  --max-reports     Stop after this many changed reports; use 0 to run indefinitely");
  // This default and the timeout's below are read from a fresh BridgeConfig and follow any change
  // there. The other defaults, such as the baud rate and the masks, are written out in the text
  // and must be changed by hand along with the setting.
  out_line("                   Default {}; quick connect always runs until you quit",
           BridgeConfig{}.max_reports);
  out_line("  --timeout-ms      Read timeout for each HID read attempt");
  out_line("                   Default {} ms", BridgeConfig{}.timeout_ms);
  out_line("  --all-reports     Print duplicate reports too, not just changed ones");
  out_line("  --serial-port     Optional COM port override for serial output");
  out_line("                   When omitted, --wan-recv auto-detects the ESP32 USB serial port");
  out_line("                   On Linux a name such as /dev/ttyACM0 or /dev/serial/by-id/...");
  out_line("  --baud-rate       Baud rate for --serial-port, default 115200");
  out_line("  --servo-source    Input source for servo command, default aileron");
  out_line("  --motor-source    Input source for motor command, default throttle");
  out_line("  --invert-servo    Invert servo direction");
  out_line("  --invert-motor    Invert motor direction");
  out_line("  --invert-actuator Invert extend/retract meaning for actuator switch");
  out_line("  --invert-arm      Invert armed switch polarity");
  out_line("  --invert-bucket-power Invert bucket power ON/OFF polarity");
  out_line("  --no-invert-servo Do not invert servo direction");
  out_line("  --no-invert-motor Do not invert motor direction");
  out_line("  --no-invert-actuator Do not invert extend/retract meaning for actuator switch");
  out_line("  --no-invert-arm   Do not invert armed switch polarity");
  out_line("  --no-invert-bucket-power Do not invert bucket power ON/OFF polarity");
  out_line("                   Every invert is on by default; the later of --invert-X and");
  out_line("                   --no-invert-X wins");
  // The first line of each of these four describes the raw switch state; the
  // inverts, on by default, turn it round before it is sent.
  out_line("  --actuator-position-mask Bitmask: set=extend, clear=retract (default 0x02)");
  out_line("                   with the default --invert-actuator a set bit retracts; add");
  out_line("                   --no-invert-actuator");
  out_line("  --bucket-power-off-mask Bitmask: set=bucket power off, clear=on (default 0x10)");
  out_line("                   with the default --invert-bucket-power a set bit means power");
  out_line("                   on; add --no-invert-bucket-power");
  out_line(
      "  --arm-mask        Bitmask on the raw switches byte that enables armed=true (default "
      "0x01)");
  out_line("                   with the default --invert-arm a set bit sends armed=false;");
  out_line("                   add --no-invert-arm");
  out_line("  --force-armed     Force armed=true without using a switch mask");
  out_line("                   with the default --invert-arm this sends armed=false; add");
  out_line("                   --no-invert-arm");
  out_line("  --link-key        Key file of the authenticated link (both ends hold the same");
  out_line("                   key)");
  out_line("  --max-frame-age   With --wan-recv and --link-key: drop frames later than MS,");
  out_line("                   default 200");
  out_line("  --max-round-trip  With --wan-recv and --link-key: forward only frames whose");
  out_line("                   freshness token was issued at most MS ago, default 500");
  out_line("  --no-datagram     With --link-key: frames only on the WebSocket, never as UDP");
  out_line("                   datagrams to the receiver's port number (sender), no UDP port");
  out_line("                   opened (receiver)");
  out_line("  --gen-link-key    Write a new random link key to FILE, print its key id, then");
  out_line("                   exit");
  out_line("  --gamepad         Drive with an SDL game controller instead of the HID one:");
  out_line("                   the first, the one at INDEX, or the first whose name has NAME");
  out_line("  --gamepad-db      With --gamepad: SDL game controller mappings to add");
  out_line("  --gamepad-map     With --gamepad: axes, buttons, deadzone and expo");
  out_line("");
}

void print_version() {
  out_line("velquarin_probe {}", VQ_VERSION);
}

Result<ControlSource> parse_control_source(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, ControlSource>, 6> kNames = {{
      {"aileron", ControlSource::Aileron},
      {"elevator", ControlSource::Elevator},
      {"throttle", ControlSource::Throttle},
      {"knob", ControlSource::Knob},
      {"rudder", ControlSource::Rudder},
      {"zero", ControlSource::Zero},
  }};
  // Case is ignored but the whole word must match: "Throttle" is found, "thr" is not. The error
  // repeats the text as it was typed, not the lowered copy.
  const std::string lowered = ascii_lower(text);
  for (const auto& [name, source] : kNames) {
    if (lowered == name) return source;
  }
  return fail("invalid control source: " + std::string(text));
}

Result<std::uint8_t> parse_mask(std::string_view text) {
  // The prefix alone decides the radix: "0x10" is 16 and "10" is 10. A mask has 8 bits, so "0x1FF"
  // and "256" both fail as too large instead of losing their upper bits.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    return parse_integer<std::uint8_t>(text.substr(2), 16);
  }
  return parse_decimal<std::uint8_t>(text);
}

void print_bridge_config(const BridgeConfig& config) {
  out_line("Bridge configuration:");
  out_line("  servo source: {}", control_source_display_name(config.servo_source));
  out_line("  motor source: {}", control_source_display_name(config.motor_source));
  out_line("  invert servo: {}", bool_text(config.invert_servo));
  out_line("  invert motor: {}", bool_text(config.invert_motor));
  out_line("  invert actuator: {}", bool_text(config.invert_actuator));
  out_line("  invert arm: {}", bool_text(config.invert_arm));
  out_line("  invert bucket power: {}", bool_text(config.invert_bucket_power));
  // The masks are shown as two hex digits whichever way they were typed, so 16 appears as 0x10.
  out_line("  actuator position mask: 0x{:02x}", config.actuator_position_mask);
  out_line("  bucket power off mask: 0x{:02x}", config.bucket_power_off_mask);
  out_line("  arm mask: 0x{:02x}", config.arm_mask);
  out_line("  force armed: {}", bool_text(config.force_armed));
  out_line("  tui: {}", bool_text(config.tui));
  // A port given by name comes first, even an empty one, since only its presence is tested.
  // Without one, the receiver is said to look for a port, and any other run to have none.
  if (config.serial_port) {
    out_line("  serial port: {}", *config.serial_port);
  } else if (config.wan_recv_bind) {
    out_line("  serial port: <auto-detect ESP32 USB serial>");
  } else {
    out_line("  serial port: <preview only>");
  }
  // From here on a line appears only for a setting that was given, so a plain run prints none of
  // them. For the link key it is the file's path that is shown, not the key.
  if (config.wan_send_url) out_line("  wan send url: {}", *config.wan_send_url);
  if (config.wan_recv_bind) out_line("  wan recv bind: {}", *config.wan_recv_bind);
  if (config.link_key_file) out_line("  link key file: {}", *config.link_key_file);
  if (config.no_datagram) out_line("  datagrams: off");
  if (config.telemetry) out_line("  telemetry: read from the serial port");
  if (config.wait_for_controller) out_line("  wait for controller: true");
  if (config.gamepad) out_line("  gamepad: {}", gamepad_choice_text(*config.gamepad));
  if (config.gamepad_map) out_line("  gamepad map: {}", *config.gamepad_map);
}

}  // namespace vq
