/*
 * Pins the 16-byte command frame: its exact bytes, its CRC, and what the decoder and the separate
 * range check do with altered bytes. Tests mostly encode a good frame, copy it into a vector,
 * patch bytes at fixed offsets and decode the result. A patched frame fails its CRC until seal()
 * rewrites the last two bytes, so the order is patch, seal, decode, unless a decoding error is
 * itself the subject. Decoding clamps commands outside the limits, whereas check_frame_range names
 * the first field that breaks the format.
 */
#include "protocol/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bridge/byte_text.h"

namespace {

using vq::CommandFrame;
using vq::EncodedFrame;
using vq::FrameError;

// An empty vector may hand over a null pointer with size 0, so the decoder has to judge the length
// before it reads a byte.
std::variant<CommandFrame, FrameError> decode(const std::vector<std::uint8_t>& bytes) {
  return vq::decode_frame(bytes.data(), bytes.size());
}

std::vector<std::uint8_t> to_vector(const EncodedFrame& frame) {
  return {frame.begin(), frame.end()};
}

// Writes a correct CRC over whatever the first 14 bytes hold.
void seal(std::vector<std::uint8_t>& bytes) {
  // frame_crc takes a pointer without a length, so the vector must already hold a whole frame. The
  // CRC is stored low byte first: 0xa07c becomes 7c a0, as in the first worked example below.
  const std::uint16_t crc = vq::frame_crc(bytes.data());
  bytes[14] = static_cast<std::uint8_t>(crc & 0xFF);
  bytes[15] = static_cast<std::uint8_t>(crc >> 8);
}

TEST(FrameCrc, MatchesTheCatalogueCheckValue) {
  const std::string check = "123456789";
  EXPECT_EQ(
      vq::crc16_ccitt_false(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()),
      0x29B1);
  // With no bytes the result is the CRC's start value, and the null pointer must not be read.
  EXPECT_EQ(vq::crc16_ccitt_false(nullptr, 0), 0xFFFF);
}

struct WorkedExample {
  CommandFrame frame;
  const char* hex;
};

TEST(FrameEncoding, WorkedExamplesAreByteExact) {
  // Numbers are stored low byte first. In the second frame the flags are 05 (bit 0 for the first
  // bool, bit 2 for the third), sequence 1 is 01 00, servo 500 = 0x01f4 is f4 01, and motor -1000
  // = 0xfc18 is 18 fc.
  const WorkedExample examples[] = {
      {vq::make_command_frame(0, false, false, false, 0, 0),
       "a5 01 00 00 00 00 00 00 00 00 00 00 00 00 7c a0"},
      {vq::make_command_frame(1, true, false, true, 500, -1000),
       "a5 01 05 00 01 00 f4 01 18 fc 00 00 00 00 a2 98"},
      {vq::make_command_frame(65535, false, true, false, -1000, 1000),
       "a5 01 02 00 ff ff 18 fc e8 03 00 00 00 00 9a 71"},
  };
  for (const auto& example : examples) {
    SCOPED_TRACE(example.hex);
    const EncodedFrame encoded = vq::encode_frame(example.frame);
    EXPECT_EQ(vq::hex_line(encoded.data(), encoded.size()), example.hex);
    const auto decoded = vq::decode_frame(encoded.data(), encoded.size());
    ASSERT_TRUE(std::holds_alternative<CommandFrame>(decoded));
    EXPECT_EQ(std::get<CommandFrame>(decoded), example.frame);
  }
}

TEST(FrameEncoding, ConstructorClampsCommands) {
  // 40000 does not fit in 16 signed bits, so clamping has to come before narrowing: wrapped first,
  // it would be -25536 and end at -1000 instead of 1000.
  const CommandFrame frame = vq::make_command_frame(7, true, true, true, 40000, -1001);
  EXPECT_EQ(frame.servo, 1000);
  EXPECT_EQ(frame.motor, -1000);
  EXPECT_EQ(vq::make_command_frame(0, false, false, false, -999, 999).servo, -999);
}

TEST(FrameDecoding, ErrorNames) {
  EXPECT_EQ(vq::frame_error_name(FrameError::InvalidLength), "InvalidLength");
  EXPECT_EQ(vq::frame_error_name(FrameError::InvalidMagic), "InvalidMagic");
  EXPECT_EQ(vq::frame_error_name(FrameError::UnsupportedVersion), "UnsupportedVersion");
  EXPECT_EQ(vq::frame_error_name(FrameError::CrcMismatch), "CrcMismatch");
}

TEST(FrameDecoding, ChecksRunInTheirFixedOrder) {
  // Cases other than the empty one are edits of this good frame. Pairs of faults show the order:
  // magic is judged before version, and version before CRC.
  const auto valid =
      to_vector(vq::encode_frame(vq::make_command_frame(1, true, false, true, 500, -1000)));

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    FrameError expected;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, FrameError::InvalidLength});
  cases.push_back(
      {"15 bytes of a valid frame", {valid.begin(), valid.end() - 1}, FrameError::InvalidLength});
  auto longer = valid;
  longer.push_back(0);
  cases.push_back({"17 bytes starting with a valid frame", longer, FrameError::InvalidLength});
  auto bad_magic = valid;
  bad_magic[0] = 0x5A;
  cases.push_back({"magic 0x5a", bad_magic, FrameError::InvalidMagic});
  auto bad_magic_and_version = bad_magic;
  bad_magic_and_version[1] = 0x02;
  cases.push_back(
      {"bad magic wins over bad version", bad_magic_and_version, FrameError::InvalidMagic});
  auto bad_version_sealed = valid;
  bad_version_sealed[1] = 0x02;
  seal(bad_version_sealed);
  cases.push_back(
      {"version 2 with a correct crc", bad_version_sealed, FrameError::UnsupportedVersion});
  auto bad_version_and_crc = valid;
  bad_version_and_crc[1] = 0x02;
  bad_version_and_crc[15] ^= 0xFF;
  cases.push_back(
      {"bad version wins over bad crc", bad_version_and_crc, FrameError::UnsupportedVersion});
  auto bad_crc = valid;
  bad_crc[14] ^= 0x01;
  cases.push_back({"crc off by one bit", bad_crc, FrameError::CrcMismatch});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = decode(c.bytes);
    ASSERT_TRUE(std::holds_alternative<FrameError>(result));
    EXPECT_EQ(vq::frame_error_name(std::get<FrameError>(result)), vq::frame_error_name(c.expected));
  }
}

// Covers 3 frames x 16 bytes x 8 bits = 384 flips, the CRC's own two bytes included. A CRC-16
// detects every single-bit error; flips in bytes 0 and 1 are caught earlier, by the magic and
// version checks, which decides the expected error.
TEST(FrameDecoding, EverySingleBitFlipIsRejected) {
  const CommandFrame frames[] = {
      vq::make_command_frame(0, false, false, false, 0, 0),
      vq::make_command_frame(1, true, false, true, 500, -1000),
      vq::make_command_frame(65535, false, true, false, -1000, 1000),
  };
  for (const auto& frame : frames) {
    const auto valid = to_vector(vq::encode_frame(frame));
    for (std::size_t byte = 0; byte < vq::kFrameSize; ++byte) {
      for (int bit = 0; bit < 8; ++bit) {
        auto flipped = valid;
        flipped[byte] ^= static_cast<std::uint8_t>(1u << bit);
        const FrameError expected = byte == 0   ? FrameError::InvalidMagic
                                    : byte == 1 ? FrameError::UnsupportedVersion
                                                : FrameError::CrcMismatch;
        const auto result = decode(flipped);
        ASSERT_TRUE(std::holds_alternative<FrameError>(result))
            << "byte " << byte << " bit " << bit << " accepted";
        EXPECT_EQ(std::get<FrameError>(result), expected) << "byte " << byte << " bit " << bit;
      }
    }
  }
}

TEST(FrameDecoding, ClampsOutOfRangeCommands) {
  auto bytes = to_vector(vq::encode_frame(vq::make_command_frame(9, false, false, false, 0, 0)));
  // servo 10000 (0x2710), motor -2000 (0xf830)
  bytes[6] = 0x10;
  bytes[7] = 0x27;
  bytes[8] = 0x30;
  bytes[9] = 0xF8;
  // make_command_frame would clamp these values, so they are written by hand and sealed; without
  // the seal the decoder would stop at the CRC and never reach the clamping.
  seal(bytes);
  auto result = decode(bytes);
  ASSERT_TRUE(std::holds_alternative<CommandFrame>(result));
  EXPECT_EQ(std::get<CommandFrame>(result).servo, 1000);
  EXPECT_EQ(std::get<CommandFrame>(result).motor, -1000);
  EXPECT_EQ(std::get<CommandFrame>(result).seq, 9);

  // The extremes of the 16-bit range.
  bytes[6] = 0x00;
  bytes[7] = 0x80;
  bytes[8] = 0xFF;
  bytes[9] = 0x7F;
  // The bytes changed after the first seal, so the CRC must be written again. Servo 0x8000 is
  // -32768 and motor 0x7fff is 32767; each ends at the nearer limit.
  seal(bytes);
  result = decode(bytes);
  ASSERT_TRUE(std::holds_alternative<CommandFrame>(result));
  EXPECT_EQ(std::get<CommandFrame>(result).servo, -1000);
  EXPECT_EQ(std::get<CommandFrame>(result).motor, 1000);
}

TEST(FrameDecoding, IgnoresUnusedFlagBitsAndReservedBytesUnderAValidCrc) {
  auto bytes =
      to_vector(vq::encode_frame(vq::make_command_frame(0x1234, false, false, false, -5, 6)));
  // 0xFF sets the three known flags and five unused bits. The comparison below holds only if the
  // unused ones leave no trace in the decoded record.
  bytes[2] = 0xFF;
  bytes[3] = 0x55;
  bytes[10] = 0x01;
  bytes[13] = 0x80;
  seal(bytes);
  const auto result = decode(bytes);
  ASSERT_TRUE(std::holds_alternative<CommandFrame>(result));
  EXPECT_EQ(std::get<CommandFrame>(result),
            vq::make_command_frame(0x1234, true, true, true, -5, 6));
}

TEST(FrameDecoding, EncodeThenDecodeReturnsTheSameRecord) {
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<std::int32_t> command(-40000, 40000);
  std::uniform_int_distribution<int> near_limit(-1002, 1002);
  std::uniform_int_distribution<unsigned> seq(0, 65535);
  std::bernoulli_distribution flag(0.5);
  for (int i = 0; i < 20000; ++i) {
    // Even rounds draw from -40000 to 40000, beyond what 16 signed bits hold. Odd rounds draw from
    // -1002 to 1002, so nearly all of their values pass unclamped and a few cross the limit.
    const bool wide = (i % 2) == 0;
    const CommandFrame frame = vq::make_command_frame(
        static_cast<std::uint16_t>(seq(rng)), flag(rng), flag(rng), flag(rng),
        wide ? command(rng) : near_limit(rng), wide ? command(rng) : near_limit(rng));
    const EncodedFrame encoded = vq::encode_frame(frame);
    EXPECT_EQ(encoded[3], 0);
    EXPECT_EQ(encoded[2] & 0xF8, 0);
    const auto decoded = vq::decode_frame(encoded.data(), encoded.size());
    ASSERT_TRUE(std::holds_alternative<CommandFrame>(decoded)) << "iteration " << i;
    ASSERT_EQ(std::get<CommandFrame>(decoded), frame) << "iteration " << i;
  }
}

// The receiver's range check: every field the encoder writes passes, and the
// first field outside the format is named.
struct RangeCase {
  const char* name;
  std::size_t offset;
  // Written from offset on; empty leaves the frame as encoded. The patch must end before byte 14,
  // where seal() puts the CRC.
  std::vector<std::uint8_t> bytes;
  std::optional<vq::FrameRangeError> expected;
};

class FrameRangeTest : public testing::TestWithParam<RangeCase> {};

TEST_P(FrameRangeTest, NamesTheFirstFieldOutsideTheFormat) {
  const RangeCase& test = GetParam();
  // Starts with every flag set and both commands at their limits, a frame that passes, so an error
  // comes from the patch alone.
  std::vector<std::uint8_t> bytes =
      to_vector(vq::encode_frame(vq::make_command_frame(3, true, true, true, 1000, -1000)));
  for (std::size_t i = 0; i < test.bytes.size(); ++i) bytes[test.offset + i] = test.bytes[i];
  seal(bytes);
  EncodedFrame frame{};
  std::copy(bytes.begin(), bytes.end(), frame.begin());
  EXPECT_EQ(vq::check_frame_range(frame), test.expected);
  if (test.expected) {
    EXPECT_FALSE(vq::frame_range_error_text(*test.expected).empty());
  }
}

// ServoBeforeFlags patches bytes 2 to 7: flags 0xff and servo 00 80 = -32768 are both outside the
// format, and the servo must be the one named.
INSTANTIATE_TEST_SUITE_P(
    , FrameRangeTest,
    testing::Values(RangeCase{"AllFlagsAndLimits", 0, {}, std::nullopt},
                    RangeCase{"ServoMinus1000", 6, {0x18, 0xfc}, std::nullopt},
                    RangeCase{"Servo1001", 6, {0xe9, 0x03}, vq::FrameRangeError::ServoOutOfRange},
                    RangeCase{
                        "ServoMinus1001", 6, {0x17, 0xfc}, vq::FrameRangeError::ServoOutOfRange},
                    RangeCase{"Servo7FFF", 6, {0xff, 0x7f}, vq::FrameRangeError::ServoOutOfRange},
                    RangeCase{"Motor8000", 8, {0x00, 0x80}, vq::FrameRangeError::MotorOutOfRange},
                    RangeCase{"FlagBit3", 2, {0x0f}, vq::FrameRangeError::UnknownFlags},
                    RangeCase{"FlagBit7", 2, {0x80}, vq::FrameRangeError::UnknownFlags},
                    RangeCase{"Reserved3", 3, {0x01}, vq::FrameRangeError::ReservedNotZero},
                    RangeCase{"Reserved10", 10, {0x01}, vq::FrameRangeError::ReservedNotZero},
                    RangeCase{"Reserved13", 13, {0x80}, vq::FrameRangeError::ReservedNotZero},
                    RangeCase{"ServoBeforeFlags",
                              2,
                              {0xff, 0x00, 0x00, 0x00, 0x00, 0x80},
                              vq::FrameRangeError::ServoOutOfRange}),
    [](const testing::TestParamInfo<RangeCase>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
