/*
 * Lists HID devices, picks the flight controller among them, opens it and reads its reports
 * through hidapi. Enumeration copies hidapi's linked list into independent values, so an entry
 * stays usable after that list is freed. open_controller turns such an entry into a HidController,
 * which owns the handle until it is destroyed. Listing and opening both go through the one-time
 * initialisation first. Text is converted from hidapi's wide strings to UTF-8 on the way in, and a
 * serial number is converted back when it is needed for opening.
 */
#include "controller/hid.h"

#include <fmt/format.h>
#include <hidapi/hidapi.h>

#include <cerrno>
#include <mutex>

#include "base/console.h"
#include "base/text.h"

namespace vq {

namespace {

// hid_init must run once per process even when the dashboard worker and the
// main thread enumerate at the same time; its outcome is kept for later calls.
bool ensure_hidapi_initialized() {
  static std::once_flag once;
  static bool initialized = false;
  // Concurrent callers wait here until hid_init has returned, so the flag is settled before anyone
  // reads it. A failure is not retried.
  std::call_once(once, [] { initialized = hid_init() == 0; });
  return initialized;
}

bool is_high_surrogate(char32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(char32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

std::wstring utf8_to_wide(std::string_view text) {
  // Only used for serial numbers that came from wide_to_utf8, so the input is
  // valid UTF-8.
  std::wstring out;
  for (std::size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    char32_t code_point = 0;
    std::size_t length = 1;
    if (byte < 0x80) {
      code_point = byte;
    } else if (byte < 0xE0) {
      code_point = byte & 0x1F;
      length = 2;
    } else if (byte < 0xF0) {
      code_point = byte & 0x0F;
      length = 3;
    } else {
      code_point = byte & 0x07;
      length = 4;
    }
    // Each continuation byte adds six bits: 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9. The size
    // check stops a sequence cut short from reading past the end.
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      code_point = (code_point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += length;
    // A 16-bit wchar_t needs a surrogate pair above 0xFFFF: 0x1F600 less 0x10000 is 0xF600, which
    // splits into 0xD83D and 0xDE00.
    if constexpr (sizeof(wchar_t) == 2) {
      if (code_point >= 0x10000) {
        code_point -= 0x10000;
        out.push_back(static_cast<wchar_t>(0xD800 + (code_point >> 10)));
        out.push_back(static_cast<wchar_t>(0xDC00 + (code_point & 0x3FF)));
        continue;
      }
    }
    out.push_back(static_cast<wchar_t>(code_point));
  }
  return out;
}

// A null device asks hidapi for the error that belongs to no open handle, which is the case after
// a failed open.
Failure hidapi_failure(hid_device* device, ErrorKind kind = ErrorKind::Other) {
  std::optional<std::string> message = wide_to_utf8(hid_error(device));
  if (!message) return fail(Error("hidapi error: (could not get error message)", kind));
  return fail(Error(fmt::format("hidapi error: {}", *message), kind));
}

// hidapi reports a failed open only as text; the errno its open() left behind
// is what tells a missing permission from the rest (on back ends that do not
// set errno it stays 0).
ErrorKind open_error_kind(int error) {
  return error == EACCES || error == EPERM ? ErrorKind::PermissionDenied : ErrorKind::Other;
}

// The entry's strings belong to hidapi's list, so they are copied here before the list is freed.
// The path needs its own null check because a std::string cannot be built from null; wide_to_utf8
// does that check for the others.
HidDeviceInfo copy_entry(const hid_device_info& entry) {
  HidDeviceInfo info;
  if (entry.path != nullptr) info.path = entry.path;
  info.vendor_id = entry.vendor_id;
  info.product_id = entry.product_id;
  info.serial_number = wide_to_utf8(entry.serial_number);
  info.manufacturer_string = wide_to_utf8(entry.manufacturer_string);
  info.product_string = wide_to_utf8(entry.product_string);
  info.release_number = entry.release_number;
  info.usage_page = entry.usage_page;
  info.usage = entry.usage;
  info.interface_number = entry.interface_number;
  info.bus_type = static_cast<int>(entry.bus_type);
  return info;
}

}  // namespace

std::optional<std::string> wide_to_utf8(const wchar_t* text) {
  if (text == nullptr) return std::nullopt;
  std::string out;
  for (const wchar_t* p = text; *p != L'\0'; ++p) {
    auto unit = static_cast<char32_t>(*p);
    if constexpr (sizeof(wchar_t) == 2) {
      unit &= 0xFFFF;
      if (is_high_surrogate(unit)) {
        // Reading p[1] stays in bounds: at worst it is the terminator, which is no low surrogate
        // and ends the conversion. For 0xD83D 0xDE00 the sum is 0x10000 + 0xF400 + 0x200 =
        // 0x1F600.
        auto next = static_cast<char32_t>(p[1]) & 0xFFFF;
        if (!is_low_surrogate(next)) return std::nullopt;
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        // Steps over the low half; the loop's own increment then leaves the pair.
        ++p;
        continue;
      }
    }
    // With 16-bit units only a lone low surrogate can still be caught here; with wider ones this
    // refuses both surrogate kinds and values past Unicode's end.
    if (is_high_surrogate(unit) || is_low_surrogate(unit) || unit > 0x10FFFF) {
      return std::nullopt;
    }
    append_utf8(out, unit);
  }
  return out;
}

std::string bytes_to_text_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  auto at = [&](std::size_t index) { return static_cast<unsigned char>(bytes[index]); };
  std::size_t i = 0;
  while (i < bytes.size()) {
    unsigned char lead = at(i);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // Allowed range of the second byte and the number of continuation bytes,
    // per the Unicode table of well-formed UTF-8 sequences; an ill-formed
    // sequence is replaced by one U+FFFD per maximal subpart.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    std::size_t continuation = 0;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII, so they
    // count as invalid leads.
    if (lead >= 0xC2 && lead <= 0xDF) {
      continuation = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      continuation = 2;
      // The narrowed second-byte ranges shut out overlong forms after 0xE0 and 0xF0, surrogates
      // after 0xED, and values above U+10FFFF after 0xF4.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      continuation = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      out.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k <= continuation; ++k) {
      if (i + k >= bytes.size()) break;
      unsigned char byte = at(i + k);
      unsigned char min = k == 1 ? low : 0x80;
      unsigned char max = k == 1 ? high : 0xBF;
      if (byte < min || byte > max) break;
    }
    if (k > continuation) {
      out.append(bytes.substr(i, continuation + 1));
    } else {
      out.append(kReplacement);
    }
    // k counts the bytes accepted, lead included, so the loop moves on by at least one. For 0xE2
    // 0x82 0x41 it stops at 2: one replacement is written and 0x41 is then read afresh as 'A'.
    i += k;
  }
  return out;
}

Result<std::vector<HidDeviceInfo>> enumerate_hid_devices() {
  if (!ensure_hidapi_initialized()) return fail("Failed to initialize hidapi");
  // Zero for both IDs matches every vendor and product. A null list gives an empty vector, not an
  // error.
  hid_device_info* list = hid_enumerate(0, 0);
  std::vector<HidDeviceInfo> devices;
  for (const hid_device_info* entry = list; entry != nullptr; entry = entry->next) {
    devices.push_back(copy_entry(*entry));
  }
  hid_free_enumeration(list);
  return devices;
}

// The result points into the caller's vector, so it is valid only while that vector lives and is
// not changed.
Result<const HidDeviceInfo*> find_primary_collection(const std::vector<HidDeviceInfo>& devices) {
  for (const HidDeviceInfo& device : devices) {
    // One device can show up as several collections with the same IDs; the usage page and usage
    // tell them apart.
    if (device.vendor_id == kControllerVendorId && device.product_id == kControllerProductId &&
        device.usage_page == kPrimaryUsagePage && device.usage == kPrimaryUsage) {
      return &device;
    }
  }
  return fail(Error("could not find the primary Velquarin flight-control HID collection",
                    ErrorKind::ControllerMissing));
}

// The path is made valid UTF-8 for display only; opening needs the raw bytes in HidDeviceInfo. IDs
// are padded to four hex digits, usages are not: 1781:0e56 but usage_page=0x1.
std::vector<std::string> hid_description_lines(const HidDeviceInfo& device) {
  auto text_or_unknown = [](const std::optional<std::string>& text) -> std::string {
    return text ? *text : std::string("<unknown>");
  };
  return {
      fmt::format("- {:04x}:{:04x} usage_page=0x{:x} usage=0x{:x}", device.vendor_id,
                  device.product_id, device.usage_page, device.usage),
      fmt::format("  manufacturer: {}", text_or_unknown(device.manufacturer_string)),
      fmt::format("  product: {}", text_or_unknown(device.product_string)),
      fmt::format("  serial: {}", text_or_unknown(device.serial_number)),
      fmt::format("  path: {}", bytes_to_text_lossy(device.path)),
  };
}

void describe_hid_device(const HidDeviceInfo& device) {
  for (const std::string& line : hid_description_lines(device)) out_line("{}", line);
}

HidController::~HidController() {
  hid_close(static_cast<hid_device*>(device_));
}

// The buffer must have room for kReportBufferSize bytes. A timeout comes back as a count of 0,
// while a negative count becomes ControllerLost, the kind on which HotplugController drops its
// device.
Result<std::size_t> HidController::read(std::uint8_t* buffer, int timeout_ms) {
  auto* device = static_cast<hid_device*>(device_);
  int count = hid_read_timeout(device, buffer, kReportBufferSize, timeout_ms);
  if (count < 0) return hidapi_failure(device, ErrorKind::ControllerLost);
  return static_cast<std::size_t>(count);
}

Result<std::unique_ptr<HidController>> open_controller(const HidDeviceInfo& device) {
  // Opening may be the first hidapi call of a thread that never enumerated.
  if (!ensure_hidapi_initialized()) return fail("Failed to initialize hidapi");
  hid_device* handle = nullptr;
  // Cleared so that a value left by some earlier call is not taken for this open's reason.
  errno = 0;
  // The path is preferred because it names the exact entry that was listed; IDs with a serial
  // number are the fallback.
  if (!device.path.empty()) {
    handle = hid_open_path(device.path.c_str());
  } else if (device.serial_number) {
    std::wstring serial = utf8_to_wide(*device.serial_number);
    handle = hid_open(device.vendor_id, device.product_id, serial.c_str());
  } else {
    return fail(fmt::format(
        "cannot open HID device {:04x}:{:04x}: it has neither a path nor a serial number",
        device.vendor_id, device.product_id));
  }
  if (handle == nullptr) {
    // Saved before fetching and formatting the message, since those calls may change errno.
    const int error = errno;
    return hidapi_failure(nullptr, open_error_kind(error));
  }
  // The constructor is private and open to this friend only, so std::make_unique could not call
  // it.
  return std::unique_ptr<HidController>(new HidController(handle));
}

// The virtual call lets a HidController, a gamepad or a HotplugController be read alike.
Result<std::size_t> read_report(ReportSource& device, std::uint8_t* buffer, int timeout_ms) {
  return device.read(buffer, timeout_ms);
}

}  // namespace vq
