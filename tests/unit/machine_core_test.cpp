// The machine core (firmware/core) on the host: its own checks (the same
// table runs on the emulated chip), the program's encoder against the core's
// parser, the telemetry frame both ways, and the host board's loop over a
// fake port and a fake clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "checks/core_checks.h"
#include "core/frame_parser.h"
#include "core/machine.h"
#include "core/telemetry_encoder.h"
#include "host/host_machine.h"
#include "host/machine_options.h"
#include "protocol/frame.h"
#include "protocol/telemetry_frame.h"

namespace {

// --- the core's checks -------------------------------------------------------

class MachineCoreCheck : public testing::TestWithParam<std::size_t> {};

// The parameter is an index into the core's table, so each check runs and fails as a test of its
// own.
TEST_P(MachineCoreCheck, Passes) {
  const vqfw::CoreCheck& check = vqfw::kCoreChecks[GetParam()];
  std::string failures;
  // The lambda captures nothing, so it can convert to a plain function pointer; the string it
  // appends to is reached through the context argument instead.
  auto report = [](void* context, const char* name, int line, const char* what, long detail) {
    char text[512];
    // A message longer than the buffer is cut at 511 characters and still ends with a null.
    std::snprintf(text, sizeof text, "%s line %d: %s [case %ld]\n", name, line, what, detail);
    *static_cast<std::string*>(context) += text;
  };
  vqfw::CheckLog log{report, &failures};
  log.check = check.name;
  check.run(log);
  EXPECT_EQ(log.failures, 0) << failures;
}

// Range leaves out its end, so the indices run from 0 to kCoreCheckCount - 1. The check names
// become test names and must therefore be unique and valid as such.
INSTANTIATE_TEST_SUITE_P(Table, MachineCoreCheck,
                         testing::Range<std::size_t>(0, vqfw::kCoreCheckCount),
                         [](const testing::TestParamInfo<std::size_t>& param) {
                           return std::string(vqfw::kCoreChecks[param.param].name);
                         });

// --- the program's encoder against the core's parser ------------------------

void expect_core_reads(const vq::CommandFrame& frame) {
  const vq::EncodedFrame bytes = vq::encode_frame(frame);
  vqfw::FrameParser parser;
  vqfw::MachineCommand got;
  int accepted = 0;
  // Counts how often the parser reports a complete frame while taking the bytes one by one.
  // Exactly one is wanted: zero means the frame was refused, more means it was seen inside itself.
  for (std::uint8_t byte : bytes) accepted += parser.feed(byte, &got) ? 1 : 0;
  ASSERT_EQ(accepted, 1) << "seq " << frame.seq;
  EXPECT_EQ(got.seq, frame.seq);
  EXPECT_EQ(got.servo, frame.servo);
  EXPECT_EQ(got.motor, frame.motor);
  EXPECT_EQ(got.armed, frame.armed);
  EXPECT_EQ(got.bucket_power, frame.bucket_power);
  EXPECT_EQ(got.actuator_extend, frame.actuator_extend);
  EXPECT_EQ(parser.rejected_total(), 0u);
}

TEST(MachineCoreAgainstProgram, EncodedFramesDecodeToTheSameValues) {
  // The expected values are read from the frame, not from the arguments here, so the row with 5000
  // and -5000 is compared after clamping.
  const vq::CommandFrame table[] = {
      vq::make_command_frame(0, false, false, false, 0, 0),
      vq::make_command_frame(1, true, false, true, 500, -1000),
      vq::make_command_frame(65535, false, true, false, -1000, 1000),
      vq::make_command_frame(0x01A5, true, true, true, 0x01A5, -0x01A5),
      vq::make_command_frame(0xA5A5, true, false, false, 5000, -5000),  // clamped by the encoder
      vq::make_command_frame(7, false, false, true, 1, -1),
  };
  for (const vq::CommandFrame& frame : table) expect_core_reads(frame);
}

TEST(MachineCoreAgainstProgram, TenThousandRandomFrames) {
  // The fixed seed makes a failure repeatable with the same build. Argument evaluation order is
  // unspecified in C++, so another compiler may draw different frames, which must pass just as
  // well.
  std::mt19937 random(29);
  // Goes past the 1000 used as full scale in the table above, so out-of-range commands are drawn
  // too.
  std::uniform_int_distribution<int> command(-1200, 1200);
  std::uniform_int_distribution<int> word(0, 0xFFFF);
  std::uniform_int_distribution<int> bit(0, 1);
  for (int i = 0; i < 10000; ++i) {
    const vq::CommandFrame frame = vq::make_command_frame(
        static_cast<std::uint16_t>(word(random)), bit(random) != 0, bit(random) != 0,
        bit(random) != 0, command(random), command(random));
    expect_core_reads(frame);
    // An ASSERT in the helper returns only from the helper, so the loop has to ask for failures
    // itself; stopping here avoids thousands of repeated reports.
    if (HasFatalFailure() || HasNonfatalFailure()) break;
  }
}

// --- the telemetry frame ---------------------------------------------------------

vq::TelemetryFrame from_core(const vqfw::TelemetryReport& report) {
  std::uint8_t bytes[vqfw::kTelemetrySize];
  vqfw::encode_telemetry_report(report, bytes);
  const auto decoded = vq::decode_telemetry_frame(bytes, sizeof bytes);
  // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. After
  // a failure the caller gets a default frame, and std::get is never called on the wrong
  // alternative.
  EXPECT_TRUE(std::holds_alternative<vq::TelemetryFrame>(decoded));
  return std::holds_alternative<vq::TelemetryFrame>(decoded) ? std::get<vq::TelemetryFrame>(decoded)
                                                             : vq::TelemetryFrame{};
}

TEST(TelemetryFrame, CoreReportsDecodeAndEncodeByteExact) {
  std::mt19937 random(30);
  std::uniform_int_distribution<int> word(0, 0xFFFF);
  for (int i = 0; i < 2000; ++i) {
    vqfw::TelemetryReport report;
    // Keeps the top bit clear, so states run from 0 to 127; the other fields use their full width.
    report.state = static_cast<std::uint8_t>(word(random) & 0x7F);
    report.trips = static_cast<std::uint8_t>(word(random));
    report.seq = static_cast<std::uint16_t>(word(random));
    report.supply_mv = static_cast<std::uint16_t>(word(random));
    report.rejected = static_cast<std::uint16_t>(word(random));
    report.ms_since_frame = static_cast<std::uint16_t>(word(random));
    report.uptime_s = static_cast<std::uint16_t>(word(random));
    const vq::TelemetryFrame frame = from_core(report);
    EXPECT_EQ(frame.state, report.state);
    EXPECT_EQ(frame.failsafe_trips, report.trips);
    EXPECT_EQ(frame.seq, report.seq);
    EXPECT_EQ(frame.supply_mv, report.supply_mv);
    EXPECT_EQ(frame.frames_rejected, report.rejected);
    EXPECT_EQ(frame.ms_since_frame, report.ms_since_frame);
    EXPECT_EQ(frame.uptime_s, report.uptime_s);
    std::uint8_t core_bytes[vqfw::kTelemetrySize];
    vqfw::encode_telemetry_report(report, core_bytes);
    // Closes the circle: the core's bytes were decoded by the program, and encoding that result
    // must give the same bytes as the core.
    const vq::EncodedTelemetry ours = vq::encode_telemetry_frame(frame);
    // This form of std::equal has no end for the second range, so core_bytes must be at least as
    // long as ours.
    ASSERT_TRUE(std::equal(ours.begin(), ours.end(), core_bytes)) << i;
  }
}

TEST(TelemetryFrame, DecoderErrorsInOrder) {
  vq::TelemetryFrame frame;
  frame.state = vq::kMachineFailsafe;
  const vq::EncodedTelemetry good = vq::encode_telemetry_frame(frame);
  struct Case {
    std::size_t flip_at;  // 16: none
    std::size_t length;
    vq::FrameError error;
  };
  // Byte 0 decides the magic and byte 1 the version; damage at 7, in the middle, or at 15, the
  // last byte, is left for the checksum to find. In the first row the bytes are intact and only
  // the length is short.
  const Case cases[] = {
      {16, 15, vq::FrameError::InvalidLength},     {0, 16, vq::FrameError::InvalidMagic},
      {1, 16, vq::FrameError::UnsupportedVersion}, {7, 16, vq::FrameError::CrcMismatch},
      {15, 16, vq::FrameError::CrcMismatch},
  };
  for (const Case& c : cases) {
    vq::EncodedTelemetry bytes = good;
    // Flips a single bit; index 16 lies past the end of the frame and so leaves it as it was.
    if (c.flip_at < 16) bytes[c.flip_at] ^= 0x04;
    const auto decoded = vq::decode_telemetry_frame(bytes.data(), c.length);
    ASSERT_TRUE(std::holds_alternative<vq::FrameError>(decoded)) << c.flip_at;
    EXPECT_EQ(std::get<vq::FrameError>(decoded), c.error) << c.flip_at;
  }
  // A command frame is no telemetry frame.
  const vq::EncodedFrame command = vq::encode_frame(vq::CommandFrame{});
  // If the command frame were decoded after all, std::get would throw and the test would fail.
  EXPECT_EQ(std::get<vq::FrameError>(vq::decode_telemetry_frame(command.data(), command.size())),
            vq::FrameError::InvalidMagic);
}

TEST(TelemetryStreamReader, ResyncsPastBootTextNoiseAndFalseStarts) {
  vq::TelemetryFrame frame;
  frame.seq = 0x015A;  // holds 0x5A 0x01, the start of a frame, inside
  frame.supply_mv = 0x5A01;
  const vq::EncodedTelemetry bytes = vq::encode_telemetry_frame(frame);
  const std::string boot = "ets Jun  8 2016 00:22:57\r\nrst:0x1 (POWERON_RESET),boot:0x13\r\n";
  struct Case {
    const char* name;
    std::vector<std::uint8_t> before;
  };
  // Each prefix tempts the reader differently. After the cut frame, the first 16 bytes are 9 old
  // ones and 7 of the next frame, so the reader must search what it has collected for a new start;
  // throwing it all away would lose a good frame. The lone 0x5A is followed by another 0x5A, which
  // has to count as the real start.
  std::vector<Case> cases = {
      {"boot text", {boot.begin(), boot.end()}},
      {"false start", {0x5A, 0x01, 0x00}},
      {"lone magic", {0x5A}},
      {"cut frame", {bytes.begin(), bytes.begin() + 9}},
  };
  for (const Case& c : cases) {
    vq::TelemetryStreamReader reader;
    std::vector<vq::TelemetryFrame> got;
    auto feed = [&](const auto& span) {
      for (std::uint8_t byte : span) {
        if (auto one = reader.feed(byte)) got.push_back(*one);
      }
    };
    feed(c.before);
    feed(bytes);
    // The second copy shows the reader is still in step after recovering. The exact count of two
    // also rules out a frame made from noise.
    feed(bytes);
    ASSERT_EQ(got.size(), 2u) << c.name;
    EXPECT_EQ(got[0], frame) << c.name;
    EXPECT_EQ(got[1], frame) << c.name;
  }
}

// --- the host board over a fake port ------------------------------------------

class FakeClock : public vq::Clock {
 public:
  vq::MonoTime now() override { return now_; }
  // Time moves only through this call, from the test or from FakePort::read, so timings in the
  // test are exact and need no real waiting.
  void advance(int ms) { now_ += std::chrono::milliseconds(ms); }

 private:
  vq::MonoTime now_{};
};

// Hands out what the test queued, one read each; a read with nothing queued
// lets the fake clock run on by the time the machine would wait.
class FakePort : public vq::MachinePort {
 public:
  explicit FakePort(FakeClock& clock) : clock_(clock) {}
  vq::Result<std::size_t> read(std::uint8_t* into, std::size_t room, int wait_ms) override {
    // Zero bytes stands for a wait that ran out, not for an error, and the clock has moved by that
    // wait.
    if (reads_.empty()) {
      clock_.advance(wait_ms);
      return std::size_t{0};
    }
    std::vector<std::uint8_t> next = std::move(reads_.front());
    reads_.pop_front();
    // One read takes a whole queued entry off the queue, so what is queued must fit in the
    // caller's buffer.
    const std::size_t n = std::min(room, next.size());
    std::copy_n(next.begin(), n, into);
    return n;
  }
  bool write(const std::uint8_t* bytes, std::size_t length) override {
    written_.insert(written_.end(), bytes, bytes + length);
    return true;
  }
  std::string describe() const override { return "fake port"; }

  void queue(const vq::EncodedFrame& frame) { reads_.emplace_back(frame.begin(), frame.end()); }
  // Decodes everything written since the start with a new reader, so calling it changes nothing
  // and it can be repeated.
  std::vector<vq::TelemetryFrame> telemetry() const {
    vq::TelemetryStreamReader reader;
    std::vector<vq::TelemetryFrame> frames;
    for (std::uint8_t byte : written_) {
      if (auto frame = reader.feed(byte)) frames.push_back(*frame);
    }
    return frames;
  }

 private:
  // Shared with the machine under test, so a wait in read() is seen by the host's next look at the
  // time. The clock must outlive the port.
  FakeClock& clock_;
  std::deque<std::vector<std::uint8_t>> reads_;
  std::vector<std::uint8_t> written_;
};

TEST(HostMachine, PrintsEachChangeAndWritesTelemetry) {
  vq::CapturingConsole console;
  // Redirects this thread's console output into the capture; it has to be in place before the host
  // prints its first line.
  vq::ScopedThreadConsole scoped(&console);
  FakeClock clock;
  FakePort port(clock);
  vq::MachineHostSettings settings;
  settings.supply_mv = 7400;
  vq::HostMachine host(settings, port, clock);
  ASSERT_TRUE(host.step(100));  // power-on: safe outputs, telemetry at once

  port.queue(vq::encode_frame(vq::make_command_frame(1, false, false, false, 0, 0)));
  port.queue(vq::encode_frame(vq::make_command_frame(2, true, true, false, 1000, 0)));
  port.queue(vq::encode_frame(vq::make_command_frame(3, true, true, false, 1000, 0)));
  // Each step reads one queued frame and the clock then moves 20 ms, so the third frame comes 40
  // ms after the first. Adding the 250 ms failsafe time gives the t=290 expected below.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(host.step(100));
    clock.advance(20);
  }
  // Then nothing: the failsafe trips 250 ms after the last frame.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(host.step(100));

  const std::string out = console.out();
  // A servo command of 1000 gives 2000 us and a motor command of 0 gives 1500 us, the neutral
  // pulse that the servo also returns to when the failsafe trips.
  EXPECT_NE(out.find("seq=2 armed=1 failsafe=0 latch=0 refused=0 trips=0 servo=2000us "
                     "motor=1500us bucket_power=1"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("t=290 ms seq=3 armed=0 failsafe=1 latch=1 refused=0 trips=1 servo=1500us"),
            std::string::npos)
      << out;
  // Frame 3 repeats frame 2's outputs: no line of its own.
  EXPECT_EQ(out.find("seq=3 armed=1"), std::string::npos) << out;

  const std::vector<vq::TelemetryFrame> telemetry = port.telemetry();
  // Must be fatal, as front() and back() on an empty vector are undefined. Only a lower bound is
  // set, since the number of reports depends on how the steps fall.
  ASSERT_GE(telemetry.size(), 4u);
  EXPECT_TRUE(telemetry.front().has(vq::kMachineNoFrameYet));
  const vq::TelemetryFrame& last = telemetry.back();
  EXPECT_TRUE(last.has(vq::kMachineFailsafe));
  EXPECT_EQ(last.failsafe_trips, 1);
  EXPECT_EQ(last.seq, 3);
  EXPECT_EQ(last.supply_mv, 7400);
  EXPECT_NE(
      host.summary().find("3 frames applied, 0 rejected, 0 bytes skipped, 1 failsafe trips (0 seen "
                          "while this process was held back)"),
      std::string::npos)
      << host.summary();
}

TEST(MachineOptions, ParsesAndRefuses) {
  struct Case {
    std::vector<std::string> args;
    const char* error;  // nullptr: parses
  };
  // The refused rows cover none or both of the two ports, a missing value, a number one past its
  // limit (65535 against 65534), text in place of a number, and an unknown option.
  const Case cases[] = {
      {{"--serial-port", "/dev/ttyUSB0"}, nullptr},
      {{"--pty-link", "esp32", "--supply-mv", "7400"}, nullptr},
      {{"--serial-port", "p", "--baud-rate", "921600"}, nullptr},
      {{}, "give one of --serial-port PATH or --pty-link PATH"},
      {{"--serial-port", "a", "--pty-link", "b"},
       "give one of --serial-port PATH or --pty-link PATH"},
      {{"--serial-port"}, "--serial-port needs a value"},
      {{"--serial-port", "p", "--supply-mv", "65535"},
       "--supply-mv needs a whole number from 0 to 65534, not '65535'"},
      {{"--serial-port", "p", "--baud-rate", "fast"},
       "--baud-rate needs a whole number from 1 to 4000000, not 'fast'"},
      {{"--serial-port", "p", "--verbose"}, "unknown option '--verbose'"},
  };
  for (const Case& c : cases) {
    const auto parsed = vq::parse_machine_options(c.args);
    if (c.error == nullptr) {
      EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().text());
    } else {
      ASSERT_FALSE(parsed) << c.error;
      EXPECT_EQ(parsed.error().text(), c.error);
    }
  }
  // The table only shows that parsing succeeds; this checks that the values reach their fields.
  const auto parsed = vq::parse_machine_options({"--pty-link", "x", "--supply-mv", "6100"});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->supply_mv, 6100);
  EXPECT_EQ(parsed->pty_link, "x");
}

}  // namespace
