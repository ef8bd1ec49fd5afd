// The serial port listing through libserialport.
#include <fmt/format.h>
#include <libserialport.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "transport/serial.h"

namespace vq {
namespace {

// Keeps a missing descriptor (null, giving nullopt) distinct from one that is present but empty.
std::optional<std::string> optional_text(const char* text) {
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

// Only SP_ERR_FAIL comes with a system error message; other codes are reported by number.
std::string serialport_error(sp_return code) {
  if (code == SP_ERR_FAIL) {
    char* message = sp_last_error_message();
    // Copied first, because the library's buffer is freed on the next line.
    std::string text = message != nullptr ? message : "unknown error";
    sp_free_error_message(message);
    return fmt::format("could not list serial ports: {}", text);
  }
  return fmt::format("could not list serial ports: libserialport error {}", static_cast<int>(code));
}

}  // namespace

std::string serial_port_name_hint() {
  return "hint: on Linux name the port as in --serial-port /dev/ttyACM0, or better by its "
         "/dev/serial/by-id/... link, which stays the same when the board is plugged in again";
}

Result<std::vector<PortListEntry>> list_serial_ports() {
  sp_port** ports = nullptr;
  const sp_return listed = sp_list_ports(&ports);
  if (listed != SP_OK) return fail(serialport_error(listed));

  std::vector<PortListEntry> entries;
  // The array ends with a null pointer, so a machine without ports gives an empty list, not an
  // error.
  for (sp_port** port = ports; *port != nullptr; ++port) {
    PortListEntry entry;
    const char* name = sp_get_port_name(*port);
    entry.name = name != nullptr ? name : "";
    entry.usb = sp_get_port_transport(*port) == SP_TRANSPORT_USB;
    if (entry.usb) {
      int vid = 0;
      int pid = 0;
      // If the IDs cannot be read, the entry stays marked as USB with vid and pid 0.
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
  // The names and descriptors read above belong to this list; the entries hold their own copies,
  // so it can go now.
  sp_free_port_list(ports);
  return entries;
}

}  // namespace vq
