// The virtual controller: a stand-in for hidapi that the end-to-end tests load
// in front of the real library with LD_PRELOAD (tests/fake_hidapi). The test
// side owns a VirtualController: it writes the device list the fake
// enumerates, listens on a Unix socket the fake connects to when the program
// opens a device, and feeds input reports, read errors and the like through
// it. The program under test reads no configuration of its own for this.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vqtest {

struct FakeHidDevice {
  std::string path = "/dev/hidraw-fake0";
  std::uint16_t vendor_id = 0x1781;
  std::uint16_t product_id = 0x0e56;
  std::optional<std::string> manufacturer = std::string("GREAT PLANES");
  std::optional<std::string> product = std::string("GREAT PLANES Velquarin Elite");
  std::optional<std::string> serial_number;
  std::uint16_t usage_page = 0x0001;
  std::uint16_t usage = 0x0004;
  std::int32_t interface_number = 0;
  bool fail_open = false;  // hid_open_path returns NULL with an error text
};

class VirtualController {
 public:
  // devices: what hid_enumerate returns, in order. The default is the
  // controller's primary collection alone.
  explicit VirtualController(std::vector<FakeHidDevice> devices = {FakeHidDevice{}});
  ~VirtualController();
  VirtualController(const VirtualController&) = delete;
  VirtualController& operator=(const VirtualController&) = delete;

  // "LD_PRELOAD=...", and the fake's own settings, for ProcessOptions::env_extra.
  std::vector<std::string> env() const;

  // The program has opened a device (the fake connected back).
  bool wait_opened(std::chrono::milliseconds timeout);

  // Queues one input report; the program's next read returns it.
  void send_report(const std::vector<std::uint8_t>& report);
  // The next read fails (hid_read_timeout returns -1, hid_error gives text).
  void send_read_error(const std::string& text);

  // Number of hid_read_timeout calls the program has started so far.
  std::uint64_t reads_started() const;
  bool wait_reads(std::uint64_t count, std::chrono::milliseconds timeout);

  // A centred report: 05 80 80 80 80 80 trim switches.
  static std::vector<std::uint8_t> report(std::uint8_t aileron = 0x80, std::uint8_t elevator = 0x80,
                                          std::uint8_t throttle = 0x80, std::uint8_t knob = 0x80,
                                          std::uint8_t rudder = 0x80, std::uint8_t trim = 0x80,
                                          std::uint8_t switches = 0x00);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vqtest
