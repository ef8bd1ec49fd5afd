// A user without access to the controller or the serial port: the failure line
// stays as it is and one hint line follows it, for a refused open only.
//
// Root opens any node whatever its mode bits, so when the tests run as root
// the program runs as nobody (through setpriv), whom the bits do bind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/virtual_controller.h"

namespace {

using namespace std::chrono_literals;
using vqtest::FakeHidDevice;
using vqtest::ProcessOptions;
using vqtest::PtyPort;
using vqtest::RunResult;
using vqtest::TempDir;
using vqtest::VirtualController;

constexpr char kHint[] =
    "hint: this user may not open the device: install the udev rule 70-velquarin.rules (or join "
    "the dialout group for a serial port) and plug the device in again; see \"Device access\" in "
    "the README\n";

constexpr char kUnprivilegedId[] = "65534";

enum class Device { Controller, SerialPort };

struct AccessCase {
  const char* name;
  Device device;
  bool node_exists;  // false: the path names nothing, which is no permission problem
  const char* reason;
  bool hint;
};

std::vector<std::string> unprivileged_prefix() {
  if (geteuid() != 0) return {};
  return {"/usr/bin/setpriv", std::string("--reuid=") + kUnprivilegedId,
          std::string("--regid=") + kUnprivilegedId, "--clear-groups", "--"};
}

void make_accessible(const std::string& directory) {
  ASSERT_EQ(::chmod(directory.c_str(), 0755), 0) << directory;
}

class DeviceAccessTest : public ::testing::TestWithParam<AccessCase> {
 protected:
  void SetUp() override {
    make_accessible(dir_.path());
    // The program and the virtual controller must be reachable by the user
    // the program runs as; a checkout under a private home is not.
    ProcessOptions probe;
    probe.argv = unprivileged_prefix();
    probe.argv.push_back(vqtest::probe_binary());
    probe.argv.push_back("--version");
    RunResult result = vqtest::run_to_end(probe, 20s);
    if (result.status != 0) {
      GTEST_SKIP() << "the program cannot run as an unprivileged user here: " << result.err;
    }
  }

  RunResult run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    ProcessOptions options;
    options.argv = unprivileged_prefix();
    options.argv.push_back(vqtest::probe_binary());
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env_extra = std::move(env);
    options.cwd = dir_.path();
    return vqtest::run_to_end(options, 20s);
  }

  // A node only its owner's mode bits could open, and none are set.
  static void make_unreadable(const std::string& path) { ASSERT_EQ(::chmod(path.c_str(), 0), 0); }

  TempDir dir_;
};

TEST_P(DeviceAccessTest, RefusedOpenAddsOneHintLine) {
  const AccessCase& test = GetParam();
  std::string expected_reason;
  RunResult result;
  if (test.device == Device::Controller) {
    FakeHidDevice device;
    device.path = dir_.file("hidraw0");
    device.open_as_file = true;
    if (test.node_exists) {
      const int fd = ::open(device.path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
      make_unreadable(device.path);
    }
    VirtualController controller({device});
    make_accessible(controller.config_path().substr(0, controller.config_path().rfind('/')));
    result = run({"--listen", "--timeout-ms", "50"}, controller.env());
    expected_reason =
        "hidapi error: Failed to open a device with path '" + device.path + "': " + test.reason;
    EXPECT_EQ(controller.opens(), 0u);
  } else {
    PtyPort port;
    std::string path = dir_.file("ttyACM-gone");
    if (test.node_exists) {
      path = port.slave_path();
      make_unreadable(path);
    }
    result = run({"--wan-recv", "127.0.0.1:0", "--serial-port", path});
    expected_reason = path + ": " + test.reason;
    EXPECT_EQ(port.read_available(50ms), "");
  }
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "bridge failed: " + expected_reason + "\n" + (test.hint ? kHint : ""));
}

INSTANTIATE_TEST_SUITE_P(Opens, DeviceAccessTest,
                         ::testing::Values(AccessCase{"controller_unreadable", Device::Controller,
                                                      true, "Permission denied", true},
                                           AccessCase{"controller_missing", Device::Controller,
                                                      false, "No such file or directory", false},
                                           AccessCase{"serial_unreadable", Device::SerialPort, true,
                                                      "Permission denied", true},
                                           AccessCase{"serial_missing", Device::SerialPort, false,
                                                      "No such file or directory", false}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
