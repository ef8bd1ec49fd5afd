/*
 * Turns the command-line arguments into one settings value, or an error for the first problem met.
 * Options are read left to right, each value being taken from the next argument, and a repeated
 * option overwrites the earlier one. The choice between the two kinds of port is checked after the
 * loop, when all options have been seen.
 */
#include "host/machine_options.h"

#include <charconv>

namespace vq {
namespace {

// Both bounds are inclusive.
Result<unsigned long> parse_number(const std::string& option, const std::string& text,
                                   unsigned long low, unsigned long high) {
  unsigned long value = 0;
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, value);
  // from_chars takes no leading space or sign here and reports overflow through error. It stops at
  // the first non-digit, so the end check is what turns away text such as 9600x.
  if (text.empty() || error != std::errc() || at != end || value < low || value > high) {
    return fail(option + " needs a whole number from " + std::to_string(low) + " to " +
                std::to_string(high) + ", not '" + text + "'");
  }
  return value;
}

}  // namespace

std::string machine_usage() {
  return "usage: velquarin_machine --serial-port PATH [--baud-rate N] [--supply-mv N]\n"
         "       velquarin_machine --pty-link PATH [--supply-mv N]\n"
         "Runs the machine's firmware core on this computer: reads command frames from the\n"
         "port, prints one line per change of its outputs or state, and writes telemetry\n"
         "frames back. --pty-link makes a pseudo-terminal and links its far end at PATH.\n"
         "SIGUSR1 makes it deaf: it drops the bytes it receives, as if the wire to the board\n"
         "were cut, so its failsafe trips while the sending side runs on; SIGUSR1 again ends\n"
         "it. Each change prints one line.\n";
}

Result<MachineHostSettings> parse_machine_options(const std::vector<std::string>& args) {
  MachineHostSettings settings;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    if (option == "--help" || option == "-h") {
      // Parsing goes on after help, so an unknown option later in the list is still an error.
      settings.help = true;
      continue;
    }
    if (option != "--serial-port" && option != "--pty-link" && option != "--baud-rate" &&
        option != "--supply-mv") {
      return fail("unknown option '" + option + "'");
    }
    if (i + 1 >= args.size()) return fail(option + " needs a value");
    // The extra increment steps over the value, so it is not read as an option on the next turn.
    const std::string& value = args[++i];
    if (option == "--serial-port") {
      settings.serial_port = value;
    } else if (option == "--pty-link") {
      settings.pty_link = value;
    } else if (option == "--baud-rate") {
      const auto baud = parse_number(option, value, 1, 4000000);
      if (!baud) return fail(baud.error());
      settings.baud_rate = static_cast<unsigned>(*baud);
    } else {
      // The upper limit stops at 65534 because 65535 in the telemetry frame means not measured.
      const auto mv = parse_number(option, value, 0, 65534);
      if (!mv) return fail(mv.error());
      settings.supply_mv = static_cast<std::uint16_t>(*mv);
    }
  }
  // Help returns before the port check, so it works without naming a port.
  if (settings.help) return settings;
  // The two tests are equal when both paths are empty or both are given, so one comparison catches
  // either case. A path given as an empty string counts as not given.
  if (settings.serial_port.empty() == settings.pty_link.empty()) {
    return fail("give one of --serial-port PATH or --pty-link PATH");
  }
  return settings;
}

}  // namespace vq
