// The arm64 build under qemu-user, end to end against this machine's build:
// the arm64 receiver takes the amd64 sender's link, open and keyed, and
// writes exactly the frames the sender sent to its serial port (a
// pseudo-terminal). Whatever path the two pick for a keyed link by default,
// this test takes it.
//
// Runs when VQ_ARM64_BUILD names the arm64 build folder and VQ_ARM64_QEMU the
// emulator; scripts/test-arm64.sh builds both and sets them. Without them the
// tests are skipped: the suite does not cross-build.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/frame.h"
#include "support/frame_lists.h"
#include "support/param_names.h"
#include "support/process.h"
#include "support/virtual_controller.h"

namespace vqtest {
namespace {

using namespace std::chrono_literals;

// qemu translates the whole program at first run; on a loaded machine that
// start takes seconds. Waits end as soon as the awaited output appears.
constexpr auto kEmulatedStart = 60s;
constexpr auto kWait = 20s;

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

struct LinkCase {
  const char* name;
  bool keyed;
};

class Arm64E2e : public ::testing::TestWithParam<LinkCase> {
 protected:
  void SetUp() override {
    build_ = env_or_empty("VQ_ARM64_BUILD");
    qemu_ = env_or_empty("VQ_ARM64_QEMU");
    if (build_.empty() || qemu_.empty()) {
      GTEST_SKIP() << "VQ_ARM64_BUILD and VQ_ARM64_QEMU are not set (scripts/test-arm64.sh sets "
                      "them)";
    }
    ASSERT_TRUE(std::filesystem::exists(build_ + "/velquarin_probe")) << build_;
    ASSERT_TRUE(std::filesystem::exists(qemu_)) << qemu_;
  }

  std::string build_;
  std::string qemu_;
};

TEST_P(Arm64E2e, ReceiverForwardsTheSendersFramesByteForByte) {
  TempDir dir;
  std::vector<std::string> key_args;
  if (GetParam().keyed) {
    const std::string key = dir.file("link.key");
    ProcessOptions gen;
    gen.argv = {probe_binary(), "--gen-link-key", key};
    const RunResult made = run_to_end(gen, kWait);
    ASSERT_EQ(made.status, 0) << made.err;
    key_args = {"--link-key", key};
  }

  PtyPort pty;
  const int port = free_tcp_port();
  ProcessOptions recv;
  recv.argv = {qemu_,           build_ + "/velquarin_probe",
               "--wan-recv",    fmt::format("127.0.0.1:{}", port),
               "--serial-port", pty.slave_path()};
  recv.argv.insert(recv.argv.end(), key_args.begin(), key_args.end());
  auto receiver = Process::start(recv);
  ASSERT_TRUE(receiver->wait_for_stdout("Waiting for TCP connections...", kEmulatedStart))
      << receiver->stdout_text() << receiver->stderr_text();

  VirtualController controller;
  ProcessOptions send;
  send.argv = {probe_binary(), "--wan-send", fmt::format("ws://127.0.0.1:{}/", port),
               "--max-reports", "3"};
  send.argv.insert(send.argv.end(), key_args.begin(), key_args.end());
  send.env_extra = controller.env();
  send.cwd = dir.path();
  auto sender = Process::start(send);
  ASSERT_TRUE(controller.wait_opened(kWait)) << sender->stdout_text() << sender->stderr_text();
  if (GetParam().keyed) {
    ASSERT_TRUE(receiver->wait_for_stdout("link: authenticated (key ", kEmulatedStart))
        << receiver->stdout_text() << receiver->stderr_text();
  }
  ASSERT_TRUE(sender->wait_for_stdout("WebSocket client handshake completed.", kEmulatedStart))
      << sender->stdout_text();
  controller.send_reports_paced(
      {VirtualController::report(0x85, 0x80, 0x00), VirtualController::report(0x90, 0x80, 0x00),
       VirtualController::report(0xa0, 0x80, 0x40, 0x80, 0x80, 0x80, 0x13)});
  ASSERT_EQ(sender->wait_exit(kEmulatedStart), 0) << sender->stdout_text() << sender->stderr_text();
  const std::vector<std::string> sent = reported_frames(sender->stdout_text());
  ASSERT_EQ(sent.size(), 3u) << sender->stdout_text();

  // The receiver repeats the last frame while it has one, so the port shows
  // the three frames, each possibly more than once, in order (what it writes
  // once the sender has gone is another test's business).
  std::string wire;
  eventually(
      [&] {
        wire += pty.read_available(200ms);
        return distinct_frames(wire).size() >= 3;
      },
      kEmulatedStart);
  const std::vector<std::string> forwarded = distinct_frames(wire);
  ASSERT_GE(forwarded.size(), 3u) << wire.size() << " bytes\n"
                                  << receiver->stdout_text() << receiver->stderr_text();
  EXPECT_EQ(std::vector<std::string>(forwarded.begin(), forwarded.begin() + 3), sent);
  EXPECT_EQ(wire.size() % vq::kFrameSize, 0u) << "only whole frames reach the port";
}

const LinkCase kLinks[] = {{"Open", false}, {"Keyed", true}};
INSTANTIATE_TEST_SUITE_P(Links, Arm64E2e, ::testing::ValuesIn(kLinks),
                         param_names<LinkCase>(&LinkCase::name));

}  // namespace
}  // namespace vqtest
