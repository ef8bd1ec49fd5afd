#include "transport/serial.h"

namespace vq {

Status write_frame(SerialLink& link, const EncodedFrame& frame) {
  return link.write_all(frame.data(), frame.size());
}

Result<std::vector<PortListEntry>> list_serial_ports() {
  return std::vector<PortListEntry>{};
}

bool is_esp32_usb_port(const PortListEntry&) {
  return false;
}

std::string describe_serial_port(const PortListEntry& entry) {
  return entry.name;
}

Result<std::unique_ptr<SerialLink>> open_serial_output(const BridgeConfig&, const PortLister&) {
  return fail("serial output not implemented yet");
}

}  // namespace vq
