/*
 * Checks the wire layout of relayed telemetry messages and what a reader takes or drops. Small
 * builders make one fixed message, open or signed, and the tests either compare its bytes with
 * literal values or feed it to a RelayedTelemetryReader. A table of cases drives the reader:
 * earlier messages set its newest number, then one more message is judged by its result and by the
 * reader's counters. Builders and expectations share the same fixed values, so changing a builder
 * means changing the literals in the tests too.
 */
#include "protocol/relayed_telemetry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vq::RelayedDrop;
using vq::RelayedTelemetry;
using vq::RelayedTelemetryReader;
using vq::SessionKey;
using Bytes = std::vector<std::uint8_t>;

// Fills the key with consecutive values from first, wrapping modulo 256. Starting at 0x40 or 0x41
// therefore gives keys that differ in every byte.
SessionKey key_from(std::uint8_t first) {
  vq::crypto::HmacKey bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return SessionKey(bytes);
}

vq::TelemetryFrame machine_state() {
  vq::TelemetryFrame frame;
  frame.state = vq::kMachineArmed | vq::kMachineFailsafe;
  frame.failsafe_trips = 3;
  frame.seq = 0x1234;
  frame.supply_mv = 7400;
  frame.frames_rejected = 2;
  frame.ms_since_frame = 260;
  frame.uptime_s = 42;
  return frame;
}

// The read test expects the default held time of 7ms and this last_counter as literals, so they
// must change together. Only the relay number varies from case to case.
RelayedTelemetry relayed(std::uint64_t number, std::chrono::milliseconds held = 7ms) {
  RelayedTelemetry message;
  message.telemetry = vq::encode_telemetry_frame(machine_state());
  message.relay_number = number;
  // Eight different byte values, so a swapped byte order or a shifted offset shows in the layout
  // test.
  message.last_counter = 0x0102030405060708;
  message.held = held;
  return message;
}

// Turns the encoders' results into vectors, so that open and keyed messages of different lengths
// share one type and can be cut or altered.
template <typename Array>
Bytes bytes(const Array& array) {
  return Bytes(array.begin(), array.end());
}

Bytes open_message(std::uint64_t number) {
  return bytes(vq::encode_open_relayed(relayed(number)));
}

// The default key matches the one the keyed reader gets in the read test; another value stands for
// a different session.
Bytes keyed_message(std::uint64_t number, std::uint8_t key = 0x40) {
  return bytes(vq::RelayedTelemetrySigner(key_from(key)).sign(relayed(number)));
}

TEST(RelayedTelemetryTest, OpenLayoutIsTheTableOfTheHeader) {
  const Bytes message = open_message(0x1122334455667788);
  ASSERT_EQ(message.size(), 36u);
  EXPECT_EQ(Bytes(message.begin(), message.begin() + 16),
            bytes(vq::encode_telemetry_frame(machine_state())));
  EXPECT_EQ(Bytes(message.begin() + 16, message.begin() + 24),
            (Bytes{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(Bytes(message.begin() + 24, message.begin() + 32),
            (Bytes{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
  // The held time starts at byte 32, low byte first: 7ms gives 7 and then three zeros.
  EXPECT_EQ(Bytes(message.begin() + 32, message.end()), (Bytes{7, 0, 0, 0}));
  // The keyed message is the same 36 bytes and a tag.
  const Bytes keyed = keyed_message(0x1122334455667788);
  // 36 bytes of message and 16 bytes of tag make 52.
  ASSERT_EQ(keyed.size(), 52u);
  EXPECT_EQ(Bytes(keyed.begin(), keyed.begin() + 36), message);
}

TEST(RelayedTelemetryTest, HeldTimeSaturatesOnTheWire) {
  struct Case {
    std::chrono::milliseconds held;
    std::uint16_t wire;
  };
  // Negative times become 0 and times above 65535ms stay at 65535. Without that limit, 70s
  // (70000ms) would wrap in 16 bits to 4464.
  for (const Case& c :
       {Case{0ms, 0}, Case{-5ms, 0}, Case{65535ms, 65535}, Case{70s, 65535}, Case{300ms, 300}}) {
    const auto message = vq::encode_open_relayed(relayed(1, c.held));
    // Rebuilds the value from its low and high bytes: 300 travels as 44 and 1, and 44 + 256 = 300.
    EXPECT_EQ(message[32] | (message[33] << 8), c.wire) << c.held.count();
  }
}

struct ReadCase {
  std::string name;
  bool keyed;
  // Messages read before the one judged (all must be taken).
  std::vector<Bytes> before;
  // A function, so the judged message is built only when its test runs, while the messages in
  // before are built with the case list.
  std::function<Bytes()> message;
  std::optional<RelayedDrop> drop;  // none: taken
};

// GoogleTest prints a parameter through this operator, so a failure shows the case name instead of
// raw bytes.
std::ostream& operator<<(std::ostream& out, const ReadCase& c) {
  return out << c.name;
}

// Bits count from the lowest bit of byte 0, and bit must lie inside the message, as nothing checks
// it. For example, 16 * 8 + 3 = 131 hits byte 16 with mask 0x08, turning relay number 1 into 9.
// That number still rises, so only the tag can expose the change.
Bytes with_bit_flipped(Bytes message, std::size_t bit) {
  message[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  return message;
}

// A telemetry frame whose CRC fails, carried in an otherwise genuine message.
RelayedTelemetry with_bad_crc(std::uint64_t number) {
  // The CRC is spoiled before encoding or signing, so the tag covers the bad frame and still
  // matches. The drop can then come only from the telemetry check.
  RelayedTelemetry message = relayed(number);
  message.telemetry[vq::kTelemetryOffsetCrc] ^= 0x01;
  return message;
}

class RelayedReadTest : public testing::TestWithParam<ReadCase> {};

TEST_P(RelayedReadTest, TakesOnlyWhatTheReceiverOfThisSessionSent) {
  const ReadCase& c = GetParam();
  // Each case gets a fresh reader, so numbers and counts never carry over from another case.
  RelayedTelemetryReader reader =
      c.keyed ? RelayedTelemetryReader(key_from(0x40)) : RelayedTelemetryReader();
  for (const Bytes& earlier : c.before) {
    ASSERT_TRUE(std::holds_alternative<vq::TakenTelemetry>(reader.read(earlier)));
  }
  // Read after the earlier messages and before the judged one, so a drop that moved the newest
  // number would show.
  const std::uint64_t newest_before = reader.newest_number();
  const auto result = reader.read(c.message());
  if (!c.drop) {
    ASSERT_TRUE(std::holds_alternative<vq::TakenTelemetry>(result));
    const auto& taken = std::get<vq::TakenTelemetry>(result);
    EXPECT_EQ(taken.frame, machine_state());
    EXPECT_EQ(taken.last_counter, 0x0102030405060708u);
    EXPECT_EQ(taken.held, 7ms);
    EXPECT_EQ(reader.newest_number(), taken.relay_number);
    EXPECT_EQ(reader.taken(), c.before.size() + 1);
    return;
  }
  ASSERT_TRUE(std::holds_alternative<RelayedDrop>(result));
  EXPECT_EQ(std::get<RelayedDrop>(result), *c.drop);
  // Exactly 1, because the earlier messages were all taken and added no drops.
  EXPECT_EQ(reader.dropped(*c.drop), 1u);
  // A dropped message leaves the reader as it was.
  EXPECT_EQ(reader.newest_number(), newest_before);
  EXPECT_EQ(reader.taken(), c.before.size());
}

// Case names become test names, so they must be unique and use only letters, digits and
// underscores. A rising number may skip values (1, 2, then 9), but an equal or lower one is
// dropped, and so is 0 on a fresh reader.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelayedReadTest,
    testing::Values(
        ReadCase{"OpenTaken", false, {}, [] { return open_message(1); }, std::nullopt},
        ReadCase{"KeyedTaken", true, {}, [] { return keyed_message(1); }, std::nullopt},
        ReadCase{"OpenNumberRisesWithGaps",
                 false,
                 {open_message(1), open_message(2)},
                 [] { return open_message(9); },
                 std::nullopt},
        ReadCase{"KeyedSizeOnOpenLink",
                 false,
                 {},
                 [] { return keyed_message(1); },
                 RelayedDrop::WrongSize},
        ReadCase{"OpenSizeOnKeyedLink",
                 true,
                 {},
                 [] { return open_message(1); },
                 RelayedDrop::WrongSize},
        ReadCase{"Empty", false, {}, [] { return Bytes{}; }, RelayedDrop::WrongSize},
        ReadCase{"AnswerSized", true, {}, [] { return Bytes(48, 0); }, RelayedDrop::WrongSize},
        ReadCase{"OneByteShort",
                 true,
                 {},
                 [] {
                   // Leaves 51 of the 52 bytes, so the size is refused before the tag matters.
                   Bytes m = keyed_message(1);
                   m.pop_back();
                   return m;
                 },
                 RelayedDrop::WrongSize},
        ReadCase{"TagBitFlipped",
                 true,
                 {},
                 [] { return with_bit_flipped(keyed_message(1), 36 * 8 + 5); },
                 RelayedDrop::BadTag},
        // Machine OK where it said failsafe: the tag catches the change.
        ReadCase{"StateBitFlipped",
                 true,
                 {},
                 [] { return with_bit_flipped(keyed_message(1), 2 * 8 + 1); },
                 RelayedDrop::BadTag},
        ReadCase{"NumberChanged",
                 true,
                 {},
                 [] { return with_bit_flipped(keyed_message(1), 16 * 8 + 3); },
                 RelayedDrop::BadTag},
        ReadCase{"OtherSessionsKey",
                 true,
                 {},
                 [] { return keyed_message(1, 0x41); },
                 RelayedDrop::BadTag},
        ReadCase{"OpenReplayed",
                 false,
                 {open_message(1), open_message(2)},
                 [] { return open_message(2); },
                 RelayedDrop::NumberNotRising},
        ReadCase{"KeyedReplayed",
                 true,
                 {keyed_message(4)},
                 [] { return keyed_message(4); },
                 RelayedDrop::NumberNotRising},
        ReadCase{"KeyedLowerNumber",
                 true,
                 {keyed_message(4)},
                 [] { return keyed_message(3); },
                 RelayedDrop::NumberNotRising},
        ReadCase{
            "NumberZero", false, {}, [] { return open_message(0); }, RelayedDrop::NumberNotRising},
        ReadCase{"OpenBadFrameCrc",
                 false,
                 {},
                 [] { return bytes(vq::encode_open_relayed(with_bad_crc(1))); },
                 RelayedDrop::BadTelemetry},
        ReadCase{
            "KeyedBadFrameCrc",
            true,
            {},
            [] { return bytes(vq::RelayedTelemetrySigner(key_from(0x40)).sign(with_bad_crc(1))); },
            RelayedDrop::BadTelemetry},
        ReadCase{"OpenCommandFrameInPlaceOfTelemetry",
                 false,
                 {},
                 [] {
                   // An open message has no tag, so the altered first byte gets as far as the
                   // telemetry check.
                   Bytes m = open_message(1);
                   m[0] = 0xA5;
                   return m;
                 },
                 RelayedDrop::BadTelemetry}),
    [](const testing::TestParamInfo<ReadCase>& param_info) { return param_info.param.name; });

// Pins the exact wording, so rewording a drop text means updating it here as well.
TEST(RelayedTelemetryTest, DropReasonsHaveTheirTexts) {
  EXPECT_EQ(vq::relayed_drop_text(RelayedDrop::WrongSize), "wrong size");
  EXPECT_EQ(vq::relayed_drop_text(RelayedDrop::BadTag), "bad tag");
  EXPECT_EQ(vq::relayed_drop_text(RelayedDrop::NumberNotRising), "relay number not rising");
  EXPECT_EQ(vq::relayed_drop_text(RelayedDrop::BadTelemetry), "bad telemetry frame");
}

}  // namespace
