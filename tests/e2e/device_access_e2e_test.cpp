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
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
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

// Copies of the program and the virtual controller library in a fresh
// directory under /tmp that every user may enter: the checkout, and so the
// build tree, may live where the unprivileged user cannot (a private home, a
// clone made by mktemp -d), and the loader then ignores the preload in
// silence. Removed with its directory.
class StagedProgram {
 public:
  // An empty error() when both copies are in place.
  StagedProgram() {
    namespace fs = std::filesystem;
    std::error_code failed;
    if (::chmod(dir_.path().c_str(), 0755) != 0) {
      error_ = "cannot open up " + dir_.path();
      return;
    }
    const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    for (const auto& [from, to] : {std::pair{vqtest::probe_binary(), program()},
                                   std::pair{vqtest::fake_hid_library(), fake_hid_library()}}) {
      fs::copy_file(from, to, failed);
      if (!failed) fs::permissions(to, readable, failed);
      if (failed) {
        error_ = "cannot copy " + from + " to " + to + ": " + failed.message();
        return;
      }
    }
  }

  const std::string& error() const { return error_; }
  std::string program() const { return dir_.file("velquarin_probe"); }
  std::string fake_hid_library() const { return dir_.file("libvq_fake_hidapi.so"); }

  // The controller's environment, preloading the staged copy instead.
  std::vector<std::string> env_for(const VirtualController& controller) const {
    std::vector<std::string> env = controller.env();
    const std::string built = vqtest::fake_hid_library();
    for (std::string& entry : env) {
      if (entry.rfind("LD_PRELOAD=", 0) != 0) continue;
      if (const std::size_t at = entry.find(built); at != std::string::npos) {
        entry.replace(at, built.size(), fake_hid_library());
      }
    }
    return env;
  }

 private:
  TempDir dir_;
  std::string error_;
};

class DeviceAccessTest : public ::testing::TestWithParam<AccessCase> {
 protected:
  void SetUp() override {
    make_accessible(dir_.path());
    if (!staged_.error().empty()) GTEST_SKIP() << staged_.error();
    ProcessOptions probe;
    probe.argv = unprivileged_prefix();
    probe.argv.push_back(staged_.program());
    probe.argv.push_back("--version");
    RunResult result = vqtest::run_to_end(probe, 20s);
    if (result.status != 0) {
      GTEST_SKIP() << "the program cannot run as an unprivileged user here: " << result.err;
    }
  }

  RunResult run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    ProcessOptions options;
    options.argv = unprivileged_prefix();
    options.argv.push_back(staged_.program());
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env_extra = std::move(env);
    options.cwd = dir_.path();
    return vqtest::run_to_end(options, 20s);
  }

  // A node only its owner's mode bits could open, and none are set.
  static void make_unreadable(const std::string& path) { ASSERT_EQ(::chmod(path.c_str(), 0), 0); }

  TempDir dir_;
  StagedProgram staged_;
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
    result = run({"--listen", "--timeout-ms", "50"}, staged_.env_for(controller));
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
