/*
 * Tests how raw serial bytes become a view of the machine's state, in three layers. Small helpers
 * build frames and encode them to bytes; a MachineMonitor takes these and answers with events,
 * while it keeps the counts that its view and summary report. A TelemetryPortReader is then polled
 * over a fake serial link, and last a ReceiverTelemetry does its own polling on a boost::asio
 * io_context. The first two layers get the time as an argument, so the 1 s loss limit is tested to
 * the millisecond without waiting, while the last one runs for real time.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bridge/machine_monitor.h"
#include "protocol/telemetry_frame.h"
#include "transport/receiver_telemetry.h"
#include "transport/telemetry_port_reader.h"

namespace {

using namespace std::chrono_literals;
using vq::MachineEvent;
using vq::TelemetryFrame;
using Bytes = std::vector<std::uint8_t>;
using Kind = MachineEvent::Kind;

Bytes bytes_of(const TelemetryFrame& frame) {
  const vq::EncodedTelemetry encoded = vq::encode_telemetry_frame(frame);
  return {encoded.begin(), encoded.end()};
}

// Takes the characters without a terminating zero, so the byte count equals s.size(), which the
// expected skip counts rely on.
Bytes text(const std::string& s) {
  return {s.begin(), s.end()};
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The supply of 7400 mV is what the expected texts show as 7.40V. Uptime stays at 10 s unless a
// case needs a restart, so frames from this helper do not look like a reboot by accident.
TelemetryFrame machine(std::uint8_t state, std::uint8_t trips, std::uint16_t uptime_s = 10) {
  TelemetryFrame frame;
  frame.state = state;
  frame.failsafe_trips = trips;
  frame.supply_mv = 7400;
  frame.uptime_s = uptime_s;
  return frame;
}

const TelemetryFrame kArmed = machine(vq::kMachineArmed, 0);
const TelemetryFrame kTripped = machine(vq::kMachineFailsafe | vq::kMachineLatched, 1);
// Differs from kTripped only in the cleared failsafe bit: the latch and the trip count of 1 stay.
// Sent straight after kArmed, its count is therefore the only trace of a trip that no frame
// showed.
const TelemetryFrame kRecovered = machine(vq::kMachineLatched, 1);

// One step of a case: at `at_ms` after the start, these bytes arrive (none:
// only the time passes).
struct Step {
  int at_ms;
  Bytes bytes;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<Kind> events;
  bool live_at_end;
  // Total over the whole case of bytes that ended up in no valid frame.
  std::uint64_t skipped;
  std::uint64_t crc_failures;
  const char* summary;  // a part of the summary line at the end
};

// Cases take the expected skip count from its size, so the text can change without touching a
// number.
const std::string kBoot = "ets Jun  8 2016 00:22:57\r\nrst:0x1 (POWERON_RESET),boot:0x13\r\n";

TEST(MachineMonitor, FindsTelemetryTracksItsAgeAndSaysTripsRecoveriesAndLosses) {
  Bytes corrupt = bytes_of(kArmed);
  // Flips one bit of byte 5 and keeps the length, so the frame still looks whole and only its
  // check fails.
  corrupt[5] ^= 0x40;
  const Bytes whole = bytes_of(kArmed);
  const Bytes head(whole.begin(), whole.begin() + 7);
  const Bytes tail(whole.begin() + 7, whole.end());
  // Both values fall against the frame sent before it, uptime from 300 s to 1 s and trips from 5
  // to 0. The lower count must give Restarted and no trip event.
  TelemetryFrame rebooted = machine(vq::kMachineNoFrameYet | vq::kMachineLatched, 0, 1);
  // The loss limit is inclusive: after a frame at 0 ms telemetry still counts at 999 ms and is
  // lost at 1000 ms, and later ticks do not repeat the loss. Skip counts are sums over whole
  // inputs: two hello lines of 7 bytes give 14, two log lines of 9 bytes give 18, and a frame with
  // a wrong CRC gives all its 16 bytes. Where text follows telemetry no step is empty, so there
  // the loss must come out of feed() and not only out of tick().
  const std::vector<Case> cases = {
      {"boot text before telemetry",
       {{0, join({text(kBoot), bytes_of(kArmed)})}, {100, bytes_of(kArmed)}},
       {Kind::TelemetryUp},
       true,
       kBoot.size(),
       0,
       "armed=1 failsafe=0"},
      {"noise and a frame split over two reads",
       {{0, {0x5A, 0x00, 0xFF, 0x5A}}, {5, head}, {9, tail}},
       {Kind::TelemetryUp},
       true,
       4,
       0,
       "supply=7.40V"},
      {"a wrong CRC is skipped, the next frame taken",
       {{0, corrupt}, {100, bytes_of(kArmed)}},
       {Kind::TelemetryUp},
       true,
       16,
       1,
       "telemetry 0 ms old"},
      {"a silent port is no telemetry after 1 s",
       {{999, {}}, {1000, {}}, {5000, {}}},
       {Kind::TelemetryLost},
       false,
       0,
       0,
       "no telemetry (the port sent nothing)"},
      {"a port that only sends text is no telemetry",
       {{0, text(kBoot)}, {500, text("hello\r\n")}, {1000, text("hello\r\n")}},
       {Kind::TelemetryLost},
       false,
       kBoot.size() + 14,
       0,
       "none a valid telemetry frame"},
      {"telemetry that stops is lost after 1 s, and comes back",
       {{0, bytes_of(kArmed)}, {999, {}}, {1000, {}}, {1500, {}}, {3000, bytes_of(kArmed)}},
       {Kind::TelemetryUp, Kind::TelemetryLost, Kind::TelemetryUp},
       true,
       0,
       0,
       "armed=1"},
      {"text after telemetry does not keep it alive",
       {{0, bytes_of(kArmed)}, {600, text("log line\n")}, {1000, text("log line\n")}},
       {Kind::TelemetryUp, Kind::TelemetryLost},
       false,
       18,
       0,
       "last known (stale): armed=1"},
      {"failsafe trip and recovery",
       {{0, bytes_of(kArmed)}, {100, bytes_of(kTripped)}, {200, bytes_of(kRecovered)}},
       {Kind::TelemetryUp, Kind::FailsafeTrip, Kind::FailsafeRecovered},
       true,
       0,
       0,
       "failsafe=0 latch=1 refused=0 trips=1"},
      {"a trip and recovery between two frames is seen in the count",
       {{0, bytes_of(kArmed)}, {100, bytes_of(kRecovered)}},
       {Kind::TelemetryUp, Kind::FailsafeTrip, Kind::FailsafeRecovered},
       true,
       0,
       0,
       "trips=1"},
      {"a trip during a loss is said when telemetry is back",
       {{0, bytes_of(kArmed)}, {1000, {}}, {2000, bytes_of(kTripped)}},
       {Kind::TelemetryUp, Kind::TelemetryLost, Kind::TelemetryUp, Kind::FailsafeTrip},
       true,
       0,
       0,
       "failsafe=1"},
      {"a restart is no trip, whatever its counts",
       {{0, bytes_of(machine(vq::kMachineArmed, 5, 300))}, {100, bytes_of(rebooted)}},
       {Kind::TelemetryUp, Kind::Restarted},
       true,
       0,
       0,
       "trips=0"},
  };
  for (const Case& c : cases) {
    const vq::MonoTime start{};
    // A fresh monitor for each case, so counts and the last known frame do not leak into the next
    // one.
    vq::MachineMonitor monitor(start);
    std::vector<Kind> kinds;
    std::vector<std::string> lines;
    // Declared outside the step loop because the view below is taken at the time of the last step;
    // that is why the summary can say the telemetry is 0 ms old.
    vq::MonoTime now = start;
    for (const Step& step : c.steps) {
      now = start + std::chrono::milliseconds(step.at_ms);
      std::vector<MachineEvent> events =
          step.bytes.empty() ? monitor.tick(now) : monitor.feed(step.bytes, now);
      for (const MachineEvent& event : events) {
        kinds.push_back(event.kind);
        lines.push_back(vq::machine_event_line(event));
      }
    }
    std::string said;
    for (const std::string& line : lines) said += line + "\n";
    // Compares the whole list, so an extra, missing or reordered event fails too; the joined lines
    // show what was said instead.
    EXPECT_EQ(kinds, c.events) << c.name << "\n" << said;
    const vq::MachineView view = monitor.view(now);
    EXPECT_EQ(view.live, c.live_at_end) << c.name;
    EXPECT_EQ(view.skipped_bytes, c.skipped) << c.name;
    EXPECT_EQ(view.crc_failures, c.crc_failures) << c.name;
    const std::string summary = vq::machine_summary_line(view);
    EXPECT_NE(summary.find(c.summary), std::string::npos) << c.name << ": " << summary;
    for (const std::string& line : lines) {
      // rfind with position 0 can match only at the start, which makes this a test for the prefix.
      EXPECT_EQ(line.rfind("machine: ", 0), 0u) << c.name << ": " << line;
    }
  }
}

TEST(MachineMonitor, EventLinesNameWhatHappened) {
  const vq::MonoTime start{};
  vq::MachineMonitor monitor(start);
  auto said = [](const std::vector<MachineEvent>& events) {
    std::string out;
    for (const MachineEvent& event : events) out += vq::machine_event_line(event) + "\n";
    return out;
  };
  // kTripped is const, so a copy gets the 260 ms that the trip line has to quote.
  TelemetryFrame tripped = kTripped;
  tripped.ms_since_frame = 260;
  EXPECT_EQ(said(monitor.observe(kArmed, start)),
            "machine: telemetry received: armed=1 failsafe=0 latch=0 refused=0 trips=0 "
            "supply=7.40V rejected=0\n");
  EXPECT_EQ(said(monitor.observe(tripped, start + 100ms)),
            "machine: failsafe TRIPPED (1 trip): no valid frame for 260 ms, outputs safe; "
            "armed=0 failsafe=1 latch=1 refused=0 trips=1 supply=7.40V rejected=0\n");
  EXPECT_EQ(said(monitor.observe(kRecovered, start + 200ms)),
            "machine: failsafe recovered: valid frames again, outputs held safe until a "
            "disarmed frame (latch); armed=0 failsafe=0 latch=1 refused=0 trips=1 "
            "supply=7.40V rejected=0\n");
  // The last frame came at 200 ms, so 1200 ms is exactly 1.0 s later. The frames went in through
  // observe() and not as bytes, hence 0 bytes skipped and 0 CRC failures.
  EXPECT_EQ(said(monitor.tick(start + 1200ms)),
            "machine: telemetry LOST: none for 1.0 s; last known (stale): armed=0 failsafe=0 "
            "latch=1 refused=0 trips=1 supply=7.40V rejected=0 (0 bytes skipped, 0 CRC "
            "failures)\n");
  EXPECT_EQ(said(monitor.tick(start + 5000ms)), "");
}

// A serial link that holds what the machine sent, and may fail its reads.
class QueuedLink : public vq::SerialLink {
 public:
  vq::Status write_all(const std::uint8_t*, std::size_t) override { return vq::ok(); }
  // Hands out at most into.size() bytes from the front and removes them, so what is left in queued
  // shows how much a pass read. An empty queue is a successful read of 0 bytes; a failing link
  // returns its error before it touches the queue.
  vq::Result<std::size_t> read_available(std::span<std::uint8_t> into) override {
    ++reads;
    if (failing) return vq::fail("port hung up");
    const std::size_t n = std::min(into.size(), queued.size());
    std::copy_n(queued.begin(), n, into.begin());
    queued.erase(queued.begin(), queued.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  const std::string& name() const override { return name_; }
  Bytes queued;
  bool failing = false;
  int reads = 0;

 private:
  std::string name_ = "/dev/ttyFAKE";
};

TEST(TelemetryPortReader, DropsWhatANewLinkHeldAndBoundsEachPass) {
  const vq::MonoTime start{};
  vq::TelemetryPortReader reader(start);
  QueuedLink link;
  // Seconds of old telemetry that waited in the port: never the state now.
  for (int i = 0; i < 100; ++i) {
    const Bytes old = bytes_of(kTripped);
    link.queued.insert(link.queued.end(), old.begin(), old.end());
  }
  // The first poll of a link must drain it completely and take none of it as telemetry.
  reader.poll(&link, start);
  EXPECT_FALSE(reader.view(start).telemetry.has_value());
  EXPECT_TRUE(link.queued.empty());

  // A flood: each pass takes at most its share, and the newest frame wins.
  const std::size_t flood = 3 * vq::kTelemetryBytesPerPass / vq::kTelemetryFrameSize;
  TelemetryFrame newest = kArmed;
  for (std::size_t i = 0; i < flood; ++i) {
    newest.seq = static_cast<std::uint16_t>(i);
    const Bytes frame = bytes_of(newest);
    link.queued.insert(link.queued.end(), frame.begin(), frame.end());
  }
  reader.poll(&link, start + 10ms);
  EXPECT_EQ(link.queued.size(), 2 * vq::kTelemetryBytesPerPass);
  reader.poll(&link, start + 20ms);
  reader.poll(&link, start + 30ms);
  const vq::MachineView view = reader.view(start + 30ms);
  ASSERT_TRUE(view.telemetry.has_value());
  EXPECT_EQ(*view.telemetry, newest);
  // Equals the flood alone: the 100 dropped frames are not counted, and no frame is lost where one
  // pass ends and the next begins.
  EXPECT_EQ(view.frames, flood);

  // A failing port: the time still runs, and the loss is said.
  link.failing = true;
  // The last frame was read at 30 ms, so it is 470 ms old here and exactly 1000 ms old at 1030 ms,
  // where the loss is due.
  reader.poll(&link, start + 500ms);
  EXPECT_TRUE(reader.view(start + 500ms).live);
  reader.poll(&link, start + 1030ms);
  EXPECT_FALSE(reader.view(start + 1030ms).live);
  EXPECT_NE(reader.summary_line(start + 1030ms).find("no telemetry for 1.0 s"), std::string::npos)
      << reader.summary_line(start + 1030ms);
}

// The receiver's serial recovery replaces its link; the passes follow the
// link it holds now, and what the new port held before is not taken as news.
TEST(ReceiverTelemetry, FollowsTheLinkTheRecoveryPutInPlace) {
  boost::asio::io_context io;
  auto first = std::make_unique<QueuedLink>();
  // Taken before the move, to reach the fake once the unique_ptr owns it. It dangles as soon as
  // link gets its second value below.
  QueuedLink* first_link = first.get();
  std::unique_ptr<vq::SerialLink> link = std::move(first);
  // Gets the unique_ptr variable itself, not the link in it, so a later assignment to link is
  // seen. The variable is declared first and so outlives this object.
  vq::ReceiverTelemetry telemetry(io, link);
  telemetry.start();
  const Bytes armed = bytes_of(kArmed);
  // Filled only after start(), because bytes a link already holds when it is first polled are
  // dropped.
  first_link->queued = armed;
  io.run_for(100ms);
  ASSERT_TRUE(telemetry.view().telemetry.has_value());
  EXPECT_EQ(*telemetry.view().telemetry, kArmed);

  auto second = std::make_unique<QueuedLink>();
  QueuedLink* second_link = second.get();
  // Queued before the link is put in place, so it counts as old: the bytes must be drained while
  // the view still shows kArmed.
  second_link->queued = bytes_of(kTripped);
  link = std::move(second);
  io.run_for(100ms);
  EXPECT_TRUE(second_link->queued.empty());
  EXPECT_EQ(*telemetry.view().telemetry, kArmed);
  // The same link now delivers something new, and this frame must be taken.
  second_link->queued = bytes_of(kRecovered);
  io.run_for(100ms);
  EXPECT_EQ(*telemetry.view().telemetry, kRecovered);
  EXPECT_NE(telemetry.summary_line().find("latch=1"), std::string::npos)
      << telemetry.summary_line();
}

}  // namespace
