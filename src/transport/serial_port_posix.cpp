#include "transport/serial.h"

namespace vq {

Result<std::unique_ptr<SerialLink>> open_serial_port(const std::string&, std::uint32_t,
                                                     std::int32_t) {
  return fail("serial port not implemented yet");
}

}  // namespace vq
