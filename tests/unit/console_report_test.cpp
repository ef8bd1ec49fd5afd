// The console bridge report: what each published state prints.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "app/settings.h"
#include "base/console.h"
#include "bridge/bridge_loop.h"
#include "support/process.h"

namespace {

// The axis bytes of the example report come out here as text, as a command and as a frame. In the
// frame, servo=-56 is c8 ff and motor=1000 is e8 03, both with the low byte first. The last line
// of the block is left out because it depends on the target, so each test appends its own.
const std::string kExampleHead =
    "bridge #1: aileron=+0.056, elevator=+0.000, throttle=-1.000, knob=+0.000, rudder=+0.000, "
    "trim=0x80, switches=0x13\n"
    "  changed bytes: <initial sample>\n"
    "  command: armed=false bucket_power=true actuator_extend=false servo=-56 motor=1000\n"
    "  bridge state: last_raw_armed=true\n"
    "  frame: a5 01 02 00 00 00 c8 ff e8 03 00 00 00 00 c4 7e\n";

// One report, then nothing.
class OneReport : public vq::ReportSource {
 public:
  // The report is copied whole into the caller's buffer, so it must fit there. Later reads return
  // 0 at once and ignore the timeout.
  explicit OneReport(std::vector<std::uint8_t> report) : report_(std::move(report)) {}
  vq::Result<std::size_t> read(std::uint8_t* buffer, int) override {
    if (sent_) return std::size_t{0};
    sent_ = true;
    std::memcpy(buffer, report_.data(), report_.size());
    return report_.size();
  }

 private:
  std::vector<std::uint8_t> report_;
  bool sent_ = false;
};

class ConsoleReportTest : public ::testing::Test {
 protected:
  std::string out() const { return console_.out(); }

  // A state as the loop leaves it after sending the example report's frame.
  vq::BridgeState example_state(std::string target,
                                vq::OutputKind output = vq::OutputKind::Serial) {
    // The state comes from a real run of the loop, not from fields filled in by hand, so it holds
    // the same frame and values that the loop would publish.
    vq::BridgeConfig config;
    config.max_reports = 1;
    OneReport source({0x05, 0x85, 0x80, 0x00, 0x80, 0x80, 0x80, 0x13});
    vq::PreviewSink sink;
    vq::BridgeState state = vq::new_bridge_state(std::move(target));
    state.output = output;
    Silent silent;
    vq::BridgeLoopOptions options;
    options.calibration_path = dir_.file("calibration.txt");
    EXPECT_TRUE(
        vq::run_bridge_loop(vq::loop_settings(config), source, sink, state, silent, options));
    // The loop also publishes its stop, and a stopped state prints nothing. Setting the event back
    // to FrameSent makes the report print the block again.
    state.last_event = vq::BridgeEvent::FrameSent;
    return state;
  }

  struct Silent : vq::StatePublisher {
    bool publish(const vq::BridgeState&) override { return true; }
  };

  // Members are destroyed in reverse order. scoped_ holds a pointer to console_, so console_ must
  // stay declared before it.
  vqtest::TempDir dir_;
  vq::CapturingConsole console_;
  vq::ScopedThreadConsole scoped_{&console_};
};

TEST_F(ConsoleReportTest, ExampleBlockOfTheFirstFrameWithTheDefaults) {
  vq::BridgeConfig config;  // defaults: every invert flag set
  config.max_reports = 1;
  OneReport source({0x05, 0x85, 0x80, 0x00, 0x80, 0x80, 0x80, 0x13});
  vq::PreviewSink sink;
  vq::BridgeState state = vq::new_bridge_state("COM3");
  vq::ConsolePublisher publisher;
  vq::BridgeLoopOptions options;
  options.calibration_path = dir_.file("calibration.txt");

  ASSERT_TRUE(
      vq::run_bridge_loop(vq::loop_settings(config), source, sink, state, publisher, options));
  // Entry, frame and stop were all published; only the frame prints.
  EXPECT_EQ(out(), kExampleHead + "  serial: wrote 16 bytes\n");
}

struct TargetCase {
  // Also used as the suffix of the generated test name, so it must be unique and made of letters
  // and digits.
  const char* name;
  const char* target;
  vq::OutputKind output;
  const char* last_line;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TargetCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const TargetCase& c, std::ostream* os) {
  *os << c.name;
}

class TargetLineTest : public ConsoleReportTest,
                       public ::testing::WithParamInterface<TargetCase> {};

TEST_P(TargetLineTest, LastLineFollowsTheTarget) {
  const vq::BridgeState state = example_state(GetParam().target, GetParam().output);
  console_.clear();
  vq::print_bridge_report(state);
  EXPECT_EQ(out(), kExampleHead + GetParam().last_line + "\n");
}

// The last two cases are near misses: "ws:/" lacks the second slash, and "preview-only" only
// resembles a marker. Both expect the plain serial line.
INSTANTIATE_TEST_SUITE_P(
    Targets, TargetLineTest,
    ::testing::Values(
        TargetCase{"WebSocket", "ws://10.0.0.2:8443/", vq::OutputKind::Network,
                   "  network: sent 16 bytes"},
        TargetCase{"SerialCom3", "COM3", vq::OutputKind::Serial, "  serial: wrote 16 bytes"},
        TargetCase{"PreviewOnly", vq::kPreviewOnlyTarget, vq::OutputKind::Preview,
                   "  serial: preview only"},
        TargetCase{"ShortWsPrefix", "ws:/", vq::OutputKind::Serial, "  serial: wrote 16 bytes"},
        TargetCase{"PreviewOnlyPrefix", "preview-only", vq::OutputKind::Serial,
                   "  serial: wrote 16 bytes"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ConsoleReportTest, UnknownReportPrintsOneLineWithTheReport) {
  vq::BridgeState state = vq::new_bridge_state("COM3");
  state.last_event = vq::BridgeEvent::UnknownReport;
  state.report_hex = "06 01 02";
  vq::print_bridge_report(state);
  EXPECT_EQ(out(), "skipping unknown report: 06 01 02\n");
}

// The state still holds a complete frame, so the silence in the loop comes from the event alone.
// The second half turns this round, with a printing event but no frame.
TEST_F(ConsoleReportTest, SilentEventsPrintNothing) {
  vq::BridgeState state = example_state("COM3");
  console_.clear();
  for (vq::BridgeEvent event :
       {vq::BridgeEvent::Waiting, vq::BridgeEvent::KeepaliveSent, vq::BridgeEvent::Stopped}) {
    state.last_event = event;
    vq::print_bridge_report(state);
  }
  // A frame event without a frame prints nothing either.
  vq::BridgeState empty = vq::new_bridge_state("COM3");
  empty.last_event = vq::BridgeEvent::FrameSent;
  vq::print_bridge_report(empty);
  EXPECT_EQ(out(), "");
}

// The state still carries the earlier frame and its FrameSent event, so only the failure fields
// can keep the block from printing again. The same holds when the event is UnknownReport, which
// otherwise prints its own line. publish still returns true, as printing nothing is no error.
TEST_F(ConsoleReportTest, FailedSendRepeatsNoEarlierBlock) {
  vq::BridgeState state = example_state("COM3");
  console_.clear();
  state.status = vq::kSendFailedStatus;
  state.failure = vq::ErrorKind::SendFailed;
  state.last_error = "serial write to COM3 failed: Input/output error";
  state.changed_bytes = "[1] 85->90";
  vq::ConsolePublisher publisher;
  EXPECT_TRUE(publisher.publish(state));
  state.last_event = vq::BridgeEvent::UnknownReport;
  EXPECT_TRUE(publisher.publish(state));
  EXPECT_EQ(out(), "");
}

}  // namespace
