// The virtual controller: a stand-in for hidapi that the end-to-end tests load
// in front of the real library with LD_PRELOAD (tests/fake_hidapi). The test
// side owns a VirtualController: it writes the device list the fake
// enumerates, listens on a Unix socket the fake connects to when the program
// opens a device, and feeds input reports, read errors and the like through
// it. The program under test reads no configuration of its own for this.
//
// Every VirtualController has its own temporary directory (device list and
// socket), so tests may run several at once. Messages sent before the program
// opens a device wait and are delivered when it connects; each open connects
// anew and the messages go to the newest connection. The accepting thread is
// internal; all public members may be called from any test thread.
//
// Typical use:
//   VirtualController controller;  // an empty list: not plugged in yet
//   controller.send_report(VirtualController::report(0x90));
//   ProcessOptions options{.argv = {probe_binary(), "--listen"}, .env_extra = controller.env()};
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
  std::uint16_t release_number = 0x0100;
  int bus_type = 1;        // HID_API_BUS_USB
  bool fail_open = false;  // hid_open_path returns NULL with an error text
  // hid_open_path opens path as a file first, as hidraw does, so a node the
  // test made unreadable fails with errno set; the path must exist.
  bool open_as_file = false;
  // hid_error(NULL) after a failed open; nothing: hid_error gives NULL.
  std::optional<std::string> open_error = std::string("Permission denied");
};

// Put in a FakeHidDevice string, the fake hands the program a wide string with
// a lone high surrogate (U+D800), which is not valid text.
inline constexpr char kUnpairedSurrogate[] = "\xED\xA0\x80";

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
  std::uint64_t opens() const;
  // The paths the program opened, in order (hid_open resolves to the entry's path).
  std::vector<std::string> opened_paths() const;
  // Every device the program opened so far is closed again (hid_close or the
  // process ended), and at least one was opened. After this, reads_started()
  // is final for those connections.
  bool wait_closed(std::chrono::milliseconds timeout);
  std::uint64_t closes() const;

  // Replaces the device list; the program's next hid_enumerate sees it.
  void set_devices(const std::vector<FakeHidDevice>& devices);
  // hid_init fails and hid_error(NULL) gives text.
  void fail_init(const std::string& text);

  // Queues one input report; the program's next read returns it.
  void send_report(const std::vector<std::uint8_t>& report);
  // Sends the reports a controller's period (30 ms) apart, for tests where
  // every one must become a frame at the far end: queued at once, the link's
  // newest-wins may rightly pass over a frame that a newer one replaced
  // before the socket took it.
  void send_reports_paced(const std::vector<std::vector<std::uint8_t>>& reports);
  // The next read fails (hid_read_timeout returns -1, hid_error gives text).
  void send_read_error(const std::string& text);
  // The next read fails and hid_error gives NULL.
  void send_read_error_without_text();
  // The next read returns 0 bytes at once, whatever its timeout.
  void send_timeout();
  // Closes the test's end of the program's connection: the pending read and
  // every later one on that handle fail with "device disconnected".
  void disconnect();
  // The cable is pulled: the devices leave the list first (so nothing can
  // open them again), then the open handle fails as disconnect() does.
  void unplug();
  // Plugged in (again): the list becomes devices; the program finds it at its
  // next hid_enumerate. Reports sent before the program opens it wait for that.
  void plug_in(const std::vector<FakeHidDevice>& devices = {FakeHidDevice{}});

  // Number of hid_read_timeout calls the program has started so far.
  std::uint64_t reads_started() const;
  bool wait_reads(std::uint64_t count, std::chrono::milliseconds timeout);
  // Timeout (ms) the program passed to its latest read; nothing before the first.
  std::optional<int> last_read_timeout_ms() const;

  // How many times the program (all its processes) called hid_init.
  std::uint64_t hid_init_calls() const;

  const std::string& config_path() const;
  const std::string& socket_path() const;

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
