// The command line of velquarin_machine, the host board: the machine core on
// a serial port or a pseudo-terminal, with this computer's clock.
//
//   velquarin_machine --serial-port PATH [--baud-rate N] [--supply-mv N]
//   velquarin_machine --pty-link PATH [--supply-mv N]
//
// --pty-link makes a pseudo-terminal itself and links its far end at PATH,
// for a sender or receiver to open as its serial port (demo, tests).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/machine_settings.h"

namespace vq {

struct MachineHostSettings {
  std::string serial_port;  // open this port ...
  std::string pty_link;     // ... or make a pseudo-terminal and link it here
  unsigned baud_rate = 115200;
  std::uint16_t supply_mv = 0xFFFF;  // reported in telemetry; 0xFFFF: not measured
  bool help = false;
  vqfw::MachineSettings machine = {};
};

// The usage text ("usage: velquarin_machine ...").
std::string machine_usage();

// Parses the arguments after the program name into one settings value;
// an unknown option, a missing or malformed value, or neither or both of
// --serial-port and --pty-link is an error naming it. The machine's own
// settings are validated where the core takes them (vqfw::Machine).
Result<MachineHostSettings> parse_machine_options(const std::vector<std::string>& args);

}  // namespace vq
