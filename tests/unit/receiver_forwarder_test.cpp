// The keyed receiver's absolute age bound at the forwarder: nothing before the
// first token, only tokens of this session within the bound, and the answers
// that carry the tokens and acknowledge the newest counter.
#include "transport/receiver_forwarder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "protocol/link_auth.h"

namespace vq {
namespace {

using namespace std::chrono_literals;

class RecordingLink : public SerialLink {
 public:
  explicit RecordingLink(std::vector<EncodedFrame>& written) : written_(written) {}
  Status write_all(const std::uint8_t* bytes, std::size_t length) override {
    EncodedFrame frame{};
    if (length != frame.size()) return fail("unexpected length");
    std::copy(bytes, bytes + length, frame.begin());
    written_.push_back(frame);
    return ok();
  }
  const std::string& name() const override { return name_; }

 private:
  std::vector<EncodedFrame>& written_;
  std::string name_ = "recording";
};

class ForwarderAgeBound : public ::testing::Test {
 protected:
  void SetUp() override { set_process_console(&console_); }
  void TearDown() override { set_process_console(nullptr); }

  FrameForwarder make(std::chrono::milliseconds bound, bool datagrams = false) {
    ForwarderSettings settings;
    settings.max_round_trip = bound;
    settings.datagrams = datagrams;
    return FrameForwarder(link_, settings, FrameVerifier(session_));
  }
  std::vector<std::uint8_t> message(std::uint16_t seq, std::uint64_t counter,
                                    const FreshnessToken& token) {
    const EncodedFrame frame = encode_frame(CommandFrame{.seq = seq});
    const SignedFrame signed_frame = sign_frame(session_, frame, counter, token);
    return {signed_frame.begin(), signed_frame.end()};
  }

  CapturingConsole console_;
  std::vector<EncodedFrame> written_;
  std::unique_ptr<SerialLink> link_ = std::make_unique<RecordingLink>(written_);
  SessionKey session_{crypto::HmacKey{0x42}};
};

TEST_F(ForwarderAgeBound, OnlyFramesWithAFreshTokenOfThisSessionAreForwarded) {
  FrameForwarder forwarder = make(200ms);
  // Before any token: dropped, and the answer then carries token 1.
  EXPECT_EQ(forwarder.handle(false, message(1, 10, {})).handled, FrameForwarder::Handled::Dropped);
  EXPECT_TRUE(forwarder.unanswered_frame());
  const Answer first = forwarder.answer(MonoClock::now(), true);
  EXPECT_EQ(first.token.number, 1u);
  EXPECT_EQ(first.last_counter, 10u);
  EXPECT_EQ(first.accepted, 1u);
  EXPECT_EQ(first.age_bound_ms, 200u);
  EXPECT_FALSE(forwarder.unanswered_frame());

  EXPECT_EQ(forwarder.handle(false, message(2, 20, first.token)).handled,
            FrameForwarder::Handled::Forwarded);
  // A token of the right number with another value, and one never issued.
  EXPECT_EQ(forwarder.handle(false, message(3, 30, {1, first.token.value + 1})).handled,
            FrameForwarder::Handled::Dropped);
  EXPECT_EQ(forwarder.handle(false, message(4, 40, {7, 7})).handled,
            FrameForwarder::Handled::Dropped);
  // A newer token does not make the older one invalid while it is young.
  const Answer second = forwarder.answer(MonoClock::now(), true);
  EXPECT_EQ(second.token.number, 2u);
  EXPECT_NE(second.token.value, first.token.value);
  EXPECT_EQ(second.last_counter, 40u);
  EXPECT_EQ(forwarder.handle(false, message(5, 50, first.token)).handled,
            FrameForwarder::Handled::Forwarded);
  ASSERT_EQ(written_.size(), 2u);

  const std::string out = console_.out();
  EXPECT_NE(out.find("dropping frame without a freshness token"), std::string::npos) << out;
  EXPECT_EQ(std::string::npos, out.find("exceeds"));
  EXPECT_NE(out.find("no token 1, beyond the bound 2)"), std::string::npos) << out;
}

TEST_F(ForwarderAgeBound, ATokenOlderThanTheBoundIsDroppedAndTheRoundTripNamedOnce) {
  FrameForwarder forwarder = make(50ms);
  const Answer answer = forwarder.answer(MonoClock::now(), true);
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(forwarder.handle(false, message(1, 10, answer.token)).handled,
            FrameForwarder::Handled::Dropped);
  EXPECT_EQ(forwarder.handle(false, message(2, 20, answer.token)).handled,
            FrameForwarder::Handled::Dropped);
  const Answer fresh = forwarder.answer(MonoClock::now(), true);
  EXPECT_EQ(forwarder.handle(false, message(3, 30, fresh.token)).handled,
            FrameForwarder::Handled::Forwarded);
  const std::string out = console_.out();
  EXPECT_EQ(out.find("forwarded frame seq=1 "), std::string::npos) << out;
  EXPECT_EQ(out.find("forwarded frame seq=2 "), std::string::npos) << out;
  EXPECT_NE(out.find("forwarded frame seq=3 "), std::string::npos) << out;
  std::size_t warnings = 0;
  for (std::size_t at = out.find("exceeds the 50 ms bound"); at != std::string::npos;
       at = out.find("exceeds the 50 ms bound", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << out;
  EXPECT_NE(out.find("round trip back within the 50 ms bound"), std::string::npos) << out;
  ASSERT_EQ(written_.size(), 1u);
}

// Datagrams share the counter with the stream, so neither path can bring
// back an older frame; a bad datagram is dropped and counted by reason and
// never ends the session, as anyone can send one.
TEST_F(ForwarderAgeBound, DatagramsShareTheCounterAndNeverEndTheSession) {
  FrameForwarder forwarder = make(500ms, true);
  const FreshnessToken token = forwarder.answer(MonoClock::now(), true).token;
  using Handled = FrameForwarder::Handled;

  const std::vector<std::uint8_t> first = message(1, 100, token);
  const FrameForwarder::Outcome accepted = forwarder.handle_datagram(first);
  EXPECT_EQ(accepted.handled, Handled::Forwarded);
  EXPECT_TRUE(accepted.authentic);
  // Replayed, by datagram and on the stream.
  const FrameForwarder::Outcome replayed = forwarder.handle_datagram(first);
  EXPECT_EQ(replayed.handled, Handled::Dropped);
  EXPECT_FALSE(replayed.authentic);
  EXPECT_EQ(forwarder.handle(false, message(2, 90, token)).handled, Handled::Dropped);
  // Forged (one bit of the tag) and cut short.
  std::vector<std::uint8_t> forged = message(3, 200, token);
  forged.back() ^= 0x01;
  const FrameForwarder::Outcome forgery = forwarder.handle_datagram(forged);
  EXPECT_EQ(forgery.handled, Handled::Dropped);
  EXPECT_FALSE(forgery.authentic);
  const std::vector<std::uint8_t> cut(first.begin(), first.begin() + 16);
  EXPECT_EQ(forwarder.handle_datagram(cut).handled, Handled::Dropped);
  // The forgery changed nothing: the genuine frame with its counter passes.
  forged.back() ^= 0x01;
  EXPECT_EQ(forwarder.handle_datagram(forged).handled, Handled::Forwarded);
  EXPECT_EQ(forwarder.path(), LinkPath::Datagram);

  ASSERT_EQ(written_.size(), 2u);
  const std::string out = console_.out();
  EXPECT_NE(out.find("frames arrive as datagrams"), std::string::npos) << out;
  EXPECT_NE(out.find("dropping datagram: forged (bad tag)"), std::string::npos) << out;
  const std::string summary = forwarder.summary_line(std::chrono::seconds(10));
  EXPECT_NE(summary.find("counter not rising 1,"), std::string::npos) << summary;
  EXPECT_NE(summary.find("datagram drops (wrong size 1, forged 1, replayed or late 1)"),
            std::string::npos)
      << summary;
}

// A port that fails every write, as one whose ESP32 went away.
class FailingLink : public SerialLink {
 public:
  Status write_all(const std::uint8_t*, std::size_t) override { return fail("gone"); }
  const std::string& name() const override { return name_; }

 private:
  std::string name_ = "failing";
};

// After a failed write the port is opened again, which may take up to the
// reopen window: the frame goes to the new port only if it is still within
// the age bound, measured from when it came in, on the open link too.
TEST(ForwarderSerialAge, TheRetryAfterAReopenIsWrittenOnlyWhileTheFrameIsYoungEnough) {
  struct Case {
    const char* name;
    std::chrono::milliseconds bound;
    bool written;
  };
  for (const Case& c : {Case{"reopen_within_the_bound", 2000ms, true},
                        Case{"reopen_beyond_the_bound", 20ms, false}}) {
    SCOPED_TRACE(c.name);
    CapturingConsole console;
    set_process_console(&console);
    std::vector<EncodedFrame> written;
    std::unique_ptr<SerialLink> link = std::make_unique<FailingLink>();
    ForwarderSettings settings;
    settings.max_round_trip = c.bound;
    settings.reopen = [&written]() -> Result<std::unique_ptr<SerialLink>> {
      std::this_thread::sleep_for(60ms);  // the adapter comes back slowly
      return std::unique_ptr<SerialLink>(std::make_unique<RecordingLink>(written));
    };
    FrameForwarder forwarder(link, settings, std::nullopt);
    const EncodedFrame frame = encode_frame(make_command_frame(3, true, false, false, 0, 0));
    const FrameForwarder::Outcome outcome = forwarder.handle(false, frame);
    set_process_console(nullptr);
    EXPECT_EQ(link->name(), "recording") << "the reopened port is kept either way";
    if (c.written) {
      EXPECT_EQ(outcome.handled, FrameForwarder::Handled::Forwarded);
      ASSERT_EQ(written.size(), 1u);
      EXPECT_EQ(written[0], frame);
      EXPECT_EQ(forwarder.summary_line(10s).find("serial queue drops"), std::string::npos);
    } else {
      EXPECT_EQ(outcome.handled, FrameForwarder::Handled::Dropped);
      EXPECT_TRUE(written.empty());
      EXPECT_NE(console.out().find("ms old after the serial reopen, beyond the 20 ms bound"),
                std::string::npos)
          << console.out();
      EXPECT_NE(forwarder.summary_line(10s).find(", serial queue drops 1 (older than 20 ms)"),
                std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vq
