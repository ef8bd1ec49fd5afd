// The session's telemetry and the recording: what the published machine
// reports leave in the recording (--record), and what a replay's telemetry
// lines make of the published state and the console (--replay), against a
// fake clock.
#include "app/modes/session_telemetry.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "bridge/bridge_state.h"
#include "protocol/telemetry_frame.h"

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// States with machine reports go through SessionTelemetryPublisher, and the tests check what it
// writes to a recording, what it puts into the state from a replay and what it prints.
// KeepingPublisher stands behind it and keeps the states passed on, LineSink keeps the recorded
// lines and CapturingConsole the printed ones. Everything runs on one FakeClock that moves only
// when a test or FakeSleeper sets it, so due times and ages come out exact. In the replay tests
// start() must run before publish_at(), because it builds the source and the publisher.
class FakeClock : public vq::Clock {
 public:
  vq::MonoTime now() override { return now_; }
  vq::MonoTime start = vq::MonoTime{} + std::chrono::hours(1);
  vq::MonoTime now_ = start;
};

// Sleeping moves the shared clock to the deadline and returns at once. A deadline already past
// leaves the clock alone, so time never runs backwards here.
class FakeSleeper : public vq::Sleeper {
 public:
  explicit FakeSleeper(FakeClock& clock) : clock_(clock) {}
  void sleep_until(vq::MonoTime deadline) override {
    if (deadline > clock_.now_) clock_.now_ = deadline;
  }

 private:
  FakeClock& clock_;
};

// The sink is moved into the writer and out of the test's reach, so the lines go to a vector the
// test owns. That vector must outlive the writer and the tap that holds it.
class LineSink : public vq::RecordingSink {
 public:
  explicit LineSink(std::vector<std::string>& lines) : lines_(lines) {}
  vq::Status write_line(std::string_view line) override {
    lines_.emplace_back(line);
    return vq::ok();
  }

 private:
  std::vector<std::string>& lines_;
};

// A controller that never sends anything.
class QuietSource : public vq::ReportSource {
 public:
  // Zero is a successful read without a report, not an error. The tap needs some source, but these
  // tests use it only for telemetry.
  vq::Result<std::size_t> read(std::uint8_t*, int) override { return std::size_t{0}; }
};

class KeepingPublisher : public vq::StatePublisher {
 public:
  bool publish(const vq::BridgeState& state) override {
    states.push_back(state);
    return true;
  }
  std::vector<vq::BridgeState> states;
};

// seq is 7 in each frame built here, so it cannot tell two frames apart; the tests do that by
// state, trips, arrival time and frame count.
vq::TelemetryFrame frame_with(std::uint8_t state, std::uint8_t trips = 0) {
  vq::TelemetryFrame frame;
  frame.state = state;
  frame.failsafe_trips = trips;
  frame.seq = 7;
  frame.supply_mv = 7400;
  return frame;
}

// Two lower-case digits for each byte with no separator, as the payload stands in a "t" line; 0x07
// gives "07".
std::string hex_of(const vq::EncodedTelemetry& bytes) {
  std::string text;
  for (std::uint8_t byte : bytes) text += fmt::format("{:02x}", byte);
  return text;
}

// The arrival time and the frame count are set separately, because the recording test moves one
// without the other to probe what counts as new telemetry.
vq::MachineReport offered(const vq::TelemetryFrame& frame, vq::MonoTime at,
                          std::uint64_t frames = 1) {
  vq::MachineReport report;
  report.feed = vq::MachineFeed::Offered;
  report.view.telemetry = frame;
  report.view.frames = frames;
  report.telemetry_at = at;
  return report;
}

TEST(SessionTelemetryRecording, RecordsEachNewTelemetryAndEachFeedChangeOnce) {
  FakeClock clock;
  std::vector<std::string> lines;
  auto writer = vq::RecordingWriter::start(std::make_unique<LineSink>(lines));
  ASSERT_TRUE(writer);
  vq::RecordingTap tap(std::make_unique<QuietSource>(), std::move(*writer), clock);
  KeepingPublisher inner;
  // Before the input is open it only passes states on (the dashboard
  // publishes while it waits for the controller).
  vq::SessionTelemetryPublisher publisher(inner);
  // This state carries telemetry that would be worth a line, but no recorder is in use yet. The
  // expected lines begin with the feed going off, so they also prove that nothing was kept from
  // here.
  vq::BridgeState waiting = vq::new_bridge_state("ws://127.0.0.1:1/", clock.now_);
  waiting.machine = offered(frame_with(vq::kMachineArmed), clock.start - milliseconds(5));
  ASSERT_TRUE(publisher.publish(waiting));
  EXPECT_EQ(inner.states.size(), 1u);
  // Recording starts with this call. The publisher gets plain pointers, so the tap and the clock
  // stay the test's own and must live as long as states are published.
  publisher.use({.recorder = &tap, .clock = &clock});

  const vq::TelemetryFrame armed = frame_with(vq::kMachineArmed);
  const vq::TelemetryFrame tripped = frame_with(vq::kMachineFailsafe, 1);
  vq::MachineReport none;
  none.feed = vq::MachineFeed::NotOfferedByReceiver;
  // A default report, as between connections, when it is not yet known whether there is a feed. It
  // must write neither "f on" nor "f off".
  vq::MachineReport unknown;
  struct Step {
    milliseconds at;
    std::optional<vq::MachineReport> machine;
  };
  const vq::MonoTime t0 = clock.start;
  // Recorded times are microseconds from the first line, written at 20 ms. The feed comes on at 90
  // ms, which gives 70000. Telemetry is stamped with its arrival: 185 ms gives 165000, 185.3 ms
  // gives 165300 and 290 ms gives 270000. The first frame arrived at 80 ms, which would be 60000,
  // but the "f on" line already stands at 70000, so it takes that time and the times never fall.
  const std::vector<Step> steps = {
      {milliseconds(0), std::nullopt},                               // no machine: nothing
      {milliseconds(10), unknown},                                   // between connections: nothing
      {milliseconds(20), none},                                      // "f off"
      {milliseconds(30), none},                                      // no change
      {milliseconds(40), unknown},                                   // reconnecting: nothing
      {milliseconds(90), offered(armed, t0 + milliseconds(80), 1)},  // "f on", "t"
      // The same telemetry looked at again, its arrival a little off: nothing.
      {milliseconds(140), offered(armed, t0 + microseconds(80'400), 1)},
      {milliseconds(190), offered(tripped, t0 + milliseconds(185), 2)},  // "t"
      // Another frame within the same millisecond: counted, so "t".
      {milliseconds(200), offered(tripped, t0 + microseconds(185'300), 3)},
      // A new connection counts from 1 again: arrived later, so "t".
      {milliseconds(300), offered(armed, t0 + milliseconds(290), 1)},
  };

  // Neither the count nor the arrival decides alone. Count 1 at 80 ms and again at 80.4 ms is one
  // telemetry; count 2 at 185 ms and count 3 at 185.3 ms are two; count 1 at 290 ms is new
  // although the count fell from 3.
  for (const Step& step : steps) {
    clock.now_ = clock.start + step.at;
    vq::BridgeState state = vq::new_bridge_state("ws://127.0.0.1:1/", clock.now_);
    state.machine = step.machine;
    ASSERT_TRUE(publisher.publish(state));
    // The state goes on as it was.
    ASSERT_EQ(inner.states.back().machine.has_value(), step.machine.has_value());
  }
  // Times from the first line (the feed's, at 20 ms).
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "velquarin-recording 2\n", "0 f off\n", "70000 f on\n",
                       "70000 t " + hex_of(vq::encode_telemetry_frame(armed)) + "\n",
                       "165000 t " + hex_of(vq::encode_telemetry_frame(tripped)) + "\n",
                       "165300 t " + hex_of(vq::encode_telemetry_frame(tripped)) + "\n",
                       "270000 t " + hex_of(vq::encode_telemetry_frame(armed)) + "\n"}));
}

// Runs a recording through a real RecordingReportSource and lets the publisher draw its telemetry
// from it. The source and the publisher are optionals because they can be built only once a test
// has its recording. They refer to the clock, the sleeper and inner_, so they are declared after
// those and destroyed before them.
class SessionTelemetryReplay : public ::testing::Test {
 protected:
  void start(vq::Recording recording, vq::ReplayOptions options = {},
             vq::RecordingTap* recorder = nullptr) {
    source_.emplace(std::move(recording), options, clock_, sleeper_);
    // The first read fixes the replay's time zero at clock_.start. Without it a line at 100 ms
    // would have no moment at which it falls due.
    std::array<std::uint8_t, vq::kReportBufferSize> buffer{};
    ASSERT_TRUE(source_->read(buffer.data(), 0));  // starts the replay's clock
    publisher_.emplace(
        inner_,
        vq::SessionTelemetrySettings{
            .recorder = recorder, .replay = &*source_, .console_lines = true, .clock = &clock_});
  }
  // Publishes a state at `at` after the start; the state the inner publisher got.
  const vq::BridgeState& publish_at(milliseconds at,
                                    std::optional<vq::MachineReport> own = std::nullopt) {
    // Sets the time from the start and does not add to the last one, so the calls of a test must
    // go forward in time.
    clock_.now_ = clock_.start + at;
    vq::BridgeState state = vq::new_bridge_state("/dev/pts/1", clock_.now_);
    // Without an own report the state has no machine at all, and whatever the inner publisher gets
    // there came from the replay.
    state.machine = std::move(own);
    EXPECT_TRUE(publisher_->publish(state));
    // This points into a vector that the next publish may reallocate, so finish with the reference
    // before calling publish_at again.
    return inner_.states.back();
  }

  // Builds a telemetry line in its encoded form, as a recording holds it. Feed lines carry no
  // frame, and the tests write them out with empty bytes.
  static vq::RecordedTelemetry line(std::int64_t at_ms, const vq::TelemetryFrame& frame) {
    return {milliseconds(at_ms), vq::RecordedTelemetryKind::Frame,
            vq::encode_telemetry_frame(frame)};
  }

  FakeClock clock_;
  FakeSleeper sleeper_{clock_};
  std::optional<vq::RecordingReportSource> source_;
  KeepingPublisher inner_;
  std::optional<vq::SessionTelemetryPublisher> publisher_;
  vq::CapturingConsole console_;
  vq::ScopedThreadConsole scoped_{&console_};
};

TEST_F(SessionTelemetryReplay, ShowsTheRecordedMachineAsLiveWithItsEventLines) {
  const vq::TelemetryFrame armed = frame_with(vq::kMachineArmed);
  const vq::TelemetryFrame tripped = frame_with(vq::kMachineFailsafe, 1);
  vq::Recording recording;
  // The reports span 3 s, so the last publish, at 1.3 s, still falls inside the recording and the
  // silence is the telemetry's alone.
  recording.reports = {{microseconds(0), {5, 0x80}}, {microseconds(3'000'000), {5, 0x81}}};
  recording.telemetry = {line(100, armed), line(200, tripped)};
  start(recording);

  EXPECT_FALSE(publish_at(milliseconds(50)).machine) << "nothing replayed yet";
  const vq::BridgeState& first = publish_at(milliseconds(120));
  ASSERT_TRUE(first.machine);
  EXPECT_EQ(first.machine->feed, vq::MachineFeed::Offered);
  EXPECT_EQ(first.machine->view.telemetry, armed);
  // The time the line fell due, so the age runs from there as live.
  EXPECT_EQ(first.machine->telemetry_at, clock_.start + milliseconds(100));
  EXPECT_TRUE(vq::machine_telemetry_live(*first.machine, clock_.now_));

  const vq::BridgeState& second = publish_at(milliseconds(260));
  EXPECT_EQ(second.machine->view.telemetry, tripped);
  // The line's own due time again, not the 260 ms at which this publish picked it up.
  EXPECT_EQ(second.machine->telemetry_at, clock_.start + milliseconds(200));

  // No line for a second: stale, as a lost feed is.
  const vq::BridgeState& stale = publish_at(milliseconds(1'300));
  // The last line fell due at 200 ms, so at 1300 ms the telemetry is 1100 ms old, the 1.1 s that
  // the LOST line prints.
  EXPECT_FALSE(vq::machine_telemetry_live(*stale.machine, clock_.now_));
  EXPECT_FALSE(stale.machine->view.live);
  EXPECT_EQ(stale.machine->view.telemetry, tripped) << "kept, shown as stale";

  const std::string out = console_.out();
  const auto received = out.find("machine: telemetry received: ");
  const auto trip = out.find("machine: failsafe TRIPPED (1 trip)");
  const auto lost = out.find("machine: telemetry LOST: none for 1.1 s");
  ASSERT_NE(received, std::string::npos) << out;
  ASSERT_NE(trip, std::string::npos) << out;
  ASSERT_NE(lost, std::string::npos) << out;
  // Each line comes from a different publish: received at 120 ms, the trip at 260 ms and the loss
  // at 1300 ms.
  EXPECT_LT(received, trip);
  EXPECT_LT(trip, lost);
}

TEST_F(SessionTelemetryReplay, TheRunsOwnTelemetryWins) {
  const vq::TelemetryFrame recorded = frame_with(vq::kMachineFailsafe, 4);
  const vq::TelemetryFrame live = frame_with(vq::kMachineArmed);
  vq::Recording recording;
  recording.reports = {{microseconds(0), {5, 0x80}}};
  recording.telemetry = {line(10, recorded)};
  start(recording);

  const vq::MachineReport own = offered(live, clock_.start + milliseconds(15));
  // The recorded line fell due at 10 ms, so by now both sources have telemetry to show and the
  // choice between them is a real one.
  const vq::BridgeState& shown = publish_at(milliseconds(20), own);
  ASSERT_TRUE(shown.machine);
  EXPECT_EQ(shown.machine->view.telemetry, live);
  EXPECT_EQ(shown.machine->telemetry_at, own.telemetry_at);
  EXPECT_EQ(console_.out(), "") << "the live link prints its own lines";

  // A run whose own feed says nothing (a bridge without --telemetry) shows
  // the recording.
  vq::MachineReport unread;
  // No new line falls due between 20 and 30 ms. The recorded frame that was passed over before
  // must therefore still be at hand.
  unread.feed = vq::MachineFeed::NotRead;
  EXPECT_EQ(publish_at(milliseconds(30), unread).machine->view.telemetry, recorded);
}

TEST_F(SessionTelemetryReplay, AFeedOffLineSaysOnceThatTheSessionHadNoTelemetry) {
  vq::Recording recording;
  recording.reports = {{microseconds(0), {5, 0x80}}};
  // The second line repeats the first, and a publish follows each, so the console text would
  // appear twice if it were printed per line and not per change.
  recording.telemetry = {{milliseconds(0), vq::RecordedTelemetryKind::FeedOff, {}},
                         {milliseconds(500), vq::RecordedTelemetryKind::FeedOff, {}}};
  start(recording);
  EXPECT_EQ(publish_at(milliseconds(10)).machine->feed, vq::MachineFeed::NotOfferedByReceiver);
  EXPECT_EQ(publish_at(milliseconds(600)).machine->feed, vq::MachineFeed::NotOfferedByReceiver);
  EXPECT_EQ(console_.out(),
            "machine: no telemetry in the recorded session (its receiver sent none)\n");
}

TEST_F(SessionTelemetryReplay, EachPassOfALoopedReplayStartsAfreshNotAsARestart) {
  // The uptime falls from 41 back to 40 when the second pass begins. From one machine that would
  // look like a reboot, but here it must not be reported as one.
  vq::TelemetryFrame early = frame_with(vq::kMachineArmed);
  early.uptime_s = 40;
  vq::TelemetryFrame late = early;
  late.uptime_s = 41;
  vq::Recording recording;
  recording.reports = {{microseconds(0), {5, 0x80}}, {microseconds(500'000), {5, 0x81}}};
  recording.telemetry = {line(100, early), line(400, late)};
  // The second pass starts at 520 ms, so its lines come at 520 + 100 = 620 and 520 + 400 = 920 ms.
  // Publishing in steps of 50 ms picks them up at 650 and 950 ms.
  start(recording, {.loop = true});
  // A pass is 520 ms: the lines of the second pass fall due at 620 and 920.
  for (int at = 50; at <= 1'000; at += 50) publish_at(milliseconds(at));
  const std::string out = console_.out();
  const auto first = out.find("machine: telemetry received: ");
  ASSERT_NE(first, std::string::npos) << out;
  // A second "received" line shows that the new pass counts as a new feed, with nothing carried
  // over to compare it with.
  EXPECT_NE(out.find("machine: telemetry received: ", first + 1), std::string::npos) << out;
  EXPECT_EQ(out.find("restarted"), std::string::npos) << out;
  // Arrival times go on along the clock from pass to pass: the line at 400 ms in the recording is
  // stamped 920 ms here.
  EXPECT_EQ(inner_.states.back().machine->telemetry_at, clock_.start + milliseconds(920));
}

TEST_F(SessionTelemetryReplay, ARecordedReplayKeepsEveryLineItShowedAtItsTime) {
  std::vector<std::string> lines;
  auto writer = vq::RecordingWriter::start(std::make_unique<LineSink>(lines));
  ASSERT_TRUE(writer);
  // The tap shares the fixture's clock, so the times it writes and the replay's due times count on
  // the same scale.
  vq::RecordingTap tap(std::make_unique<QuietSource>(), std::move(*writer), clock_);
  const vq::TelemetryFrame armed = frame_with(vq::kMachineArmed);
  const vq::TelemetryFrame tripped = frame_with(vq::kMachineFailsafe, 1);
  vq::Recording recording;
  recording.reports = {{microseconds(0), {5, 0x80}}, {microseconds(900'000), {5, 0x81}}};
  // The feed line at 0 ms becomes the first line of the new recording. The frames then keep their
  // own times, 100000 and 120000, although both are first handled at 200 ms.
  recording.telemetry = {{milliseconds(0), vq::RecordedTelemetryKind::FeedOn, {}},
                         line(100, armed),
                         line(120, tripped)};
  start(recording, {}, &tap);
  // Both frames fall due before this one publish: each is recorded.
  EXPECT_EQ(publish_at(milliseconds(200)).machine->view.telemetry, tripped);
  // Nothing new falls due by 250 ms, so this publish must add no line.
  publish_at(milliseconds(250));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "velquarin-recording 2\n", "0 f on\n",
                       "100000 t " + hex_of(vq::encode_telemetry_frame(armed)) + "\n",
                       "120000 t " + hex_of(vq::encode_telemetry_frame(tripped)) + "\n"}));
}

TEST_F(SessionTelemetryReplay, AReplayWithoutTelemetryLeavesTheStateAlone) {
  vq::Recording recording;
  // The recordings written in the tests above start with version 2; this one says 1 and has no
  // telemetry lines.
  recording.version = 1;
  recording.reports = {{microseconds(0), {5, 0x80}}, {microseconds(2'000'000), {5, 0x81}}};
  start(recording);
  // The machine must stay absent. A report saying that the feed is off would claim something the
  // recording does not say, and would differ from the FeedOff case only in name.
  EXPECT_FALSE(publish_at(milliseconds(10)).machine);
  EXPECT_FALSE(publish_at(milliseconds(1'500)).machine);
  EXPECT_EQ(console_.out(), "");
}

}  // namespace
