// What the serial bridge's dashboard knows of the machine: the feed, the
// telemetry read back from the port with its arrival time, and the round
// trip from the seq a frame carried to the telemetry that names it.
#include "app/modes/dashboard_machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "protocol/telemetry_frame.h"

namespace vqtest {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A port that holds what the machine sent and counts the frames written.
class MachinePortFake : public vq::SerialLink {
 public:
  vq::Status write_all(const std::uint8_t*, std::size_t) override {
    ++writes;
    return vq::ok();
  }
  vq::Result<std::size_t> read_available(std::span<std::uint8_t> into) override {
    const std::size_t n = std::min(into.size(), queued.size());
    std::copy_n(queued.begin(), n, into.begin());
    queued.erase(queued.begin(), queued.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  const std::string& name() const override { return name_; }

  void machine_says(std::uint16_t seq, std::uint16_t ms_since_frame) {
    vq::TelemetryFrame t;
    t.state = vq::kMachineArmed;
    t.seq = seq;
    t.supply_mv = 7400;
    t.ms_since_frame = ms_since_frame;
    const vq::EncodedTelemetry bytes = vq::encode_telemetry_frame(t);
    queued.insert(queued.end(), bytes.begin(), bytes.end());
  }

  Bytes queued;
  int writes = 0;

 private:
  std::string name_ = "/dev/ttyFAKE";
};

TEST(DashboardMachine, FeedTelemetryAndRoundTripFromTheSeqTheFrameCarried) {
  EXPECT_EQ(vq::DashboardMachine{}.report(vq::MonoTime{} + 1h).feed, vq::MachineFeed::NotRead);

  const vq::MonoTime start = vq::MonoTime{} + 1h;
  MachinePortFake port;
  vq::DashboardMachine machine(port, start);
  machine.poll(start);
  vq::MachineReport report = machine.report(start + 300ms);
  EXPECT_EQ(report.feed, vq::MachineFeed::Offered);
  EXPECT_FALSE(report.view.telemetry.has_value());
  EXPECT_EQ(report.telemetry_at, start) << "the wait for the first telemetry counts from here";

  // Seq 0x1234 leaves at +100 ms (bytes 4..5 of the frame, low byte first)
  // and comes back named in the telemetry read at +160 ms.
  machine.frame_sent(vq::encode_frame(vq::make_command_frame(0x1234, true, false, false, 0, 0)),
                     start + 100ms);
  port.machine_says(0x1234, 10);
  machine.poll(start + 160ms);
  report = machine.report(start + 200ms);
  ASSERT_TRUE(report.view.telemetry.has_value());
  EXPECT_EQ(report.view.telemetry->seq, 0x1234);
  EXPECT_EQ(report.telemetry_at, start + 160ms);
  EXPECT_EQ(report.freshness.round_trip, 60ms);
  // 40 ms since it arrived, 10 ms since the machine's last valid frame, 60
  // ms of round trip.
  EXPECT_EQ(report.freshness.command_age_bound, 110ms);

  // Through the sink, on the real clock: every frame written is a send, and
  // the telemetry read after it reaches the figures.
  vq::DashboardMachine live(port, vq::MonoClock::now());
  vq::SerialSink serial(port);
  vq::DashboardMachineSink sink(serial, live);
  ASSERT_TRUE(
      sink.send_frame(vq::encode_frame(vq::make_command_frame(0x0102, true, false, false, 0, 0))));
  EXPECT_EQ(port.writes, 1);
  port.machine_says(0x0102, 5);
  ASSERT_TRUE(sink.service());
  report = live.report(vq::MonoClock::now());
  ASSERT_TRUE(report.view.telemetry.has_value());
  EXPECT_EQ(report.view.telemetry->seq, 0x0102);
  ASSERT_TRUE(report.freshness.round_trip.has_value());
  EXPECT_LT(*report.freshness.round_trip, 5s);
  EXPECT_EQ(sink.service_within(), vq::kTelemetryPollPeriod);
}

}  // namespace
}  // namespace vqtest
