/*
 * Drives a telemetry relay on a private io_context, against the real clock, and checks what it
 * sends, when and in which form. Readings go in through take(), the relay hands its messages to
 * callbacks that collect them, and a reader decodes the collected bytes again. Timers fire only
 * while a test runs the io_context, so a batch of readings has to be followed by such a run before
 * the results are checked. The last test leaves the relay aside and checks how an upgrade response
 * answers a request for telemetry.
 */
#include "transport/receiver_telemetry_relay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "transport/wan.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace http = boost::beast::http;

vq::SessionKey session_key() {
  vq::crypto::HmacKey bytes{};
  // A fixed pattern, so the relay's signer and a reader built from separate calls hold the same
  // key.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x30 + i);
  return vq::SessionKey(bytes);
}

// A reading of the machine, `age` old when the relay takes it.
struct Reading {
  std::uint64_t sequence;
  std::uint8_t trips;
  std::chrono::milliseconds age{0};
};

// The age is taken off the current time: Reading{1, 1, 2s} looks two seconds old when it is handed
// over at once.
vq::ReadTelemetry reading(const Reading& r) {
  vq::TelemetryFrame frame;
  frame.failsafe_trips = r.trips;
  frame.supply_mv = 7400;
  return vq::ReadTelemetry{frame, vq::MonoClock::now() - r.age, r.sequence};
}

// A relay on its own io_context whose messages land in vectors.
struct Harness {
  // The callbacks capture this, so a harness has to stay where it was built.
  explicit Harness(bool keyed, double rate = 10.0) {
    vq::TelemetryRelaySettings settings;
    settings.spacing = 40ms;
    settings.rate = rate;
    settings.burst = 2.0;
    vq::TelemetryRelayPaths paths;
    paths.stream = [this](std::span<const std::uint8_t> m) {
      stream.emplace_back(m.begin(), m.end());
    };
    // Signer, counter and datagram path come as a set; without a key the relay gets no datagram
    // callback and datagrams stays empty.
    if (keyed) {
      settings.signer.emplace(session_key());
      paths.newest_counter = [this] { return counter; };
      paths.datagram = [this](std::span<const std::uint8_t> m) {
        datagrams.emplace_back(m.begin(), m.end());
      };
    }
    relay.emplace(io.get_executor(), std::move(settings), std::move(paths), owner);
  }

  // Lets the spacing's timer run out.
  void settle() {
    // run_for leaves the context stopped when it runs out of work, and a stopped context would
    // return at once from the next run, hence the restart. The 300 ms cover the 40 ms spacing and,
    // at 10 messages a second, the 100 ms a token takes.
    io.restart();
    io.run_for(300ms);
  }

  // The trips field of each relayed message, read as the sender reads it.
  std::vector<int> trips_read(bool keyed) const {
    vq::RelayedTelemetryReader reader =
        keyed ? vq::RelayedTelemetryReader(session_key()) : vq::RelayedTelemetryReader();
    std::vector<int> trips;
    // One reader takes the whole stream in order; a message it does not accept shows up as -1 in
    // the comparison.
    for (const Bytes& message : stream) {
      const auto taken = reader.read(message);
      trips.push_back(std::holds_alternative<vq::TakenTelemetry>(taken)
                          ? std::get<vq::TakenTelemetry>(taken).frame.failsafe_trips
                          : -1);
    }
    return trips;
  }

  boost::asio::io_context io;
  std::shared_ptr<int> owner = std::make_shared<int>(0);
  std::vector<Bytes> stream;
  std::vector<Bytes> datagrams;
  std::uint64_t counter = 0;
  // Declared last and so destroyed first, while the io_context and the vectors its callbacks use
  // still exist.
  std::optional<vq::TelemetryRelay> relay;
};

struct RelayCase {
  std::string name;
  bool keyed;
  // Each step: the readings taken back to back, then the spacing let run out.
  std::vector<std::vector<Reading>> steps;
  std::vector<int> trips;  // of the messages relayed, in order
};

std::ostream& operator<<(std::ostream& out, const RelayCase& c) {
  return out << c.name;
}

class TelemetryRelayTest : public testing::TestWithParam<RelayCase> {};

TEST_P(TelemetryRelayTest, RelaysTheNewestAtMostOncePerSpacing) {
  const RelayCase& c = GetParam();
  Harness harness(c.keyed);
  for (const auto& step : c.steps) {
    // The io_context does not run between these takes, so the readings of one step compete for the
    // same spacing.
    for (const Reading& read : step) harness.relay->take(reading(read));
    harness.settle();
  }
  EXPECT_EQ(harness.trips_read(c.keyed), c.trips);
  EXPECT_EQ(harness.relay->relayed(), c.trips.size());
  for (const Bytes& message : harness.stream) {
    EXPECT_EQ(message.size(), c.keyed ? vq::kRelayedKeyedSize : vq::kRelayedOpenSize);
  }
  // Keyed: the same bytes also went as datagrams; open: none.
  EXPECT_EQ(harness.datagrams, c.keyed ? harness.stream : std::vector<Bytes>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TelemetryRelayTest,
    testing::Values(
        RelayCase{"FirstGoesAtOnce", false, {{Reading{1, 1}}}, {1}},
        // Three within the spacing: the first at once, the newest at its end.
        RelayCase{"NewestWinsWithinThePeriod",
                  false,
                  {{Reading{1, 1}, Reading{2, 2}, Reading{3, 3}}},
                  {1, 3}},
        RelayCase{
            "NothingTwice", false, {{Reading{1, 1}}, {Reading{1, 1}}, {Reading{2, 2}}}, {1, 2}},
        RelayCase{
            "OldTelemetryIsNotTheMachineNow", false, {{Reading{1, 1, 2s}}, {Reading{2, 2}}}, {2}},
        RelayCase{"KeyedSignedAndAlsoAsDatagrams",
                  true,
                  {{Reading{1, 1}, Reading{2, 2}}, {Reading{3, 3}}},
                  {1, 2, 3}}),
    [](const testing::TestParamInfo<RelayCase>& param_info) { return param_info.param.name; });

TEST(TelemetryRelayTest, KeyedCarriesTheNewestCounterAndStopEndsIt) {
  Harness harness(true);
  harness.counter = 123456;
  harness.relay->take(reading({1, 0}));
  harness.relay->take(reading({2, 0}));  // waits for the spacing
  // Stopping drops reading 2, which is still waiting, and the take of reading 3 further down sends
  // nothing either.
  harness.relay->stop();
  harness.settle();
  ASSERT_EQ(harness.stream.size(), 1u);
  vq::RelayedTelemetryReader reader(session_key());
  const auto taken = reader.read(harness.stream[0]);
  ASSERT_TRUE(std::holds_alternative<vq::TakenTelemetry>(taken));
  EXPECT_EQ(std::get<vq::TakenTelemetry>(taken).last_counter, 123456u);
  EXPECT_EQ(std::get<vq::TakenTelemetry>(taken).relay_number, 1u);
  harness.relay->take(reading({3, 0}));
  harness.settle();
  EXPECT_EQ(harness.stream.size(), 1u);
}

TEST(TelemetryRelayTest, PastItsBurstTheRateHoldsTheNewestUntilATokenIsBack) {
  // Two a second with a burst of two, 40 ms apart: the third message within
  // the burst waits for a token (about half a second), and goes out as the
  // newest by then.
  Harness harness(false, 2.0);
  const auto run = [&](std::chrono::milliseconds span) {
    harness.io.restart();
    harness.io.run_for(span);
  };
  harness.relay->take(reading({1, 1}));
  run(60ms);
  harness.relay->take(reading({2, 2}));
  run(60ms);
  harness.relay->take(reading({3, 3}));
  harness.relay->take(reading({4, 4}));
  run(100ms);
  // Two messages have used up the burst of two; at two tokens a second the next is there about 500
  // ms after the start. This check comes well before that, the one after the 500 ms run well past
  // it, when reading 4 has replaced 3.
  EXPECT_EQ(harness.trips_read(false), (std::vector<int>{1, 2}));
  run(500ms);
  EXPECT_EQ(harness.trips_read(false), (std::vector<int>{1, 2, 4}));
}

TEST(TelemetryRelayTest, TheResponseAnswersOnlyARequestThatAsked) {
  struct Case {
    bool asks;
    bool reads;
    bool keyed;
    std::optional<std::string> header;
  };
  for (const Case& c : {Case{false, true, false, std::nullopt},
                        Case{false, false, true, std::nullopt}, Case{true, true, false, "on"},
                        Case{true, false, false, "off"}, Case{true, true, true, "on"}}) {
    vq::UpgradeRequest request;
    if (c.asks) request.set(vq::kTelemetryRequestHeader, vq::kTelemetryRequestValue);
    // Without the request header there is no answer at all; with it, c.reads decides between on
    // and off.
    const std::optional<bool> answer = vq::telemetry_answer(request, c.reads);
    EXPECT_EQ(answer.has_value(), c.asks);
    boost::beast::websocket::response_type response;
    vq::upgrade_response_decorator(c.keyed, answer)(response);
    const auto found = response.find(vq::kTelemetryRequestHeader);
    EXPECT_EQ(found != response.end(), c.header.has_value());
    if (c.header && found != response.end()) {
      EXPECT_EQ(std::string(found->value()), *c.header);
    }
    // The subprotocol header follows the key alone, whether or not telemetry was asked for.
    EXPECT_EQ(response.find(http::field::sec_websocket_protocol) != response.end(), c.keyed);
  }
}

}  // namespace
