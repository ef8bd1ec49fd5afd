// Serial link to the ESP32 and the serial bridge mode.
//
// A SerialLink is an open port with one owner thread; it is closed when
// destroyed. The program only writes to it. DTR and RTS are held inactive from
// the moment the port opens (ESP32 boards wire them to reset and boot mode).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "bridge/bridge_loop.h"
#include "app/bridge_config.h"
#include "protocol/frame.h"

namespace vq {

struct PortListEntry {
  std::string name;
  bool usb = false;
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> serial_number;
};

class SerialLink {
 public:
  virtual ~SerialLink() = default;
  // Writes all bytes then flushes; a port that takes no byte within the
  // configured timeout fails the write.
  virtual Status write_all(const std::uint8_t* bytes, std::size_t length) = 0;
  virtual const std::string& name() const = 0;
};

Result<std::unique_ptr<SerialLink>> open_serial_port(const std::string& name,
                                                     std::uint32_t baud_rate,
                                                     std::int32_t timeout_ms);

Status write_frame(SerialLink& link, const EncodedFrame& frame);

Result<std::vector<PortListEntry>> list_serial_ports();
bool is_esp32_usb_port(const PortListEntry& entry);
std::string describe_serial_port(const PortListEntry& entry);

using PortLister = std::function<Result<std::vector<PortListEntry>>()>;

// Opens --serial-port, or the one auto-detected ESP32; prints the
// "Serial output enabled on ..." line on success.
Result<std::unique_ptr<SerialLink>> open_serial_output(
    const BridgeConfig& config, const PortLister& lister = list_serial_ports);

class SerialSink : public OutputSink {
 public:
  explicit SerialSink(SerialLink& link) : link_(link) {}
  Status send_frame(const EncodedFrame& frame) override { return write_frame(link_, frame); }
  bool is_websocket() const override { return false; }

 private:
  SerialLink& link_;
};

Status run_serial_bridge(const BridgeConfig& config);

}  // namespace vq
