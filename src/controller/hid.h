// Controller access through hidapi.
//
// enumerate_hid_devices initialises hidapi once per process (guarded, so two
// threads may enumerate). An open HidController belongs to the thread that
// opened it and closes the device when destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "controller/report_source.h"

namespace vq {

inline constexpr std::uint16_t kControllerVendorId = 0x1781;
inline constexpr std::uint16_t kControllerProductId = 0x0e56;
inline constexpr std::uint16_t kPrimaryUsagePage = 0x0001;
inline constexpr std::uint16_t kPrimaryUsage = 0x0004;

struct HidDeviceInfo {
  std::string path;  // raw bytes as hidapi gives them
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> serial_number;  // UTF-8; absent if missing or not valid text
  std::optional<std::string> manufacturer_string;
  std::optional<std::string> product_string;
  std::uint16_t release_number = 0;
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  std::int32_t interface_number = 0;
  int bus_type = 0;
};

Result<std::vector<HidDeviceInfo>> enumerate_hid_devices();

// First entry with the controller's IDs, usage page 0x0001 and usage 0x0004.
Result<const HidDeviceInfo*> find_primary_collection(const std::vector<HidDeviceInfo>& devices);

// The five-line description block, to the console.
void describe_hid_device(const HidDeviceInfo& device);
// The same five lines, without newlines.
std::vector<std::string> hid_description_lines(const HidDeviceInfo& device);

// hidapi's wide strings as UTF-8, one code unit at a time (UTF-16 where
// wchar_t has 16 bits, UTF-32 otherwise). Null, an unpaired surrogate or a
// value outside Unicode gives nothing.
std::optional<std::string> wide_to_utf8(const wchar_t* text);
// Raw bytes (a device path) as UTF-8, each invalid sequence replaced by U+FFFD.
std::string bytes_to_text_lossy(std::string_view bytes);

class HidController : public ReportSource {
 public:
  ~HidController() override;
  HidController(const HidController&) = delete;
  HidController& operator=(const HidController&) = delete;
  Result<std::size_t> read(std::uint8_t* buffer, int timeout_ms) override;

 private:
  friend Result<std::unique_ptr<HidController>> open_controller(const HidDeviceInfo& device);
  explicit HidController(void* device) : device_(device) {}
  void* device_;  // hid_device*
};

Result<std::unique_ptr<HidController>> open_controller(const HidDeviceInfo& device);

// Enumerates and copies out the primary collection (find_primary_collection).
Result<HidDeviceInfo> find_primary_controller();
// Enumerates, picks the primary collection and opens it.
Result<std::unique_ptr<HidController>> open_primary_controller();

// One timed read into a 64-byte buffer; 0 = no report within the timeout.
Result<std::size_t> read_report(ReportSource& device, std::uint8_t* buffer, int timeout_ms);

}  // namespace vq
