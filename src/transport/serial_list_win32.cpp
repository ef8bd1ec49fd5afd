// The serial port listing through SetupAPI: every present device of the
// Ports class with a PortName (COMn). USB devices carry their IDs in the
// hardware ID ("USB\VID_303A&PID_1001&..."); the product is the description
// the device reports on the bus, the manufacturer the one of its driver.
// windows.h first: the headers below use its types; initguid.h makes them
// define the class and property keys here instead of expecting a library.
// clang-format off
#include <windows.h>
#include <initguid.h>
#include <devguid.h>
#include <devpkey.h>
#include <setupapi.h>
// clang-format on

#include <cwctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/win32_text.h"
#include "transport/serial.h"

namespace vq {
namespace {

std::optional<std::wstring> registry_property(HDEVINFO devices, SP_DEVINFO_DATA& device,
                                              DWORD property) {
  wchar_t buffer[1024] = {};
  if (SetupDiGetDeviceRegistryPropertyW(devices, &device, property, nullptr,
                                        reinterpret_cast<BYTE*>(buffer),
                                        sizeof buffer - sizeof(wchar_t), nullptr) == 0) {
    return std::nullopt;
  }
  return std::wstring(buffer);  // the first string of a multi-string
}

std::optional<std::wstring> string_property(HDEVINFO devices, SP_DEVINFO_DATA& device,
                                            const DEVPROPKEY& key) {
  wchar_t buffer[1024] = {};
  DEVPROPTYPE type = 0;
  if (SetupDiGetDevicePropertyW(devices, &device, &key, &type, reinterpret_cast<BYTE*>(buffer),
                                sizeof buffer - sizeof(wchar_t), nullptr, 0) == 0 ||
      type != DEVPROP_TYPE_STRING) {
    return std::nullopt;
  }
  return std::wstring(buffer);
}

std::optional<std::wstring> port_name(HDEVINFO devices, SP_DEVINFO_DATA& device) {
  HKEY key = SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  if (key == INVALID_HANDLE_VALUE) return std::nullopt;
  wchar_t buffer[256] = {};
  DWORD size = sizeof buffer - sizeof(wchar_t);
  DWORD type = 0;
  const LONG read =
      RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  if (read != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  return std::wstring(buffer);
}

// The four hex digits after `tag` ("VID_", "PID_") in a hardware ID.
std::optional<std::uint16_t> hex_id(const std::wstring& hardware_id, std::wstring_view tag) {
  const auto at = hardware_id.find(tag);
  if (at == std::wstring::npos || at + tag.size() + 4 > hardware_id.size()) return std::nullopt;
  std::uint16_t value = 0;
  for (std::size_t i = at + tag.size(); i < at + tag.size() + 4; ++i) {
    const wchar_t c = static_cast<wchar_t>(std::towupper(hardware_id[i]));
    int digit = 0;
    if (c >= L'0' && c <= L'9') {
      digit = c - L'0';
    } else if (c >= L'A' && c <= L'F') {
      digit = c - L'A' + 10;
    } else {
      return std::nullopt;
    }
    value = static_cast<std::uint16_t>(value * 16 + digit);
  }
  return value;
}

std::optional<std::string> optional_narrow(const std::optional<std::wstring>& text) {
  if (!text) return std::nullopt;
  return narrow(*text);
}

// The serial number is the last part of a USB device's instance ID
// ("USB\VID_303A&PID_1001\F4:12:FA:..."), unless Windows made that part up
// (an "&" in it) for a device without one or for an interface of a
// composite device.
std::optional<std::string> usb_serial_number(HDEVINFO devices, SP_DEVINFO_DATA& device) {
  wchar_t buffer[512] = {};
  if (SetupDiGetDeviceInstanceIdW(devices, &device, buffer, 511, nullptr) == 0) return std::nullopt;
  const std::wstring id(buffer);
  const auto slash = id.find_last_of(L'\\');
  if (slash == std::wstring::npos || id.find(L"&MI_") != std::wstring::npos) return std::nullopt;
  const std::wstring last = id.substr(slash + 1);
  if (last.empty() || last.find(L'&') != std::wstring::npos) return std::nullopt;
  return narrow(last);
}

}  // namespace

// COMx is already this platform's name.
std::string serial_port_name_hint() {
  return {};
}

Result<std::vector<PortListEntry>> list_serial_ports() {
  HDEVINFO devices = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  if (devices == INVALID_HANDLE_VALUE) {
    return fail("could not list serial ports: " + win32_error_text(GetLastError()));
  }
  std::vector<PortListEntry> entries;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  for (DWORD index = 0; SetupDiEnumDeviceInfo(devices, index, &device) != 0; ++index) {
    const std::optional<std::wstring> name = port_name(devices, device);
    if (!name || name->rfind(L"COM", 0) != 0) continue;  // printer ports share the class
    PortListEntry entry;
    entry.name = narrow(*name);
    const std::wstring hardware_id =
        registry_property(devices, device, SPDRP_HARDWAREID).value_or(L"");
    const std::optional<std::uint16_t> vid = hex_id(hardware_id, L"VID_");
    const std::optional<std::uint16_t> pid = hex_id(hardware_id, L"PID_");
    entry.usb = hardware_id.rfind(L"USB\\", 0) == 0 && vid && pid;
    if (entry.usb) {
      entry.vid = *vid;
      entry.pid = *pid;
      entry.manufacturer = optional_narrow(registry_property(devices, device, SPDRP_MFG));
      std::optional<std::wstring> product =
          string_property(devices, device, DEVPKEY_Device_BusReportedDeviceDesc);
      if (!product) product = registry_property(devices, device, SPDRP_DEVICEDESC);
      entry.product = optional_narrow(product);
      entry.serial_number = usb_serial_number(devices, device);
    }
    entries.push_back(std::move(entry));
  }
  SetupDiDestroyDeviceInfoList(devices);
  return entries;
}

}  // namespace vq
