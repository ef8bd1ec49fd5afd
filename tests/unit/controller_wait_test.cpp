// Waiting for the controller: the polling wait, the source that outlives its
// device handle, and the loop that stops sending while the controller is away
// and starts again from its newest report. A fake clock moves only when the
// loop reads or the wait sleeps, so every timing is exact.
#include "app/modes/controller_wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/settings.h"
#include "controller/hotplug_controller.h"
#include "controller/report.h"
#include "protocol/mapping.h"
#include "support/process.h"
#include "tui/dashboard_state.h"

namespace {

using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;
using vq::ErrorKind;

// The tests pair each text with an ErrorKind. The kind decides whether the code waits, while the
// text is only passed on and compared.
constexpr char kMissing[] = "could not find the primary Velquarin flight-control HID collection";
constexpr char kUnplugged[] = "hidapi error: device disconnected";

// now() and ms() read the same elapsed time, but ms() counts from the start of the test and drops
// fractions of a millisecond. Scripts and expectations use ms(), the code under test uses now().
class FakeClock : public vq::Clock {
 public:
  vq::MonoTime now() override { return start_ + elapsed_; }
  void advance(std::chrono::nanoseconds step) { elapsed_ += step; }
  std::int64_t ms() const { return std::chrono::duration_cast<milliseconds>(elapsed_).count(); }

 private:
  // Starting an hour in means that now() never equals a default-constructed MonoTime.
  vq::MonoTime start_ = vq::MonoTime{} + std::chrono::hours(1);
  std::chrono::nanoseconds elapsed_{0};
};

// Only byte 1 differs between reports, so a test can tell from that byte, or from the frame built
// from it, which report was used.
Bytes report(std::uint8_t aileron) {
  return {0x05, aileron, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00};
}

// One device handle: reports queued at given times (ms on the fake clock),
// then, at lost_ms, the read error of an unplugged device; at end_ms any
// other error, which ends the loop. A read returns a report that is due
// within its timeout (moving the clock to it) or waits out the timeout.
class FakeDevice : public vq::ReportSource {
 public:
  // end_ms and lost_ms are absolute times on the fake clock, not durations from the opening. The
  // counter behind alive goes up here and down in the destructor, so a test can see exactly when a
  // handle is closed. It must outlive the device.
  FakeDevice(FakeClock& clock, std::int64_t end_ms, std::optional<std::int64_t> lost_ms, int* alive)
      : clock_(clock), end_ms_(end_ms), lost_ms_(lost_ms), alive_(alive) {
    ++*alive_;
  }
  ~FakeDevice() override { --*alive_; }

  // Only the front of the queue is looked at, so reports must be added in order of time.
  void at(std::int64_t ms, Bytes bytes) { queue_.push_back({ms, std::move(bytes)}); }

  vq::Result<std::size_t> read(std::uint8_t* buffer, int timeout_ms) override {
    const std::int64_t now = clock_.ms();
    // Checked before the end and before the queue: once the unplug time is reached, reports still
    // queued are not delivered.
    if (lost_ms_ && now >= *lost_ms_)
      return vq::fail(vq::Error(kUnplugged, ErrorKind::ControllerLost));
    if (now >= end_ms_) return vq::fail("script ended");
    if (!queue_.empty() && queue_.front().first <= now + timeout_ms) {
      // This is a copy, not a reference, because pop_front destroys the queued element before its
      // bytes are used.
      auto [at, bytes] = queue_.front();
      queue_.pop_front();
      // A report that is already overdue is returned without touching the clock, so time never
      // runs backwards.
      if (at > now) clock_.advance(milliseconds(at - now));
      std::copy(bytes.begin(), bytes.end(), buffer);
      return bytes.size();
    }
    // The wait is cut short at the next scripted event, so the following read fails at exactly
    // that time. With now = 0, a timeout of 50 and lost_ms = 20, the clock moves to 20 and this
    // read is merely empty; the next one reports the loss.
    std::int64_t until = std::min(now + timeout_ms, end_ms_);
    if (lost_ms_) until = std::min(until, *lost_ms_);
    clock_.advance(milliseconds(until - now));
    return std::size_t{0};
  }

 private:
  FakeClock& clock_;
  std::int64_t end_ms_;
  std::optional<std::int64_t> lost_ms_;
  int* alive_;
  std::deque<std::pair<std::int64_t, Bytes>> queue_;
};

// frames and times_ms grow together, so index i in both belongs to the same send. Sending never
// fails here, so a run can only end through the controller side.
class TimedSink : public vq::OutputSink {
 public:
  explicit TimedSink(FakeClock& clock) : clock_(clock) {}
  vq::Status send_frame(const vq::EncodedFrame& frame) override {
    frames.push_back(frame);
    times_ms.push_back(clock_.ms());
    return {};
  }
  std::vector<vq::EncodedFrame> frames;
  std::vector<std::int64_t> times_ms;

 private:
  FakeClock& clock_;
};

// Keeps a copy of each published state, so that a test can look at an entry that later ones have
// replaced.
class KeepingPublisher : public vq::StatePublisher {
 public:
  bool publish(const vq::BridgeState& state) override {
    states.push_back(state);
    return true;
  }
  std::vector<vq::BridgeState> states;
};

TEST(HotplugController, ALostReadClosesTheDeviceUntilANewOneIsHandedOver) {
  FakeClock clock;
  int alive = 0;
  auto first = std::make_unique<FakeDevice>(clock, 1000, 20, &alive);
  first->at(0, report(0x10));
  vq::HotplugController controller(std::move(first));
  std::uint8_t buffer[vq::kReportBufferSize] = {};

  auto read = controller.read(buffer, 10);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, 8u);
  read = controller.read(buffer, 50);
  ASSERT_TRUE(read) << "an empty read up to the unplug";
  EXPECT_EQ(*read, 0u);
  read = controller.read(buffer, 50);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), kUnplugged) << "the error goes up unchanged";
  EXPECT_EQ(read.error().kind(), ErrorKind::ControllerLost);
  EXPECT_FALSE(controller.is_open());
  EXPECT_EQ(alive, 0) << "the dead handle is closed at once";

  read = controller.read(buffer, 50);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::ControllerLost);
  EXPECT_EQ(clock.ms(), 20) << "no wait while there is no device";

  // The clock stands at 20, so the read with a timeout of 50 reaches up to 70 and gets the report
  // due at 30.
  auto second = std::make_unique<FakeDevice>(clock, 1000, std::nullopt, &alive);
  second->at(30, report(0x20));
  controller.replace(std::move(second));
  EXPECT_TRUE(controller.is_open());
  read = controller.read(buffer, 50);
  ASSERT_TRUE(read);
  EXPECT_EQ(buffer[1], 0x20);
}

// With end_ms = 0 the first read fails at once with an error of kind Other. Only ControllerLost
// makes the controller drop its handle.
TEST(HotplugController, OtherReadErrorsKeepTheDevice) {
  FakeClock clock;
  int alive = 0;
  vq::HotplugController controller(std::make_unique<FakeDevice>(clock, 0, std::nullopt, &alive));
  std::uint8_t buffer[vq::kReportBufferSize] = {};
  auto read = controller.read(buffer, 10);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::Other);
  EXPECT_TRUE(controller.is_open());
  EXPECT_EQ(alive, 1);
}

// The outcomes of successive attempts, then what the wait did.
struct WaitScript {
  std::vector<vq::Status> outcomes;
  std::vector<milliseconds> sleeps = {};
  std::vector<std::string> told = {};
  std::size_t attempts = 0;

  // The callbacks capture this, so the script must outlive the returned wait and must not be moved
  // while it is in use.
  vq::ControllerWait wait() {
    vq::ControllerWait wait;
    wait.attempt = [this]() -> vq::Status {
      // at() throws once the script runs out, so a wait that polls too often fails the test and
      // does not go on forever.
      vq::Status outcome = outcomes.at(attempts);
      ++attempts;
      return outcome;
    };
    wait.sleep = [this](milliseconds d) { sleeps.push_back(d); };
    wait.on_trouble = [this](const vq::Error& e) { told.push_back(e.text()); };
    return wait;
  }
};

vq::Status missing() {
  return vq::fail(vq::Error(kMissing, ErrorKind::ControllerMissing));
}
vq::Status refused(const char* text) {
  return vq::fail(vq::Error(text, ErrorKind::PermissionDenied));
}

// The first attempt comes before any sleep, so four attempts have three sleeps between them.
// Without a stop flag each sleep is one whole poll period.
TEST(WaitForController, PollsAMissingControllerUntilItIsThere) {
  WaitScript script{{missing(), missing(), missing(), vq::ok()}};
  vq::Result<bool> present = vq::wait_for_controller(script.wait());
  ASSERT_TRUE(present);
  EXPECT_TRUE(*present);
  EXPECT_EQ(script.attempts, 4u);
  EXPECT_EQ(script.sleeps, std::vector<milliseconds>(3, vq::kControllerPollPeriod));
  EXPECT_TRUE(script.told.empty());
}

// The result has three forms: true when the controller is there, false when the wait was stopped,
// and an error when it gave up. Here the wait gives up on the second outcome and never reaches the
// third, which would have succeeded.
TEST(WaitForController, AnyOtherFailureEndsTheWaitUnlessRetryingAll) {
  WaitScript ends{{missing(), refused("hidapi error: Permission denied"), vq::ok()}};
  vq::Result<bool> ended = vq::wait_for_controller(ends.wait());
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "hidapi error: Permission denied");
  EXPECT_EQ(ended.error().kind(), ErrorKind::PermissionDenied);
  EXPECT_EQ(ends.attempts, 2u);

  // A node that appears before its permissions are set: told once per
  // distinct reason, and tried again.
  WaitScript retried{
      {refused("a"), refused("a"), missing(), refused("b"), refused("a"), refused("a"), vq::ok()}};
  vq::ControllerWait wait = retried.wait();
  wait.retry_all_errors = true;
  vq::Result<bool> present = vq::wait_for_controller(wait);
  ASSERT_TRUE(present);
  EXPECT_TRUE(*present);
  // A reason is compared with the last one told, not with all earlier ones. The first "a" is told
  // and its repeat is not, the missing controller is not told at all, then "b" is told, and "a" is
  // told again because it differs from "b".
  EXPECT_EQ(retried.told, (std::vector<std::string>{"a", "b", "a"}));
}

TEST(WaitForController, TheStopFlagEndsTheWaitWithinOneShortNap) {
  std::atomic<bool> stop{false};
  WaitScript script{std::vector<vq::Status>(100, missing())};
  vq::ControllerWait wait = script.wait();
  // With a stop flag set, the wait splits each poll period into short naps and looks at the flag
  // between them.
  wait.stop_requested = &stop;
  wait.sleep = [&](milliseconds d) {
    script.sleeps.push_back(d);
    // Attempt 1, ten naps, attempt 2, then three more naps: the flag rises in the 13th nap, in the
    // middle of a period. That shows the wait does not sleep the period out before it stops.
    if (script.sleeps.size() == 13) stop = true;
  };
  vq::Result<bool> present = vq::wait_for_controller(wait);
  ASSERT_TRUE(present);
  EXPECT_FALSE(*present);
  EXPECT_EQ(script.sleeps.size(), 13u) << "no nap after the flag was seen";
  for (milliseconds d : script.sleeps) EXPECT_LE(d, vq::kStopCheckPeriod);
  EXPECT_EQ(script.attempts, 2u) << "ten naps of 25 ms make one poll period";
}

class HotplugLoopTest : public ::testing::Test {
 protected:
  // A max_reports of 0 sets no limit, so these runs end only through a read error or the stop
  // flag. The wait's sleep moves the same clock that the device and the sink use, which puts
  // losses, attempts and sends on one time line without any real waiting.
  HotplugLoopTest() {
    config_.max_reports = 0;
    options_.clock = &clock_;
    options_.calibration_path = dir_.file("calibration.txt");
    hotplug_.wait.sleep = [this](milliseconds d) { clock_.advance(d); };
    hotplug_.on_lost = [this](const vq::BridgeState& state) {
      lost_.push_back(state);
      lost_at_ms_ = clock_.ms();
    };
    hotplug_.on_back = [this](const vq::BridgeState& state) {
      back_.push_back(state);
      back_at_ms_ = clock_.ms();
    };
  }

  // A null hotplug turns the waiting off, and a lost controller then ends the run.
  vq::Status run(vq::ReportSource& controller, const vq::ControllerHotplug* hotplug) {
    const vq::LoopSettings loop = vq::loop_settings(config_);
    return vq::run_bridge_loop_with_hotplug({.loop = loop,
                                             .controller = controller,
                                             .state = state_,
                                             .publisher = publisher_,
                                             .options = options_,
                                             .hotplug = hotplug},
                                            sink_);
  }

  // Builds the frame through the same decoding, mapping and encoding functions, with the test's
  // own config, so whole frames can be compared. The bytes must form a report that decodes, since
  // the result is used unchecked.
  vq::EncodedFrame expected_frame(const Bytes& bytes, std::uint32_t seq) {
    auto decoded = vq::decode_report(bytes.data(), bytes.size());
    return vq::encode_frame(vq::build_command_frame(*decoded, seq, vq::mapping_settings(config_),
                                                    vq::invert_flags_from_config(config_), {})
                                .frame);
  }

  vqtest::TempDir dir_;
  // Must stay declared before state_ and sink_, whose initializers use it.
  FakeClock clock_;
  vq::BridgeConfig config_;
  vq::BridgeLoopOptions options_;
  vq::BridgeState state_ = vq::new_bridge_state("/dev/ttyTEST", clock_.now());
  KeepingPublisher publisher_;
  TimedSink sink_{clock_};
  vq::ControllerHotplug hotplug_;
  std::vector<vq::BridgeState> lost_;
  std::vector<vq::BridgeState> back_;
  // Stays at -1 until the callback runs, a value the fake clock never shows.
  std::int64_t lost_at_ms_ = -1;
  std::int64_t back_at_ms_ = -1;
  int alive_ = 0;
};

TEST_F(HotplugLoopTest, NothingIsSentWhileTheControllerIsAwayAndItsNewestReportComesFirst) {
  auto first = std::make_unique<FakeDevice>(clock_, 10000, 200, &alive_);
  first->at(1, report(0x10));
  vq::HotplugController controller(std::move(first));

  // Plugged in again on the fourth attempt; three reports wait in the new
  // handle's queue by the loop's first read, then nothing changes.
  int attempts = 0;
  std::int64_t reopened_at_ms = -1;
  // Opening the new handle and handing it over both happen inside the attempt, so when it returns
  // ok the controller that the loop already holds can be read again.
  hotplug_.wait.attempt = [&]() -> vq::Status {
    EXPECT_EQ(alive_, 0) << "the lost handle is closed before any new open";
    if (++attempts < 4) return missing();
    // The end lies 400 ms after the return, which leaves time for keepalives before the "script
    // ended" error stops the loop. That error is not a lost controller, so it is returned and not
    // waited out.
    auto second = std::make_unique<FakeDevice>(clock_, clock_.ms() + 400, std::nullopt, &alive_);
    second->at(clock_.ms(), report(0x20));
    second->at(clock_.ms(), report(0x30));
    second->at(clock_.ms(), report(0x40));
    controller.replace(std::move(second));
    reopened_at_ms = clock_.ms();
    return vq::ok();
  };

  vq::Status ran = run(controller, &hotplug_);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().text(), "script ended");

  ASSERT_EQ(lost_.size(), 1u);
  EXPECT_EQ(lost_at_ms_, 200);
  EXPECT_EQ(lost_[0].status, "controller lost; waiting for it to return");
  EXPECT_EQ(lost_[0].last_error, kUnplugged);
  EXPECT_TRUE(lost_[0].controller_lost);
  EXPECT_TRUE(vq::is_disarmed(lost_[0])) << "the dashboard turns red while it is away";
  ASSERT_EQ(back_.size(), 1u);
  EXPECT_EQ(back_[0].status, "controller back; waiting for HID reports");
  EXPECT_EQ(attempts, 4);
  // One poll period before the first attempt, then three more.
  EXPECT_EQ(reopened_at_ms, 200 + 4 * vq::kControllerPollPeriod.count());

  // Keepalives up to the unplug, none from then until the return.
  std::size_t after = 0;
  for (std::size_t i = 0; i < sink_.times_ms.size(); ++i) {
    const std::int64_t t = sink_.times_ms[i];
    EXPECT_FALSE(t >= 200 && t < reopened_at_ms) << "frame at " << t << " ms";
    if (t < 200) {
      // The bound counts from the report at 1 ms: 151 is 150 ms later, with 1 ms of slack.
      EXPECT_LE(t, 151 + 1) << "the last keepalive before the unplug";
      // Keepalives repeat the frame unchanged, so the sequence number stays 0 in all of them.
      EXPECT_EQ(sink_.frames[i], expected_frame(report(0x10), 0));
    } else if (after++ == 0) {
      EXPECT_EQ(sink_.frames[i], expected_frame(report(0x40), 0))
          << "the newest queued report, seq from 0";
    } else {
      EXPECT_EQ(sink_.frames[i], sink_.frames[i - 1]) << "keepalives of it, nothing older";
    }
  }
  // At least one keepalive must follow the first frame, or the comparison with the previous frame
  // would never have run.
  EXPECT_GE(after, 2u);
  // One report from before the loss and one after it: the three that were queued count as a single
  // report, because the two older ones are skipped.
  EXPECT_EQ(state_.reports, 2u);
  EXPECT_FALSE(state_.controller_lost) << "cleared by the first frame after the return";

  // The entry after the return says so, without the old error.
  auto entry = std::find_if(publisher_.states.begin(), publisher_.states.end(),
                            [](const vq::BridgeState& s) {
                              // The entry at the start of the run is also a Waiting event, but
                              // with reports == 0. After the return the count is still 1 until the
                              // new handle's report is handled, so this finds the right entry.
                              return s.reports == 1 && s.last_event == vq::BridgeEvent::Waiting;
                            });
  ASSERT_NE(entry, publisher_.states.end());
  EXPECT_EQ(entry->status, "controller back; waiting for HID reports");
  EXPECT_FALSE(entry->last_error.has_value());
}

TEST_F(HotplugLoopTest, WithoutHotplugTheLostControllersErrorIsReturned) {
  vq::HotplugController controller(std::make_unique<FakeDevice>(clock_, 10000, 100, &alive_));
  vq::Status ran = run(controller, nullptr);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().text(), kUnplugged);
  EXPECT_EQ(ran.error().kind(), ErrorKind::ControllerLost);
  EXPECT_TRUE(lost_.empty());
}

TEST_F(HotplugLoopTest, AStopWhileTheControllerIsAwayEndsTheRunWithSuccess) {
  std::atomic<bool> stop{false};
  hotplug_.wait.stop_requested = &stop;
  int attempts = 0;
  hotplug_.wait.attempt = [&]() -> vq::Status {
    // The flag rises during the second attempt, which still finds nothing. The wait must notice it
    // before a third attempt.
    if (++attempts == 2) stop = true;
    return missing();
  };
  auto device = std::make_unique<FakeDevice>(clock_, 10000, 100, &alive_);
  device->at(1, report(0x10));
  vq::HotplugController controller(std::move(device));
  ASSERT_TRUE(run(controller, &hotplug_));
  EXPECT_EQ(attempts, 2);
  EXPECT_TRUE(back_.empty());
  // Guards the back() call below, which needs at least one frame. The report at 1 ms provides it.
  ASSERT_FALSE(sink_.frames.empty());
  EXPECT_LT(sink_.times_ms.back(), 100);
  // Only a frame sent after a return clears this, and none was sent.
  EXPECT_TRUE(state_.controller_lost);
}

// Each id is written as four lower-case hex digits, so the leading zero of 0e56 must be kept.
TEST(ControllerAwaitedText, NamesTheUsbIds) {
  EXPECT_EQ(vq::controller_awaited_text(), "waiting for controller 1781:0e56 to be plugged in");
}

}  // namespace
