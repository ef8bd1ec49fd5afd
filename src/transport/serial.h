// Serial link to the ESP32: opening, listing and the bridge loop's sink.
//
// A SerialLink is an open port with one owner thread; it is closed when
// destroyed. DTR and RTS are held inactive from
// the moment the port opens (ESP32 boards wire them to reset and boot mode).
// What the machine sends back is read only on request (read_available).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "bridge/bridge_loop.h"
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
  // Takes what the port has received, without waiting: at most into.size()
  // bytes, 0 when nothing waits; an error when the port is gone. Only a mode
  // told to read the machine's telemetry calls it: otherwise nothing the
  // machine sends is ever taken in.
  virtual Result<std::size_t> read_available(std::span<std::uint8_t> into) {
    (void)into;
    return std::size_t{0};
  }
  // Gives the port back to the system (stale queued output dropped, exclusive
  // access lifted, descriptor closed) so that it can be opened again under the
  // same name; every later write fails.
  virtual void release() {}
};

Result<std::unique_ptr<SerialLink>> open_serial_port(const std::string& name,
                                                     std::uint32_t baud_rate,
                                                     std::int32_t timeout_ms);

Status write_frame(SerialLink& link, const EncodedFrame& frame);

Result<std::vector<PortListEntry>> list_serial_ports();
// One line that shows this platform's names for a serial port, where they look
// nothing like the COMx the messages suggest; empty elsewhere.
std::string serial_port_name_hint();
bool is_esp32_usb_port(const PortListEntry& entry);
std::string describe_serial_port(const PortListEntry& entry);

using PortLister = std::function<Result<std::vector<PortListEntry>>()>;

// The serial output as configured.
struct SerialSettings {
  std::optional<std::string> port;  // used as typed; nullopt: auto-detect the ESP32
  std::uint32_t baud_rate = 115200;
  std::int32_t timeout_ms = 1000;  // bound of one write

  friend bool operator==(const SerialSettings&, const SerialSettings&) = default;
};

// The "Serial output enabled on <name> @ <baud>" line, with the auto-detection
// note when the port was found by listing.
void announce_serial_output(const std::string& name, std::uint32_t baud_rate,
                            bool auto_detected = false);

// Opens the configured port, or the one auto-detected ESP32; announces the
// port on success.
Result<std::unique_ptr<SerialLink>> open_serial_output(
    const SerialSettings& settings, const PortLister& lister = list_serial_ports);

class SerialSink : public OutputSink {
 public:
  explicit SerialSink(SerialLink& link) : link_(link) {}
  Status send_frame(const EncodedFrame& frame) override { return write_frame(link_, frame); }

 private:
  SerialLink& link_;
};

}  // namespace vq
