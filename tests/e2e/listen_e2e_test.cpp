// Listen mode end to end: the real binary against the virtual controller.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"
#include "support/virtual_controller.h"

namespace vqtest {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The exact text the program prints between its start-up diagnostics and the first read, for the
// controller the fixture sets up by default. Tests compare it character by character together with
// the lines after it, so a changed word or a changed default of the fake device shows up as a
// failure in several tests at once.
constexpr char kOpeningBlock[] =
    "== live HID reports ==\n"
    "Opening primary collection:\n"
    "- 1781:0e56 usage_page=0x1 usage=0x4\n"
    "  manufacturer: GREAT PLANES\n"
    "  product: GREAT PLANES Velquarin Elite\n"
    "  serial: <unknown>\n"
    "  path: /dev/hidraw-fake0\n"
    "Move sticks and switches on the controller to produce reports.\n";

// Printed at the end of a run that timed out without receiving a single report. A report that was
// read but skipped as a duplicate already suppresses it, and so does a run that ends in a read
// error.
constexpr char kHint[] =
    "No reports were captured. Try moving the sticks and switches, then run again.\n";

// What listen mode printed after the start-up diagnostics.
std::string listen_part(const std::string& out) {
  // Cutting at the heading keeps the diagnostics before it out of the exact comparisons. If the
  // heading is absent the result is an empty string, so the comparison fails with a readable
  // message; calling substr with npos would throw instead.
  auto start = out.find("== live HID reports ==");
  return start == std::string::npos ? std::string() : out.substr(start);
}

// Builds the command line and surroundings shared by the tests here. No report limit is added, so
// a test that passes no --max-reports runs with the program's default limit, and one that must not
// stop at a limit passes 0.
ProcessOptions listen_options(const VirtualController& controller, const TempDir& dir,
                              std::vector<std::string> extra_args) {
  ProcessOptions options;
  options.argv = {probe_binary(), "--listen"};
  options.argv.insert(options.argv.end(), extra_args.begin(), extra_args.end());
  options.env_extra = controller.env();
  options.cwd = dir.path();
  return options;
}

// GoogleTest builds a new fixture for each test, so the queue of the controller and its counters
// of reads, opens and closes start afresh. Tests that use run() must queue their reports, timeouts
// and errors first, because it blocks until the program has ended. Tests that have to act while
// the program is running start the process themselves.
class ListenE2eTest : public ::testing::Test {
 protected:
  // Runs listen mode with everything the controller will deliver already
  // queued; returns once the program ended and its device connection closed.
  RunResult run(std::vector<std::string> args) {
    RunResult result = run_to_end(listen_options(controller_, dir_, std::move(args)), 20s);
    // A run that never opened the device has no close to wait for, and waiting would fail after 5
    // s. Otherwise the wait lets the close be registered before a test looks at the counters.
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns a RunResult.
    if (controller_.opens() > 0) {
      EXPECT_TRUE(controller_.wait_closed(5s));
    }
    return result;
  }

  TempDir dir_;
  VirtualController controller_;
};

TEST_F(ListenE2eTest, FirstReportIsInitialSampleAndUnchangedReportsAreSkipped) {
  // The arguments fill the bytes after the report ID 05 in order: 0x85 is byte 1 (aileron), 0x00
  // is byte 3 (throttle, decoded as -1.000) and the last one is byte 7 (switches). The two reports
  // differ in byte 7 alone, hence the single change "[7] 13->14".
  Bytes moved = VirtualController::report(0x85, 0x80, 0x00, 0x80, 0x80, 0x80, 0x13);
  Bytes switched = VirtualController::report(0x85, 0x80, 0x00, 0x80, 0x80, 0x80, 0x14);
  for (const Bytes& report : {moved, moved, moved, switched}) controller_.send_report(report);

  // The limit counts printed reports, not reads. The first "moved" is report #1, the next two are
  // skipped, and "switched" becomes report #2 and ends the run.
  RunResult result = run({"--max-reports", "2", "--timeout-ms", "2000"});

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(listen_part(result.out),
            std::string(kOpeningBlock) +
                "report #1: 05 85 80 00 80 80 80 13\n"
                "  changed bytes: <initial sample>\n"
                "  decoded: aileron=+0.056, elevator=+0.000, throttle=-1.000, knob=+0.000, "
                "rudder=+0.000, trim=0x80, switches=0x13\n"
                "report #2: 05 85 80 00 80 80 80 14\n"
                "  changed bytes: [7] 13->14\n"
                "  decoded: aileron=+0.056, elevator=+0.000, throttle=-1.000, knob=+0.000, "
                "rudder=+0.000, trim=0x80, switches=0x14\n"
                "stopped after 2 changed reports (--max-reports 2; --max-reports 0 runs until "
                "you quit)\n");
  // The two skipped duplicates were read, then the limit stopped the loop.
  EXPECT_EQ(controller_.reads_started(), 4u);
  // The value of --timeout-ms must reach the device read unchanged.
  EXPECT_EQ(controller_.last_read_timeout_ms(), 2000);
  EXPECT_EQ(controller_.opened_paths(), std::vector<std::string>{"/dev/hidraw-fake0"});
  // Listing, listen mode and opening all enumerate or open; hidapi starts once.
  EXPECT_EQ(controller_.hid_init_calls(), 1u);
}

TEST_F(ListenE2eTest, AllReportsPrintsDuplicatesAndCountsThemTowardsTheLimit) {
  Bytes centred = VirtualController::report();
  for (int i = 0; i < 4; ++i) controller_.send_report(centred);

  RunResult result = run({"--all-reports", "--max-reports", "3", "--timeout-ms", "2000"});

  EXPECT_EQ(result.status, 0) << result.err;
  const std::string decoded =
      "  decoded: aileron=+0.000, elevator=+0.000, throttle=+0.000, knob=+0.000, "
      "rudder=+0.000, trim=0x80, switches=0x00\n";
  EXPECT_EQ(listen_part(result.out), std::string(kOpeningBlock) +
                                         "report #1: 05 80 80 80 80 80 80 00\n"
                                         "  changed bytes: <initial sample>\n" +
                                         decoded +
                                         "report #2: 05 80 80 80 80 80 80 00\n"
                                         "  changed bytes: <none>\n" +
                                         decoded +
                                         "report #3: 05 80 80 80 80 80 80 00\n"
                                         "  changed bytes: <none>\n" +
                                         decoded +
                                         "stopped after 3 reports (--max-reports 3; "
                                         "--max-reports 0 runs until you quit)\n");
  // Four reports were queued and the limit is three, so the last one stays unread.
  EXPECT_EQ(controller_.reads_started(), 3u);
}

TEST_F(ListenE2eTest, OddShapesArePrintedAndCountedWithNewAndChangedBytes) {
  // Each report is compared with the one before it, byte by byte over the length they share. Bytes
  // past the end of the previous report are shown as "<new>", as byte 7 is when the 8-byte report
  // follows this one.
  controller_.send_report({0x05, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80});  // 7 bytes
  controller_.send_report({0x05, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00});
  controller_.send_report({0x04, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00});  // other report ID
  // Longer than the usual 8 bytes but still decoded: the two extra bytes show up as changes and do
  // not disturb the decoded values. The 7-byte report and the one with ID 04 are the shapes that
  // cannot be decoded.
  controller_.send_report({0x05, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0xff, 0xee});
  // Against the 10-byte report before it, only bytes 0 and 1 are compared. Byte 1 went from 80 to
  // 81, and the eight bytes that are gone are not listed as changes.
  controller_.send_report({0x05, 0x81});  // shorter: only its own length is compared

  RunResult result = run({"--max-reports", "5", "--timeout-ms", "2000"});

  EXPECT_EQ(result.status, 0) << result.err;
  const std::string centred =
      "  decoded: aileron=+0.000, elevator=+0.000, throttle=+0.000, knob=+0.000, "
      "rudder=+0.000, trim=0x80, switches=0x00\n";
  EXPECT_EQ(listen_part(result.out), std::string(kOpeningBlock) +
                                         "report #1: 05 80 80 80 80 80 80\n"
                                         "  changed bytes: <initial sample>\n"
                                         "  decoded: <unknown report shape>\n"
                                         "report #2: 05 80 80 80 80 80 80 00\n"
                                         "  changed bytes: [7] <new>->00\n" +
                                         centred +
                                         "report #3: 04 80 80 80 80 80 80 00\n"
                                         "  changed bytes: [0] 05->04\n"
                                         "  decoded: <unknown report shape>\n"
                                         "report #4: 05 80 80 80 80 80 80 00 ff ee\n"
                                         "  changed bytes: [0] 04->05, [8] <new>->ff, "
                                         "[9] <new>->ee\n" +
                                         centred +
                                         "report #5: 05 81\n"
                                         "  changed bytes: [1] 80->81\n"
                                         "  decoded: <unknown report shape>\n"
                                         "stopped after 5 changed reports (--max-reports 5; "
                                         "--max-reports 0 runs until you quit)\n");
}

TEST_F(ListenE2eTest, ReportLimitOfThreeMakesNoFourthRead) {
  // Queues five different reports, with 0x10, 0x20, 0x30, 0x40 and 0x50 in byte 1. Report #3
  // therefore starts with "05 30", and two more are waiting when the limit is reached, so a
  // missing stop would be seen as a fourth read.
  for (std::uint8_t a = 0x10; a < 0x60; a += 0x10) {
    controller_.send_report(VirtualController::report(a));
  }

  RunResult result = run({"--max-reports", "3", "--timeout-ms", "2000"});

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("report #3: 05 30 "), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("report #4"), std::string::npos) << result.out;
  EXPECT_EQ(controller_.reads_started(), 3u);
  EXPECT_EQ(controller_.closes(), 1u);
}

TEST_F(ListenE2eTest, FiveTimeoutsEndTheRunWithTheHintAndSuccess) {
  // Nothing is queued, so each read runs out its 50 ms. Five timeouts in a row end the run, and
  // that counts as success: status 0 and nothing on stderr.
  RunResult result = run({"--timeout-ms", "50"});
  // Not the report limit that ended it: no word of it.
  EXPECT_EQ(result.out.find("stopped after"), std::string::npos) << result.out;

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(listen_part(result.out), std::string(kOpeningBlock) +
                                         "  timeout waiting for report (1/5)\n"
                                         "  timeout waiting for report (2/5)\n"
                                         "  timeout waiting for report (3/5)\n"
                                         "  timeout waiting for report (4/5)\n"
                                         "  timeout waiting for report (5/5)\n" +
                                         kHint);
  EXPECT_EQ(controller_.reads_started(), 5u);
  EXPECT_EQ(controller_.last_read_timeout_ms(), 50);
}

TEST_F(ListenE2eTest, DuplicateBetweenTimeoutsResetsTheCountAndSuppressesTheHint) {
  Bytes centred = VirtualController::report();
  controller_.send_report(centred);
  // Four timeouts are one short of the limit. Without a reset by the duplicate, the next timeout
  // would be the fifth and the run would end after 7 reads.
  for (int i = 0; i < 4; ++i) controller_.send_timeout();
  controller_.send_report(centred);  // skipped, but it is a report
  for (int i = 0; i < 5; ++i) controller_.send_timeout();

  RunResult result = run({"--timeout-ms", "2000"});

  EXPECT_EQ(result.status, 0) << result.err;
  const std::string out = listen_part(result.out);
  // The step from (4/5) back to (1/5) is the reset. Nothing is printed for the duplicate between
  // them, and since this must be the very end of the output, no hint can follow it.
  const std::string tail =
      "  timeout waiting for report (4/5)\n"
      "  timeout waiting for report (1/5)\n"
      "  timeout waiting for report (2/5)\n"
      "  timeout waiting for report (3/5)\n"
      "  timeout waiting for report (4/5)\n"
      "  timeout waiting for report (5/5)\n";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
  EXPECT_EQ(out.find("report #2"), std::string::npos);
  EXPECT_EQ(out.find("No reports were captured"), std::string::npos);
  // One report, four timeouts, the duplicate and five timeouts make 11 reads.
  EXPECT_EQ(controller_.reads_started(), 11u);
}

TEST_F(ListenE2eTest, NoLimitCountsTimeoutsPastFiveUntilAReadErrorEndsTheRun) {
  // Started in the background instead of through run(), because with --max-reports 0 the timeouts
  // do not end the program. The error that ends it is sent only after the count has gone past
  // five.
  auto process = Process::start(
      listen_options(controller_, dir_, {"--max-reports", "0", "--timeout-ms", "50"}));
  ASSERT_TRUE(process->wait_for_stdout("  timeout waiting for report (7/5)\n", 20s))
      << process->stdout_text();
  controller_.send_read_error("Input/output error");

  EXPECT_EQ(process->wait_exit(20s), 1);
  EXPECT_EQ(process->stderr_text(), "bridge failed: hidapi error: Input/output error\n");
  const std::string out = process->stdout_text();
  // The two lines must follow each other directly, which shows that nothing was printed when the
  // count passed the usual limit.
  EXPECT_NE(out.find("  timeout waiting for report (5/5)\n  timeout waiting for report (6/5)\n"),
            std::string::npos);
  // No report arrived in this run, yet the hint stays away because the run ended in an error.
  EXPECT_EQ(out.find("No reports were captured"), std::string::npos);
  EXPECT_TRUE(controller_.wait_closed(5s)) << "the device is closed on the error path too";
}

// One way for a read to fail after a first good report. The name is also the suffix of the test's
// name, so it may hold only letters, digits and underscores.
struct FailureCase {
  const char* name;
  // Called before the program starts, to queue the failure behind the first report. A plain
  // function pointer is enough because the lambdas below capture nothing.
  void (*inject)(VirtualController&);
  // The whole of stderr, compared exactly, including the final newline.
  const char* expected_err;
};

// Takes the controller and directory from ListenE2eTest and adds only the parameter, which is why
// it derives from WithParamInterface and not from TestWithParam, which would bring in a second
// testing::Test base.
class ListenFailureTest : public ListenE2eTest,
                          public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ListenFailureTest, ReadFailureEndsTheRunAfterThePrintedReports) {
  controller_.send_report(VirtualController::report());
  GetParam().inject(controller_);

  auto process = Process::start(listen_options(controller_, dir_, {"--timeout-ms", "5000"}));
  ASSERT_TRUE(process->wait_for_stdout("report #1:", 20s)) << process->stdout_text();
  // The first read brought the report, so the second is the one that has to fail. For the
  // disconnect case this wait makes sure the program is reading again before the device goes away.
  ASSERT_TRUE(controller_.wait_reads(2, 20s));
  // A disconnect is an event during a read and not a queued result, so it is triggered here, and
  // its inject function does nothing. The name selects it: renaming that case without changing
  // this line would leave the run without its failure.
  if (std::string(GetParam().name) == "disconnect") controller_.disconnect();

  EXPECT_EQ(process->wait_exit(20s), 1);
  EXPECT_EQ(process->stderr_text(), GetParam().expected_err);
  EXPECT_EQ(process->stdout_text().find("No reports were captured"), std::string::npos);
  EXPECT_TRUE(controller_.wait_closed(5s));
}

INSTANTIATE_TEST_SUITE_P(
    ReadErrors, ListenFailureTest,
    ::testing::Values(
        FailureCase{"text", [](VirtualController& c) { c.send_read_error("Input/output error"); },
                    "bridge failed: hidapi error: Input/output error\n"},
        FailureCase{"no_text", [](VirtualController& c) { c.send_read_error_without_text(); },
                    "bridge failed: hidapi error: (could not get error message)\n"},
        FailureCase{"disconnect", [](VirtualController&) {},
                    "bridge failed: hidapi error: device disconnected\n"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// One device that cannot be opened, with the exact stderr text expected for it.
struct OpenCase {
  const char* name;
  FakeHidDevice device;
  const char* expected_err;
};

// Not built on ListenE2eTest, whose controller has the default device; here each test creates its
// controller from the device in its parameter.
class ListenOpenTest : public ::testing::TestWithParam<OpenCase> {};

// A device that is listed but refuses to open. With std::nullopt it gives no reason either, and
// the program must print its substitute text "(could not get error message)".
FakeHidDevice refusing(std::optional<std::string> text) {
  FakeHidDevice device;
  device.fail_open = true;
  device.open_error = std::move(text);
  return device;
}

// The program prints the opening block before it tries to open the device, so the block appears
// even though the open fails. No read may follow, which is why there is no timeout line.
TEST_P(ListenOpenTest, OpenFailureEndsTheRunAfterTheOpeningBlock) {
  TempDir dir;
  VirtualController controller({GetParam().device});
  RunResult result = run_to_end(listen_options(controller, dir, {"--timeout-ms", "50"}));

  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, GetParam().expected_err);
  EXPECT_NE(result.out.find("Move sticks and switches on the controller to produce reports.\n"),
            std::string::npos);
  EXPECT_EQ(result.out.find("timeout waiting"), std::string::npos);
  // Only successful opens are counted, so a refused attempt leaves this at 0.
  EXPECT_EQ(controller.opens(), 0u);
}

// A device entry without a path, which has to be opened by its vendor ID, product ID and serial
// number. Passing std::nullopt takes away the serial as well and leaves nothing to open it by.
FakeHidDevice without_path(std::optional<std::string> serial) {
  FakeHidDevice device;
  device.path = "";
  device.serial_number = std::move(serial);
  return device;
}

// The first two failures come from hidapi and carry its prefix. The third is the program's own
// refusal to open a device it cannot identify, so its message names the IDs and lacks "hidapi
// error".
INSTANTIATE_TEST_SUITE_P(
    OpenErrors, ListenOpenTest,
    ::testing::Values(
        OpenCase{"refused", refusing("Permission denied"),
                 "bridge failed: hidapi error: Permission denied\n"},
        OpenCase{"refused_without_text", refusing(std::nullopt),
                 "bridge failed: hidapi error: (could not get error message)\n"},
        OpenCase{"no_path_no_serial", without_path(std::nullopt),
                 "bridge failed: cannot open HID device 1781:0e56: it has neither a path nor a "
                 "serial number\n"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(ListenDeviceChoiceTest, EntryWithoutPathIsOpenedByVendorProductAndSerial) {
  TempDir dir;
  // Placed first in the list with the same vendor and product ID, so that those two numbers alone
  // do not single out the right entry. The serial number has to decide.
  FakeHidDevice other_serial = without_path("OTHER-1");
  other_serial.usage_page = 0xff00;  // not a primary collection, shares the IDs
  VirtualController controller({other_serial, without_path("VQ-0042")});
  controller.send_report(VirtualController::report());
  RunResult result =
      run_to_end(listen_options(controller, dir, {"--max-reports", "1", "--timeout-ms", "2000"}));

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("  serial: VQ-0042\n  path: \n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("report #1: 05 80"), std::string::npos);
  EXPECT_EQ(controller.opens(), 1u);
}

TEST(ListenDeviceChoiceTest, OnlyTheFirstJoystickCollectionIsOpened) {
  TempDir dir;
  // A vendor-defined collection at the head of the list: usage page 0xff00 does not match the
  // joystick's page 0x1 and usage 0x4, so the program must pass over it.
  FakeHidDevice vendor_page;
  vendor_page.path = "/dev/hidraw-vendor";
  vendor_page.usage_page = 0xff00;
  vendor_page.usage = 0x0001;
  // This device and the next keep the default joystick usage and differ only in their paths. Both
  // would qualify, and the earlier one in the list must win.
  FakeHidDevice first;
  first.path = "/dev/hidraw-first";
  FakeHidDevice second;
  second.path = "/dev/hidraw-second";
  VirtualController controller({vendor_page, first, second});
  controller.send_report(VirtualController::report());
  RunResult result =
      run_to_end(listen_options(controller, dir, {"--max-reports", "1", "--timeout-ms", "2000"}));

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("Opening primary collection:\n- 1781:0e56 usage_page=0x1 usage=0x4\n"),
            std::string::npos);
  EXPECT_NE(result.out.find("  path: /dev/hidraw-first\nMove sticks"), std::string::npos);
  // Waiting for the close means the program is finished with the device before the list of opened
  // paths is read. That list must hold one path, so trying the others as well would fail the test.
  ASSERT_TRUE(controller.wait_closed(5s));
  EXPECT_EQ(controller.opened_paths(), std::vector<std::string>{"/dev/hidraw-first"});
}

// The controller is listed, but its only collection is not a joystick. The search fails before the
// heading is printed, so this run differs from a failed open: no opening block, and a hint about
// connecting the controller or playing a recording.
TEST(ListenNoControllerTest, ControllerWithoutJoystickCollectionIsNotOpened) {
  TempDir dir;
  FakeHidDevice vendor_page;
  vendor_page.usage_page = 0xff00;
  vendor_page.usage = 0x0001;
  VirtualController controller({vendor_page});
  RunResult result = run_to_end(listen_options(controller, dir, {"--timeout-ms", "50"}));

  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "bridge failed: could not find the primary Velquarin flight-control HID collection\n"
            "hint: plug the controller in, or give --replay FILE to play a recording; ./run.sh "
            "demo runs without hardware\n");
  EXPECT_EQ(result.out.find("== live HID reports =="), std::string::npos);
  EXPECT_EQ(controller.opens(), 0u);
}

}  // namespace
}  // namespace vqtest
