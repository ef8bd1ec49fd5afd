#include "transport/serial.h"

#include <fmt/format.h>
#include <libserialport.h>

#include <string_view>
#include <utility>

#include "base/console.h"
#include "base/text.h"

namespace vq {
namespace {

constexpr std::uint16_t kEspressifVendorId = 0x303a;
constexpr std::uint16_t kEspressifUsbSerialJtagProductId = 0x1001;

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

std::optional<std::string> optional_text(const char* text) {
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

std::string serialport_error(sp_return code) {
  if (code == SP_ERR_FAIL) {
    char* message = sp_last_error_message();
    std::string text = message != nullptr ? message : "unknown error";
    sp_free_error_message(message);
    return fmt::format("could not list serial ports: {}", text);
  }
  return fmt::format("could not list serial ports: libserialport error {}", static_cast<int>(code));
}

}  // namespace

Status write_frame(SerialLink& link, const EncodedFrame& frame) {
  // write_all flushes after the last byte; a failed write never reaches the
  // flush.
  return link.write_all(frame.data(), frame.size());
}

Result<std::vector<PortListEntry>> list_serial_ports() {
  sp_port** ports = nullptr;
  const sp_return listed = sp_list_ports(&ports);
  if (listed != SP_OK) return fail(serialport_error(listed));

  std::vector<PortListEntry> entries;
  for (sp_port** port = ports; *port != nullptr; ++port) {
    PortListEntry entry;
    const char* name = sp_get_port_name(*port);
    entry.name = name != nullptr ? name : "";
    entry.usb = sp_get_port_transport(*port) == SP_TRANSPORT_USB;
    if (entry.usb) {
      int vid = 0;
      int pid = 0;
      if (sp_get_port_usb_vid_pid(*port, &vid, &pid) == SP_OK) {
        entry.vid = static_cast<std::uint16_t>(vid);
        entry.pid = static_cast<std::uint16_t>(pid);
      }
      entry.manufacturer = optional_text(sp_get_port_usb_manufacturer(*port));
      entry.product = optional_text(sp_get_port_usb_product(*port));
      entry.serial_number = optional_text(sp_get_port_usb_serial(*port));
    }
    entries.push_back(std::move(entry));
  }
  sp_free_port_list(ports);
  return entries;
}

bool is_esp32_usb_port(const PortListEntry& entry) {
  if (!entry.usb) return false;
  if (entry.vid == kEspressifVendorId && entry.pid == kEspressifUsbSerialJtagProductId) {
    return true;
  }
  if (entry.vid != kEspressifVendorId) return false;
  const std::string product = ascii_lower(entry.product.value_or(""));
  const std::string manufacturer = ascii_lower(entry.manufacturer.value_or(""));
  return (contains(product, "usb serial") || contains(product, "jtag")) &&
         contains(manufacturer, "espressif");
}

std::string describe_serial_port(const PortListEntry& entry) {
  return fmt::format("{} (VID={:04x}, PID={:04x}, manufacturer={}, product={})", entry.name,
                     entry.vid, entry.pid, entry.manufacturer.value_or("?"),
                     entry.product.value_or("?"));
}

void announce_serial_output(const std::string& name, std::uint32_t baud_rate, bool auto_detected) {
  if (auto_detected) {
    out_line("Serial output enabled on {} @ {} (auto-detected ESP32 USB serial)", name, baud_rate);
  } else {
    out_line("Serial output enabled on {} @ {}", name, baud_rate);
  }
}

Result<std::unique_ptr<SerialLink>> open_serial_output(const SerialSettings& settings,
                                                       const PortLister& lister) {
  if (settings.port.has_value()) {
    const std::string& name = *settings.port;
    auto link = open_serial_port(name, settings.baud_rate, settings.timeout_ms);
    if (!link) return link;
    announce_serial_output(name, settings.baud_rate);
    return link;
  }

  Result<std::vector<PortListEntry>> ports = lister();
  if (!ports) return fail(ports.error());
  std::vector<const PortListEntry*> matches;
  for (const PortListEntry& entry : *ports) {
    if (is_esp32_usb_port(entry)) matches.push_back(&entry);
  }
  if (matches.empty()) {
    return fail(
        "could not auto-detect an ESP32 USB serial port; use --serial-port COMx to override");
  }
  if (matches.size() > 1) {
    std::string described;
    for (const PortListEntry* entry : matches) {
      if (!described.empty()) described += ", ";
      described += describe_serial_port(*entry);
    }
    return fail("multiple ESP32 USB serial ports matched; use --serial-port COMx to choose one: " +
                described);
  }
  const std::string& name = matches.front()->name;
  auto link = open_serial_port(name, settings.baud_rate, settings.timeout_ms);
  if (!link) return link;
  announce_serial_output(name, settings.baud_rate, true);
  return link;
}

}  // namespace vq
