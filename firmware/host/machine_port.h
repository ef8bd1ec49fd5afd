// MachinePort: the byte stream the host board reads frames from and writes
// telemetry to. The real one is a serial port or a pseudo-terminal
// (machine_port_posix.cpp); tests use a fake. Owned by the board's one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "host/machine_options.h"

namespace vq {

class MachinePort {
 public:
  virtual ~MachinePort() = default;
  // Waits up to wait_ms for bytes and returns how many it put in `into` (0 when
  // none came); an error when the port is gone.
  virtual Result<std::size_t> read(std::uint8_t* into, std::size_t room, int wait_ms) = 0;
  // Writes without waiting; false when the port did not take all of it (a
  // far end that does not read lets telemetry pile up; newer frames follow).
  virtual bool write(const std::uint8_t* bytes, std::size_t length) = 0;
  // Where the port is, for the console.
  virtual std::string describe() const = 0;
};

// Opens --serial-port (raw, 8N1, the baud rate) or makes the --pty-link
// pseudo-terminal.
Result<std::unique_ptr<MachinePort>> open_machine_port(const MachineHostSettings& settings);

}  // namespace vq
