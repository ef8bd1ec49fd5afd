// The bridge loop against a scripted controller, a fake clock, a recording
// sink and a recording publisher: every timing is exact, nothing sleeps.
#include "bridge/bridge_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/settings.h"
#include "bridge/calibration_capture.h"
#include "controller/report.h"
#include "protocol/mapping.h"
#include "support/process.h"

namespace {

using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

// Tests without a report limit end on this error, and several compare the text to tell the
// script's end from a real failure.
constexpr char kScriptEnd[] = "script ended";

// Time stands still unless a source, a sink hook or the test calls advance(), which is why the
// tests can compare exact milliseconds.
class FakeClock : public vq::Clock {
 public:
  vq::MonoTime now() override { return start_ + elapsed_; }
  void advance(std::chrono::nanoseconds step) { elapsed_ += step; }
  // Cuts to whole milliseconds: 50.03 ms gives 50.
  std::int64_t elapsed_ms() const {
    return std::chrono::duration_cast<milliseconds>(elapsed_).count();
  }
  vq::MonoTime start() const { return start_; }

 private:
  // An hour past the zero time point, so a default MonoTime does not coincide with the start of a
  // test.
  vq::MonoTime start_ = vq::MonoTime{} + std::chrono::hours(1);
  std::chrono::nanoseconds elapsed_{0};
};

// Reports that arrive at given times (ms since the clock's start). A read
// returns the next report if it arrives within the timeout, moving the clock
// to its arrival; otherwise the clock moves by the whole timeout and the read
// is empty (an empty read stops at end_ms). A read that starts at end_ms fails
// with kScriptEnd.
class ScriptedSource : public vq::ReportSource {
 public:
  struct Arrival {
    std::int64_t at_ms;
    Bytes report;
    std::optional<std::string> error;  // the read fails instead
  };

  ScriptedSource(FakeClock& clock, std::int64_t end_ms) : clock_(clock), end_ms_(end_ms) {}

  // Arrivals must be added in ascending time, because read() looks at the front of the queue
  // alone.
  void at(std::int64_t ms, Bytes report) { arrivals_.push_back({ms, std::move(report), {}}); }
  void error_at(std::int64_t ms, std::string text) {
    arrivals_.push_back({ms, {}, std::move(text)});
  }
  // The same report every period_ms from first_ms up to end_ms.
  void every(std::int64_t first_ms, std::int64_t period_ms, const Bytes& report) {
    // end_ms itself is left out, since a read that starts there fails before it looks at the
    // queue.
    for (std::int64_t t = first_ms; t < end_ms_; t += period_ms) at(t, report);
  }

  vq::Result<std::size_t> read(std::uint8_t* buffer, int timeout_ms) override {
    // Recorded before anything else, so the read that ends the script is counted too.
    timeouts.push_back(timeout_ms);
    const std::int64_t now = clock_.elapsed_ms();
    if (now >= end_ms_) return vq::fail(kScriptEnd);
    // A report whose time has passed is returned at once, even with a timeout of 0, and the clock
    // stays put. This is how the tests model reports queued while the loop was busy. For example,
    // at 251 ms the arrivals for 100, 150 and 200 come out in three reads that take no time.
    if (!arrivals_.empty() && arrivals_.front().at_ms <= now + timeout_ms) {
      Arrival next = std::move(arrivals_.front());
      arrivals_.pop_front();
      if (next.at_ms > now) clock_.advance(milliseconds(next.at_ms - now));
      if (next.error) return vq::fail(*next.error);
      std::copy(next.report.begin(), next.report.end(), buffer);
      return next.report.size();
    }
    // Stopping at end_ms lets the next read fail exactly there: with end_ms 990, a 50 ms read
    // begun at 950 takes 40 ms.
    clock_.advance(milliseconds(std::min<std::int64_t>(timeout_ms, end_ms_ - now)));
    return std::size_t{0};
  }

  std::vector<int> timeouts;

 private:
  FakeClock& clock_;
  std::int64_t end_ms_;
  std::deque<Arrival> arrivals_;
};

class CapturingSink : public vq::OutputSink {
 public:
  explicit CapturingSink(FakeClock& clock) : clock_(clock) {}

  // The order matters: the attempt is counted, then the hook runs, then the failure is decided,
  // and the frame is stored last. A failed attempt therefore shows in attempts but not in frames,
  // and a clock the hook moved forward shows in times_ms.
  vq::Status send_frame(const vq::EncodedFrame& frame) override {
    attempts += 1;
    if (on_attempt) on_attempt(attempts);
    if (fail_at_attempt == attempts) return vq::fail("port went away");
    frames.push_back(frame);
    times_ms.push_back(clock_.elapsed_ms());
    return {};
  }

  std::vector<vq::EncodedFrame> frames;
  std::vector<std::int64_t> times_ms;
  int attempts = 0;
  int fail_at_attempt = 0;              // 1-based; 0: never
  std::function<void(int)> on_attempt;  // before the attempt, 1-based

 private:
  FakeClock& clock_;
};

class RecordingPublisher : public vq::StatePublisher {
 public:
  // The state is recorded even when the answer is false. With gone_after 2 the first publish
  // returns true (1 < 2), the second returns false, and both are in states.
  bool publish(const vq::BridgeState& state) override {
    published += 1;
    if (keep) states.push_back(state);
    return gone_after == 0 || published < gone_after;
  }
  std::vector<vq::BridgeEvent> events() const {
    std::vector<vq::BridgeEvent> result;
    for (const auto& state : states) result.push_back(state.last_event);
    return result;
  }
  std::vector<vq::BridgeState> states;
  std::size_t published = 0;
  // False for very long runs, where a stored copy of each state would only cost memory; published
  // counts on regardless.
  bool keep = true;
  std::size_t gone_after = 0;  // publish number (1-based) that finds nobody; 0: never
};

class QueueCommands : public vq::CommandSource {
 public:
  // The hook runs before the queue is looked at, so a command it pushes is returned by the same
  // call. It runs on each call, also the one that finds the queue empty, so hooks that must queue
  // something once need a flag of their own.
  std::optional<vq::DashboardCommand> try_receive() override {
    if (on_drain) on_drain();
    if (queue.empty()) return std::nullopt;
    vq::DashboardCommand command = queue.front();
    queue.pop_front();
    return command;
  }
  std::deque<vq::DashboardCommand> queue;
  std::function<void()> on_drain;
};

// The aileron is byte 1, the throttle byte 3 and the switches byte 7; the remaining data bytes
// stay centred at 0x80. The diffs the tests expect use these indexes.
Bytes report(std::uint8_t aileron, std::uint8_t throttle = 0x80, std::uint8_t switches = 0x00) {
  return {0x05, aileron, 0x80, throttle, 0x80, 0x80, 0x80, switches};
}

// The counter is stored low byte first: the bytes 00 01 mean 256.
std::uint16_t seq_of(const vq::EncodedFrame& frame) {
  return static_cast<std::uint16_t>(frame[vq::kFrameOffsetSeq] |
                                    (frame[vq::kFrameOffsetSeq + 1] << 8));
}

// Holds one set of settings, state and publisher for a test. The calibration path points into a
// fresh temporary directory, so no profile exists unless the test saves one.
class BridgeLoopTest : public ::testing::Test {
 protected:
  BridgeLoopTest() { options_.calibration_path = dir_.file("calibration.txt"); }

  // config_ is turned into loop settings at each call, so a test must change it before run().
  // state_ and publisher_ are not reset: a second run() goes on with what the first one left.
  vq::Status run(vq::ReportSource& source, vq::OutputSink& sink) {
    return vq::run_bridge_loop(vq::loop_settings(config_), source, sink, state_, publisher_,
                               options_);
  }

  // Builds the frame from the protocol functions directly. A comparison with it shows which
  // report, counter, inverts and calibration the loop used, not whether the encoding itself is
  // right. The bytes must be a report that decodes.
  vq::EncodedFrame expected_frame(const Bytes& bytes, std::uint32_t seq,
                                  const vq::InvertFlags& inverts, const vq::Calibration& cal = {}) {
    auto decoded = vq::decode_report(bytes.data(), bytes.size());
    EXPECT_TRUE(decoded.has_value());
    return vq::encode_frame(
        vq::build_command_frame(*decoded, seq, vq::mapping_settings(config_), inverts, cal).frame);
  }

  vqtest::TempDir dir_;
  // Must stay ahead of state_ and options_: members are initialised in the order of declaration,
  // and state_ reads the clock while it is being built.
  FakeClock clock_;
  vq::BridgeConfig config_;
  vq::BridgeState state_ = vq::new_bridge_state("/dev/ttyTEST", clock_.now());
  RecordingPublisher publisher_;
  vq::BridgeLoopOptions options_{nullptr, &clock_, ""};
};

// The report at 20 ms must stay unread. The single read begins at 0, returns at 5 ms with the
// first report, and the limit of one ends the loop before another read.
TEST_F(BridgeLoopTest, MaxReportsOneStopsRightAfterTheFirstFrame) {
  config_.max_reports = 1;
  ScriptedSource source(clock_, 10'000);
  const Bytes first = report(0x85, 0x00, 0x13);
  source.at(5, first);
  source.at(20, report(0x90));
  CapturingSink sink(clock_);

  ASSERT_TRUE(run(source, sink));

  ASSERT_EQ(sink.frames.size(), 1u);
  // The first frame carries counter 0 and the inverts from the configuration.
  EXPECT_EQ(sink.frames[0], expected_frame(first, 0, vq::invert_flags_from_config(config_)));
  EXPECT_EQ(source.timeouts.size(), 1u) << "no read after the limit was reached";
  EXPECT_EQ(publisher_.events(),
            (std::vector<vq::BridgeEvent>{vq::BridgeEvent::Waiting, vq::BridgeEvent::FrameSent,
                                          vq::BridgeEvent::Stopped}));
  EXPECT_EQ(state_.reports, 1u);
  EXPECT_EQ(state_.status, "bridge loop stopped");
  EXPECT_EQ(state_.changed_bytes, "<initial sample>");
  EXPECT_EQ(state_.report_hex, "05 85 80 00 80 80 80 13");
}

// A source that ends once it has delivered its scripted reports.
class EndingSource : public ScriptedSource {
 public:
  // The script's end is far away at 10,000 ms, so in practice it is the count of reports that ends
  // the loop.
  EndingSource(FakeClock& clock, std::size_t reports)
      : ScriptedSource(clock, 10'000), left_(reports) {}
  vq::Result<std::size_t> read(std::uint8_t* buffer, int timeout_ms) override {
    auto read = ScriptedSource::read(buffer, timeout_ms);
    // Empty and failed reads do not count, only a read that delivered bytes.
    if (read && *read > 0 && left_ > 0) --left_;
    return read;
  }
  bool at_end_of_input() const override { return left_ == 0; }

 private:
  std::size_t left_;
};

TEST_F(BridgeLoopTest, EndOfInputStopsTheLoopAsTheReportLimitDoes) {
  // 0 means no limit on reports, so the loop has to end for another reason.
  config_.max_reports = 0;
  // One fewer than the reports scripted below: the one at 60 ms must never be read.
  EndingSource source(clock_, 2);
  source.at(5, report(0x85));
  source.at(30, report(0x90));
  source.at(60, report(0xa0));
  CapturingSink sink(clock_);

  ASSERT_TRUE(run(source, sink));

  ASSERT_EQ(sink.frames.size(), 2u) << "the loop ends without waiting for keepalives";
  EXPECT_EQ(source.timeouts.size(), 2u) << "no read once the source has ended";
  EXPECT_EQ(publisher_.events().back(), vq::BridgeEvent::Stopped);
  EXPECT_EQ(state_.status, "bridge loop stopped");
}

TEST_F(BridgeLoopTest, ChangedOnlySkipsRepeatsAndDiffsAgainstThePreviousReport) {
  config_.max_reports = 0;
  // Ends before the first keepalive would be due at 51 ms, so each frame in the sink comes from a
  // report.
  ScriptedSource source(clock_, 40);
  source.at(1, report(0x80));
  source.at(2, report(0x80));
  source.at(3, report(0x90));
  CapturingSink sink(clock_);

  vq::Status result = run(source, sink);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), kScriptEnd);

  // Of the three reports the second repeats the first and is passed over. It takes no counter
  // value and is not counted in state_.reports, so the frames are numbered 0 and 1.
  ASSERT_EQ(sink.frames.size(), 2u);
  EXPECT_EQ(seq_of(sink.frames[0]), 0);
  EXPECT_EQ(seq_of(sink.frames[1]), 1);
  std::vector<std::string> changed;
  for (const auto& s : publisher_.states) {
    if (s.last_event == vq::BridgeEvent::FrameSent) changed.push_back(s.changed_bytes);
  }
  // The diff names the byte index with its old and new value: the aileron at index 1 went from 80
  // to 90.
  EXPECT_EQ(changed, (std::vector<std::string>{"<initial sample>", "[1] 80->90"}));
  EXPECT_EQ(state_.reports, 2u);
}

TEST_F(BridgeLoopTest, WithoutChangedOnlyEveryReportIsANewFrame) {
  config_.max_reports = 3;
  config_.changed_only = false;
  ScriptedSource source(clock_, 1000);
  source.at(1, report(0x80));
  source.at(2, report(0x80));
  source.at(3, report(0x80));
  CapturingSink sink(clock_);

  ASSERT_TRUE(run(source, sink));
  ASSERT_EQ(sink.frames.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(seq_of(sink.frames[i]), i);
  std::vector<std::string> changed;
  for (const auto& s : publisher_.states) {
    if (s.last_event == vq::BridgeEvent::FrameSent) changed.push_back(s.changed_bytes);
  }
  EXPECT_EQ(changed, (std::vector<std::string>{"<initial sample>", "<none>", "<none>"}));
}

// Keepalive gaps for three input patterns after one changed report at t=0:
// nothing else, the same report every 8 ms, the same report every 49 ms.
struct KeepalivePattern {
  const char* name;
  std::int64_t period_ms;  // 0: no further reports
  std::int32_t timeout_ms;
};
// GoogleTest finds this by the argument's type, so it has to stay in the same namespace as the
// struct. It makes a failing case print its name instead of raw bytes.
void PrintTo(const KeepalivePattern& pattern, std::ostream* os) {
  *os << pattern.name;
}

class KeepaliveCadenceTest : public BridgeLoopTest,
                             public ::testing::WithParamInterface<KeepalivePattern> {};

// Unchanged reports must neither become frames nor push the keepalive back. In the 49 ms pattern a
// repeat arrives at 49, and the keepalive must still go out one millisecond later, at 50.
TEST_P(KeepaliveCadenceTest, KeepalivesEveryFiftyMillisecondsRepeatingTheLastFrame) {
  const KeepalivePattern pattern = GetParam();
  config_.max_reports = 0;
  config_.timeout_ms = pattern.timeout_ms;
  // Falls between the keepalives at 950 and 1000 ms, which gives 1 frame and 19 keepalives, 20
  // sends in all.
  ScriptedSource source(clock_, 990);
  const Bytes still = report(0x70);
  source.at(0, still);
  // Starts one period in, because the report at 0 was added above.
  if (pattern.period_ms != 0) source.every(pattern.period_ms, pattern.period_ms, still);
  CapturingSink sink(clock_);

  vq::Status result = run(source, sink);
  ASSERT_FALSE(result);
  ASSERT_EQ(result.error().text(), kScriptEnd);

  // One frame at 0, then a keepalive at every multiple of 50 ms.
  ASSERT_EQ(sink.frames.size(), 20u);
  for (std::size_t i = 0; i < sink.frames.size(); ++i) {
    EXPECT_EQ(sink.times_ms[i], static_cast<std::int64_t>(50 * i)) << "send " << i;
    EXPECT_EQ(sink.frames[i], sink.frames[0]) << "a keepalive repeats the frame unchanged";
  }
  // Keepalives are counted apart from reports: 19 of them leave the report count at 1.
  EXPECT_EQ(state_.reports, 1u);
  EXPECT_EQ(state_.keepalive_sends, 19u);
  EXPECT_EQ(state_.last_event, vq::BridgeEvent::KeepaliveSent);
  EXPECT_EQ(state_.status, "keepalive sent");
  // The configured timeout is an upper limit as well: with 7 ms no read may ask for more than 7,
  // even when the next keepalive is further away.
  const int cap = std::min<int>(pattern.timeout_ms, vq::kMaxReadTimeoutMs);
  for (int timeout : source.timeouts) {
    EXPECT_GE(timeout, 0);
    EXPECT_LE(timeout, cap);
  }
}

INSTANTIATE_TEST_SUITE_P(Patterns, KeepaliveCadenceTest,
                         ::testing::Values(KeepalivePattern{"Idle", 0, 1000},
                                           KeepalivePattern{"Every8ms", 8, 1000},
                                           KeepalivePattern{"Every49ms", 49, 1000},
                                           KeepalivePattern{"IdleShortTimeout", 0, 7},
                                           KeepalivePattern{"Every49msTimeout30", 49, 30}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Reads that sleep a little beyond their timeout, as real ones do; one
// unchanged report arrives 7.97 ms after the frame.
class OvershootingSource : public vq::ReportSource {
 public:
  OvershootingSource(FakeClock& clock, Bytes report) : clock_(clock), report_(std::move(report)) {}
  // Reads one and two deliver the same report, the second 7.97 ms later. Reads three and four are
  // empty and take 60 microseconds longer than asked. The fifth ends the script.
  vq::Result<std::size_t> read(std::uint8_t* buffer, int timeout_ms) override {
    timeouts.push_back(timeout_ms);
    if (timeouts.size() > 4) return vq::fail(kScriptEnd);
    if (timeouts.size() <= 2) {
      if (timeouts.size() == 2) clock_.advance(std::chrono::microseconds(7970));
      std::copy(report_.begin(), report_.end(), buffer);
      return report_.size();
    }
    clock_.advance(milliseconds(timeout_ms) + std::chrono::microseconds(60));
    return std::size_t{0};
  }
  std::vector<int> timeouts;

 private:
  FakeClock& clock_;
  Bytes report_;
};

TEST_F(BridgeLoopTest, KeepaliveWaitDoesNotRoundMicrosecondsUpToAWholeMillisecond) {
  config_.max_reports = 0;
  OvershootingSource source(clock_, report(0x70));
  CapturingSink sink(clock_);
  ASSERT_FALSE(run(source, sink));

  // 42.03 ms were left after the unchanged report: a 42 ms read plus its
  // overshoot reaches the keepalive, a 43 ms one would be a millisecond late.
  ASSERT_GE(source.timeouts.size(), 3u);
  EXPECT_EQ(source.timeouts[2], 42);
  ASSERT_GE(sink.frames.size(), 2u);
  // The clock stands at 7.97 + 42.06 = 50.03 ms, which elapsed_ms() cuts to 50. A 43 ms read would
  // have ended at 51.03 and been recorded as 51.
  EXPECT_EQ(sink.times_ms[1], 50) << "keepalive at 50.03 ms, not 51";
}

TEST_F(BridgeLoopTest, NoKeepaliveBeforeTheFirstFrame) {
  config_.max_reports = 0;
  ScriptedSource source(clock_, 500);
  // Two bytes that do not decode to a controller report, so the loop has no frame that a keepalive
  // could repeat.
  source.every(10, 10, {0x06, 0x00});  // unknown shape only
  CapturingSink sink(clock_);

  vq::Status result = run(source, sink);
  ASSERT_FALSE(result);
  EXPECT_TRUE(sink.frames.empty());
  EXPECT_EQ(state_.keepalive_sends, 0u);
  // Before the first frame no keepalive is due, so nothing shortens the wait below its maximum.
  for (int timeout : source.timeouts) EXPECT_EQ(timeout, vq::kMaxReadTimeoutMs);
}

TEST_F(BridgeLoopTest, ReadTimeoutIsTheSmallerOfTimeoutAndFifty) {
  config_.timeout_ms = 20;
  // Nothing arrives: five empty reads of 20 ms reach 100 and the sixth fails, and each of them
  // must have asked for 20.
  ScriptedSource source(clock_, 100);
  CapturingSink sink(clock_);
  ASSERT_FALSE(run(source, sink));
  ASSERT_FALSE(source.timeouts.empty());
  for (int timeout : source.timeouts) EXPECT_EQ(timeout, 20);
}

// A sink that wants service every 5 ms between 100 and 200 ms (a link
// waiting for the answer after an outage), and fails it at fail_at_ms.
class ServicedSink : public CapturingSink {
 public:
  explicit ServicedSink(FakeClock& clock) : CapturingSink(clock), time_(clock) {}
  // An empty answer means no service is wanted. The window includes 100 ms and excludes 200.
  std::optional<milliseconds> service_within() const override {
    const std::int64_t now = time_.elapsed_ms();
    if (now < 100 || now >= 200) return std::nullopt;
    return milliseconds(5);
  }
  vq::Status service() override {
    // Noted before the failure is decided, so a failing call also appears in service_ms.
    service_ms.push_back(time_.elapsed_ms());
    if (fail_at_ms && time_.elapsed_ms() >= *fail_at_ms) return vq::fail("connection lost");
    return {};
  }
  std::vector<std::int64_t> service_ms;
  std::optional<std::int64_t> fail_at_ms;

 private:
  // The base class keeps its own clock reference private, so this class holds a second one to the
  // same clock.
  FakeClock& time_;
};

TEST_F(BridgeLoopTest, ASinkThatAsksForServiceGetsItBetweenFramesWithoutDelayingKeepalives) {
  config_.max_reports = 0;
  ScriptedSource source(clock_, 300);
  source.at(10, report(0x70));
  ServicedSink sink(clock_);
  ASSERT_FALSE(run(source, sink));

  // Served only while it asked (the read begun at 60 ms ends with the
  // keepalive at 110), at its pace, and never in place of a due keepalive.
  std::vector<std::int64_t> expected;
  // Gives 115, 120 and so on up to 195, without 160, where a keepalive is due at the same moment.
  // There is no call at 200, because by then the sink no longer asks.
  for (std::int64_t t = 115; t < 200; t += 5) {
    if (t != 160) expected.push_back(t);
  }
  EXPECT_EQ(sink.service_ms, expected);
  // The keepalives keep their 50 ms cadence throughout.
  EXPECT_EQ(sink.times_ms, (std::vector<std::int64_t>{10, 60, 110, 160, 210, 260}));
}

TEST_F(BridgeLoopTest, AFailedServiceIsAFailedSend) {
  config_.max_reports = 0;
  ScriptedSource source(clock_, 300);
  source.at(10, report(0x70));
  ServicedSink sink(clock_);
  // The calls at 115, 120 and 125 ms succeed and the one at 130 fails. The loop must end there,
  // return the text of the service error and mark the state as a failed send.
  sink.fail_at_ms = 130;
  vq::Status result = run(source, sink);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "connection lost");
  EXPECT_EQ(state_.failure, vq::ErrorKind::SendFailed);
  EXPECT_EQ(state_.last_error, "connection lost");
  EXPECT_EQ(sink.service_ms.back(), 130);
}

TEST_F(BridgeLoopTest, UnknownReportIsPublishedNotSentAndBecomesThePreviousReport) {
  config_.max_reports = 0;
  ScriptedSource source(clock_, 40);
  // The first byte differs from the 05 of a known report, and there are three bytes instead of
  // eight.
  source.at(1, {0x06, 0x80, 0x80});
  source.at(2, {0x06, 0x80, 0x80});  // same again: not processed
  source.at(3, report(0x81));
  CapturingSink sink(clock_);

  ASSERT_FALSE(run(source, sink));
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(seq_of(sink.frames[0]), 0) << "an unknown report does not move the counter";
  // The entry, the unknown report once, and the frame. The repeat at 2 ms publishes nothing.
  ASSERT_EQ(publisher_.states.size(), 3u);
  const vq::BridgeState& unknown = publisher_.states[1];
  EXPECT_EQ(unknown.last_event, vq::BridgeEvent::UnknownReport);
  EXPECT_EQ(unknown.status, "skipped unknown HID report");
  EXPECT_EQ(unknown.report_hex, "06 80 80");
  EXPECT_EQ(unknown.changed_bytes, "<initial sample>");
  // Compared with the three unknown bytes: index 2 is 80 in both and is left out, while indexes 3
  // to 7 did not exist before and show as new.
  EXPECT_EQ(publisher_.states[2].changed_bytes,
            "[0] 06->05, [1] 80->81, [3] <new>->80, [4] <new>->80, [5] <new>->80, "
            "[6] <new>->80, [7] <new>->00");
}

TEST_F(BridgeLoopTest, ReadErrorIsReturnedUnchangedWithoutPublishing) {
  config_.max_reports = 0;
  ScriptedSource source(clock_, 1000);
  source.at(1, report(0x81));
  source.error_at(10, "hid read failed: device unplugged");
  CapturingSink sink(clock_);

  vq::Status result = run(source, sink);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "hid read failed: device unplugged");
  // The entry and the one frame. A read error adds no publish and leaves state_ as the frame left
  // it, so the caller learns of it from the returned result alone.
  ASSERT_EQ(publisher_.states.size(), 2u);
  EXPECT_EQ(publisher_.states.back().last_event, vq::BridgeEvent::FrameSent);
  EXPECT_EQ(state_.status, "frame sent");
  EXPECT_FALSE(state_.last_error.has_value());
}

struct SendFailureCase {
  const char* name;
  int fail_at_attempt;  // 1: the first frame; 2: the first keepalive; 3: a new frame
  // A failed send changes the status and the error but not last_event, which still names what was
  // published before it.
  vq::BridgeEvent event_kept;
};
void PrintTo(const SendFailureCase& c, std::ostream* os) {
  *os << c.name;
}

class SendFailureTest : public BridgeLoopTest,
                        public ::testing::WithParamInterface<SendFailureCase> {};

TEST_P(SendFailureTest, FailedSendIsPublishedThenReturnedWithoutRetry) {
  const SendFailureCase c = GetParam();
  config_.max_reports = 0;
  ScriptedSource source(clock_, 1000);
  source.at(0, report(0x81));
  // Makes the three attempts distinct: the frame at 0, its keepalive at 50 and the new frame at 70
  // ms.
  source.at(70, report(0x82));  // after the first keepalive at 50
  CapturingSink sink(clock_);
  sink.fail_at_attempt = c.fail_at_attempt;
  // The publish of the failure finds nobody: the error is returned all the
  // same (a dashboard that went away must not turn a failure into success).
  const std::size_t failure_publish = static_cast<std::size_t>(c.fail_at_attempt) + 1;
  // One publish at entry, one for each send that succeeded, then the failure. If attempt 2 fails,
  // that is entry, frame and failure, so the third publish is the one that finds nobody.
  publisher_.gone_after = failure_publish;

  vq::Status result = run(source, sink);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "port went away");
  // After the failure the sink must not be called again; a second try would raise attempts above
  // the failing number.
  EXPECT_EQ(sink.attempts, c.fail_at_attempt) << "no retry";
  ASSERT_EQ(publisher_.states.size(), failure_publish);
  const vq::BridgeState& last = publisher_.states.back();
  EXPECT_EQ(last.status, "send failed");
  EXPECT_EQ(last.last_error, std::optional<std::string>("port went away"));
  EXPECT_EQ(last.last_event, c.event_kept);
  // A report counts once its frame is sent. When the first frame fails the count is 0; when the
  // third attempt fails, the report 0x82 is not added to the one already counted.
  EXPECT_EQ(state_.reports, c.fail_at_attempt == 1 ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Sends, SendFailureTest,
    ::testing::Values(SendFailureCase{"FirstFrame", 1, vq::BridgeEvent::Waiting},
                      SendFailureCase{"Keepalive", 2, vq::BridgeEvent::FrameSent},
                      SendFailureCase{"NextFrame", 3, vq::BridgeEvent::KeepaliveSent}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(BridgeLoopTest, SeqWrapsAfter65535AndFramesKeepFlowing) {
  // Two more than the 65,536 values of the 16-bit counter, so the run shows 65,535, then 0, then
  // 1.
  config_.max_reports = 65'538;
  // The reports are all equal; with the filter on, only the first would become a frame.
  config_.changed_only = false;
  publisher_.keep = false;
  // Practically no end of script: the run has to stop at the report limit, or the success expected
  // below fails.
  ScriptedSource source(clock_, std::numeric_limits<std::int64_t>::max());
  const Bytes same = report(0x80);
  // They all arrive at time 0, so the clock never moves and no keepalive gets in among the frames.
  for (int i = 0; i < 65'538; ++i) source.at(0, same);
  CapturingSink sink(clock_);

  ASSERT_TRUE(run(source, sink));
  ASSERT_EQ(sink.frames.size(), 65'538u);
  EXPECT_EQ(seq_of(sink.frames[65'535]), 65'535);
  EXPECT_EQ(seq_of(sink.frames[65'536]), 0);
  EXPECT_EQ(seq_of(sink.frames[65'537]), 1);
  EXPECT_EQ(state_.reports, 65'538u);
}

TEST_F(BridgeLoopTest, EntryPublishesTheConfiguredInvertFlags) {
  // Alternating values, so that two neighbouring flags mixed up on the way to the state would be
  // noticed.
  config_.invert_servo = true;
  config_.invert_motor = false;
  config_.invert_actuator = true;
  config_.invert_arm = false;
  config_.invert_bucket_power = true;
  ScriptedSource source(clock_, 10);
  CapturingSink sink(clock_);
  ASSERT_FALSE(run(source, sink));

  // No report arrives within the 10 ms, and the failed read that ends the script publishes
  // nothing, so the entry is the single state recorded.
  ASSERT_EQ(publisher_.states.size(), 1u);
  const vq::BridgeState& entry = publisher_.states[0];
  EXPECT_EQ(entry.last_event, vq::BridgeEvent::Waiting);
  EXPECT_EQ(entry.status, "waiting for HID reports");
  EXPECT_TRUE(entry.invert_servo);
  EXPECT_FALSE(entry.invert_motor);
  EXPECT_TRUE(entry.invert_actuator);
  EXPECT_FALSE(entry.invert_arm);
  EXPECT_TRUE(entry.invert_bucket_power);
}

struct EntryStatusCase {
  const char* name;
  bool websocket;
  // Set into the state before the loop starts, as if earlier connections had been lost.
  std::uint64_t reconnect_attempts;
  bool custom_profile;
  const char* status;  // "{}" stands for the calibration path
  bool error_cleared;
};
void PrintTo(const EntryStatusCase& c, std::ostream* os) {
  *os << c.name;
}

class EntryStatusTest : public BridgeLoopTest,
                        public ::testing::WithParamInterface<EntryStatusCase> {};

TEST_P(EntryStatusTest, EntryStatusDependsOnSinkReconnectsAndProfile) {
  const EntryStatusCase c = GetParam();
  if (c.custom_profile) {
    // Saved before run(), because the loop loads the profile when it starts. The servo range of
    // -0.5 to 0.5 differs from the default minimum of -1, so the last check can tell whether the
    // file was used.
    ASSERT_TRUE(vq::save_calibration({-0.5f, 0.5f, -1.0f, 1.0f}, options_.calibration_path));
  }
  state_.reconnect_attempts = c.reconnect_attempts;
  state_.last_error = "connection reset";
  ScriptedSource source(clock_, 10);
  CapturingSink sink(clock_);
  options_.output_reconnects = c.websocket;
  ASSERT_FALSE(run(source, sink));

  ASSERT_FALSE(publisher_.states.empty());
  std::string expected = c.status;
  // The path lies in a temporary directory and is known only at run time, so the table holds a
  // placeholder.
  if (auto at = expected.find("{}"); at != std::string::npos) {
    expected.replace(at, 2, options_.calibration_path);
  }
  EXPECT_EQ(publisher_.states[0].status, expected);
  EXPECT_EQ(publisher_.states[0].last_error.has_value(), !c.error_cleared);
  EXPECT_EQ(publisher_.states[0].calibration.servo_min, c.custom_profile ? -0.5f : -1.0f);
}

// The cases fix the order of precedence: a reconnect beats a loaded profile, which beats the plain
// text. Only the reconnect clears the old error, and it counts only when the sink is one that
// reconnects: the serial case has two attempts and ignores them.
INSTANTIATE_TEST_SUITE_P(
    Cases, EntryStatusTest,
    ::testing::Values(EntryStatusCase{"WebSocketReconnected", true, 2, false,
                                      "wan reconnected; waiting for HID reports", true},
                      EntryStatusCase{"WebSocketReconnectedWinsOverProfile", true, 2, true,
                                      "wan reconnected; waiting for HID reports", true},
                      EntryStatusCase{"SerialIgnoresReconnects", false, 2, false,
                                      "waiting for HID reports", false},
                      EntryStatusCase{"FirstWebSocketEntry", true, 0, false,
                                      "waiting for HID reports", false},
                      EntryStatusCase{"LoadedProfile", false, 0, true,
                                      "loaded calibration profile from {}", false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A mode that enters the loop again for its own reason names it, and the
// error that sent it away is cleared, whatever the sink and the profile.
TEST_F(BridgeLoopTest, AModesOwnEntryStatusWinsAndClearsTheLastError) {
  // A profile and reconnects are both present, so each of the other entry texts would apply too if
  // the mode's own one did not win.
  ASSERT_TRUE(vq::save_calibration({-0.5f, 0.5f, -1.0f, 1.0f}, options_.calibration_path));
  state_.reconnect_attempts = 2;
  state_.last_error = "hidapi error: device disconnected";
  options_.output_reconnects = true;
  options_.entry_status = "controller back; waiting for HID reports";
  ScriptedSource source(clock_, 10);
  CapturingSink sink(clock_);
  ASSERT_FALSE(run(source, sink));
  ASSERT_FALSE(publisher_.states.empty());
  EXPECT_EQ(publisher_.states[0].status, "controller back; waiting for HID reports");
  EXPECT_FALSE(publisher_.states[0].last_error.has_value());
  // The profile is still loaded, although the status does not mention it.
  EXPECT_EQ(publisher_.states[0].calibration.servo_min, -0.5f);
}

// The dashboard variant: commands, stop flag, a publisher nobody reads.
class DashboardLoopTest : public BridgeLoopTest {
 protected:
  // links_ holds pointers to the stop flag and the queue, and options_ a pointer to links_; all of
  // them live in the fixture and so outlast the run. Without a report limit, a test ends by the
  // stop flag, the publisher or the script.
  DashboardLoopTest() {
    links_.stop_requested = &stop_;
    links_.commands = &commands_;
    options_.dashboard = &links_;
    config_.max_reports = 0;
  }
  std::atomic<bool> stop_{false};
  QueueCommands commands_;
  vq::DashboardLinks links_;
};

TEST_F(DashboardLoopTest, ToggleTakesEffectWithTheNextFrameAndIsNotPublished) {
  // Ends before the keepalive due at 200 ms. The sends are the frame at 1, a keepalive at 51, the
  // frame at 100 and a keepalive at 150.
  ScriptedSource source(clock_, 190);
  source.at(1, report(0xc0));
  source.at(100, report(0xd0));
  CapturingSink sink(clock_);
  bool queued = false;
  commands_.on_drain = [&] {
    // After the first frame, before the second report.
    if (!queued && clock_.elapsed_ms() >= 10) {
      commands_.queue.push_back(vq::DashboardCommand::ToggleServoInvert);
      queued = true;
    }
  };

  ASSERT_FALSE(run(source, sink));
  // Shows that the hook did queue the toggle; otherwise the comparisons below would fail for a
  // misleading reason.
  ASSERT_TRUE(queued);
  vq::InvertFlags inverts = vq::invert_flags_from_config(config_);
  // Two frames and one keepalive (at 51) between them: the toggle publishes
  // nothing and keepalives keep the old frame.
  ASSERT_EQ(sink.frames.size(), 4u);
  EXPECT_EQ(sink.frames[0], expected_frame(report(0xc0), 0, inverts));
  EXPECT_EQ(sink.frames[1], sink.frames[0]);
  inverts.servo = !inverts.servo;
  // The second report gets the next counter value, 1, and the flipped servo invert.
  EXPECT_EQ(sink.frames[2], expected_frame(report(0xd0), 1, inverts));

  std::vector<bool> shown;
  for (const auto& s : publisher_.states) shown.push_back(s.invert_servo);
  ASSERT_EQ(publisher_.states.size(), 5u);  // entry, frame, keepalive, frame, keepalive
  // The third state, the keepalive at 51 ms, still shows the old value, because it repeats a frame
  // built with it.
  EXPECT_EQ(shown, (std::vector<bool>{true, true, true, false, false}));
  // The action line says what the toggle did from the next publish on (the
  // frame after it), and stays there.
  std::vector<std::string> actions;
  for (const auto& s : publisher_.states) actions.push_back(s.last_action.value_or("-"));
  EXPECT_EQ(actions, (std::vector<std::string>{"-", "-", "-", "servo invert set to false",
                                               "servo invert set to false"}));
}

TEST_F(DashboardLoopTest, CalibrationCommandsPublishAndCaptureSamples) {
  ScriptedSource source(clock_, 200);
  source.at(1, report(0x10));   // aileron well left
  source.at(20, report(0xf0));  // well right
  CapturingSink sink(clock_);
  // Queued before the loop starts, so its publish comes right after the entry, at index 1 and
  // before the first sample.
  commands_.queue.push_back(vq::DashboardCommand::StartServoCapture);
  bool applied = false;
  commands_.on_drain = [&] {
    // Late enough for both samples, which arrive at 1 and 20 ms. The flag keeps the command from
    // being queued again on later drains.
    if (!applied && clock_.elapsed_ms() >= 30) {
      commands_.queue.push_back(vq::DashboardCommand::ApplyCalibration);
      applied = true;
    }
  };

  ASSERT_FALSE(run(source, sink));
  ASSERT_GE(publisher_.states.size(), 2u);
  EXPECT_EQ(publisher_.states[1].status, "servo calibration running - sweep steering, then apply");
  EXPECT_EQ(publisher_.states[1].capture_axis, vq::CaptureAxis::Servo);
  // The frames carry the samples.
  auto frame_state = std::find_if(publisher_.states.begin(), publisher_.states.end(),
                                  [](const auto& s) { return s.reports == 2; });
  ASSERT_NE(frame_state, publisher_.states.end());
  // Looked up in the state published with the second report, so both ends of the sweep must
  // already be counted when its frame goes out.
  EXPECT_EQ(frame_state->servo_capture.samples, 2u);

  auto applied_state =
      std::find_if(publisher_.states.begin(), publisher_.states.end(),
                   [](const auto& s) { return s.status.find("applied") != s.status.npos; });
  ASSERT_NE(applied_state, publisher_.states.end());
  EXPECT_EQ(applied_state->status, "servo calibration applied and saved");
  EXPECT_EQ(applied_state->capture_axis, vq::CaptureAxis::None);
  // 0x10 and 0xf0 each lie 112 steps from the centre 0x80, about 0.88 of the half range, so both
  // limits of the sweep must pass 0.8.
  EXPECT_LT(applied_state->calibration.servo_min, -0.8f);
  EXPECT_GT(applied_state->calibration.servo_max, 0.8f);
  // The file must hold the same calibration the loop went on with, or the next start would load
  // something else.
  EXPECT_EQ(vq::load_calibration(options_.calibration_path), applied_state->calibration);
  // Later publishes overwrite the status but keep the action's result.
  EXPECT_EQ(publisher_.states[1].last_action, publisher_.states[1].status);
  // Makes sure there is a later state; without one the loop below would check nothing.
  ASSERT_NE(applied_state + 1, publisher_.states.end());
  for (auto later = applied_state + 1; later != publisher_.states.end(); ++later) {
    EXPECT_EQ(later->last_action, "servo calibration applied and saved") << later->status;
  }
  // Pairs with the loop above: the status has moved on to something newer while last_action
  // stayed.
  EXPECT_NE(publisher_.states.back().status, "servo calibration applied and saved");
}

TEST_F(DashboardLoopTest, StopFlagEndsTheLoopWithStoppedPublished) {
  // So far off that only the stop flag can end this run. Reaching the script's end would return an
  // error and fail the test.
  ScriptedSource source(clock_, 100'000);
  source.at(1, report(0x81));
  CapturingSink sink(clock_);
  commands_.on_drain = [&] {
    // The hook stands in for another thread that sets the flag while the loop is running.
    if (clock_.elapsed_ms() >= 120) stop_ = true;
  };

  ASSERT_TRUE(run(source, sink));
  EXPECT_EQ(state_.last_event, vq::BridgeEvent::Stopped);
  EXPECT_EQ(state_.status, "bridge loop stopped");
  EXPECT_EQ(publisher_.states.back().last_event, vq::BridgeEvent::Stopped);
  // The flag is not looked at during a read, so the loop may take up to one full read timeout
  // longer.
  EXPECT_LE(clock_.elapsed_ms(), 120 + vq::kMaxReadTimeoutMs);
}

TEST_F(DashboardLoopTest, PublisherGoneEndsTheLoopWithSuccess) {
  ScriptedSource source(clock_, 100'000);
  source.at(1, report(0x81));
  source.at(2, report(0x82));
  CapturingSink sink(clock_);
  // Publish 1 is the entry and publish 2 the first frame. That frame has been sent by then; the
  // report at 2 ms must not be.
  publisher_.gone_after = 2;  // the first frame's publish finds nobody

  ASSERT_TRUE(run(source, sink));
  EXPECT_EQ(sink.frames.size(), 1u);
  // The loop publishes no Stopped state to a publisher that has said it is gone, so two states
  // remain.
  EXPECT_EQ(publisher_.states.size(), 2u);
}

TEST_F(DashboardLoopTest, PublisherGoneAtEntryEndsBeforeAnyRead) {
  ScriptedSource source(clock_, 100'000);
  CapturingSink sink(clock_);
  // The entry publish itself finds nobody, so the loop must return with success before it touches
  // the source.
  publisher_.gone_after = 1;
  ASSERT_TRUE(run(source, sink));
  EXPECT_TRUE(source.timeouts.empty());
}

}  // namespace

namespace {

// Reports the controller queued while the loop did not read it: only the
// newest may become a frame, whatever kept the loop away.
TEST_F(BridgeLoopTest, SlowWriteDrainsTheQueueAndSendsOnlyTheNewestReport) {
  config_.max_reports = 0;
  ScriptedSource source(clock_, 400);
  source.at(1, report(0x10));
  source.at(100, report(0x20));
  source.at(150, report(0x30));
  source.at(200, report(0x40));
  CapturingSink sink(clock_);
  // The first write takes 250 ms, from 1 to 251, and the three later reports come due meanwhile.
  // Later attempts take no time.
  sink.on_attempt = [&](int attempt) {
    if (attempt == 1) clock_.advance(milliseconds(250));
  };

  ASSERT_FALSE(run(source, sink));
  const vq::InvertFlags inverts = vq::invert_flags_from_config(config_);
  ASSERT_GE(sink.frames.size(), 2u);
  EXPECT_EQ(sink.frames[0], expected_frame(report(0x10), 0, inverts));
  // 0x20 and 0x30 are read but never sent, and they use up no counter value: 0x40 gets 1.
  EXPECT_EQ(sink.frames[1], expected_frame(report(0x40), 1, inverts));
  EXPECT_EQ(sink.times_ms[1], 251);
  // The rest are keepalives, which would differ if one of the passed-over reports came through
  // late.
  for (std::size_t i = 2; i < sink.frames.size(); ++i) EXPECT_EQ(sink.frames[i], sink.frames[1]);
  // Counts the two reports that became frames, not the four that were read.
  EXPECT_EQ(state_.reports, 2u);
}

TEST_F(BridgeLoopTest, FirstReadAfterOpeningKeepsEveryQueuedReport) {
  config_.max_reports = 0;
  ScriptedSource source(clock_, 400);
  source.at(0, report(0x10));
  source.at(1, report(0x20));
  source.at(2, report(0x30));
  // All three are overdue at the first read, just as in the slow write above, yet here each must
  // become a frame, because the loop had not read before.
  clock_.advance(milliseconds(200));  // queued long before the loop's first read
  CapturingSink sink(clock_);
  // Starts without a last_read and must hold one after the run.
  vq::LoopCarryOver carry;
  options_.carry = &carry;

  ASSERT_FALSE(run(source, sink));
  const vq::InvertFlags inverts = vq::invert_flags_from_config(config_);
  ASSERT_GE(sink.frames.size(), 3u);
  EXPECT_EQ(sink.frames[0], expected_frame(report(0x10), 0, inverts));
  EXPECT_EQ(sink.frames[1], expected_frame(report(0x20), 1, inverts));
  EXPECT_EQ(sink.frames[2], expected_frame(report(0x30), 2, inverts));
  ASSERT_TRUE(carry.last_read.has_value());
}

// A lost output and a new entry of the loop: the toggled arm invert and the
// calibration in use hold, and the queue built up meanwhile is drained.
TEST_F(DashboardLoopTest, ReentryKeepsTheOperatorsChoicesAndDrainsTheOutage) {
  vq::Calibration profile;
  profile.servo_min = -0.5f;
  ASSERT_TRUE(vq::save_calibration(profile, options_.calibration_path));
  vq::LoopCarryOver carry;
  options_.carry = &carry;
  // Handled once, in the first run. The second run finds the queue empty, so the flipped invert
  // must have been kept from the first.
  commands_.queue.push_back(vq::DashboardCommand::ToggleArmInvert);
  const Bytes armed_switch = report(0x10, 0x80, 0x01);

  // The report goes out at 1 ms and the keepalive at 51 fails, which ends the first run before its
  // script does.
  ScriptedSource before(clock_, 60);
  before.at(1, armed_switch);
  CapturingSink sink(clock_);
  sink.fail_at_attempt = 2;  // the keepalive at 51: link lost
  ASSERT_FALSE(run(before, sink));
  ASSERT_EQ(sink.frames.size(), 1u);
  // Bit 0 of the flags byte, taken from the first frame, for comparison after the new entry.
  const bool armed_before = sink.frames[0][vq::kFrameOffsetFlags] & 1;

  // The outage: the calibration file is gone, reports pile up.
  std::filesystem::remove(options_.calibration_path);
  clock_.advance(milliseconds(1000));
  // Times count from the clock's start, not from this run. The clock stands at 1051 here and at
  // 1251 after the next advance, so all three arrivals are overdue and the run has 49 ms left.
  ScriptedSource after(clock_, 1300);
  after.at(1100, report(0x20, 0x80, 0x01));
  after.at(1150, report(0x30, 0x80, 0x01));
  after.at(1200, report(0x40, 0x80, 0x01));
  clock_.advance(milliseconds(200));
  // 0 turns the failure off; the sink goes on counting attempts and collecting frames over both
  // runs.
  sink.fail_at_attempt = 0;
  ASSERT_FALSE(run(after, sink));

  vq::InvertFlags inverts = vq::invert_flags_from_config(config_);
  inverts.arm = !inverts.arm;
  ASSERT_GE(sink.frames.size(), 2u);
  EXPECT_EQ(sink.frames[0], expected_frame(armed_switch, 0, inverts, profile));
  // The frame counter starts again at 0 with the new entry, and of the three waiting reports only
  // the newest is sent.
  EXPECT_EQ(sink.frames[1], expected_frame(report(0x40, 0x80, 0x01), 0, inverts, profile));
  // The switch was not moved during the outage. If the toggled invert were lost, the same switch
  // position would give the opposite arm bit.
  EXPECT_EQ(static_cast<bool>(sink.frames[1][vq::kFrameOffsetFlags] & 1), armed_before);
  EXPECT_EQ(state_.invert_arm, inverts.arm);
  EXPECT_EQ(state_.calibration, profile);
  // state_ goes on over both runs: one report from the first and one from the second.
  EXPECT_EQ(state_.reports, 2u);
}

}  // namespace
