// Controller access: text conversion, the description block and the choice of
// the primary collection. Opening and reading run end to end against the
// virtual controller (tests/e2e).
#include "controller/hid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/console.h"

namespace vq {
namespace {

// An empty optional in expected means the whole string is refused. It is not the same as an empty
// std::string, which is the right result for empty input.
struct WideCase {
  const char* name;
  std::wstring wide;
  std::optional<std::string> expected;
};

class WideToUtf8Test : public ::testing::TestWithParam<WideCase> {};

// The text goes in as a bare pointer, so a case's string ends at its first zero unit; a case
// cannot test an embedded NUL.
TEST_P(WideToUtf8Test, ConvertsOrRejectsTheWholeString) {
  EXPECT_EQ(wide_to_utf8(GetParam().wide.c_str()), GetParam().expected);
}

// hidapi's wide strings carry one code point per wchar_t where it has 32 bits
// (Linux) and UTF-16 where it has 16 (Windows): there a code point above
// U+FFFF becomes a surrogate pair, and one beyond Unicode two low surrogates.
std::wstring units(std::initializer_list<std::uint32_t> codes) {
  std::wstring text;
  for (std::uint32_t code : codes) {
    // Worked example: 0x1F579 - 0x10000 = 0xF579; its upper bits give 0x3D and its lower ten
    // 0x179, so the pair is D83D DD79. For 0x110000 the upper part is 0x400, which pushes the
    // first unit to DC00, a low surrogate with nothing before it.
    if (sizeof(wchar_t) == 2 && code > 0xFFFF) {
      text.push_back(static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10)));
      text.push_back(static_cast<wchar_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
      continue;
    }
    // Values from D800 to DFFF pass through here unchanged at either width, which is how the cases
    // build unpaired surrogates.
    text.push_back(static_cast<wchar_t>(code));
  }
  return text;
}

// The 'V' before a bad unit shows that a valid start is not returned on its own. In the trailing
// case the string's terminator follows the high surrogate, so the converter has to notice that the
// second half never comes.
INSTANTIATE_TEST_SUITE_P(
    Strings, WideToUtf8Test,
    ::testing::Values(WideCase{"empty", L"", std::string()},
                      WideCase{"ascii", L"GREAT PLANES", std::string("GREAT PLANES")},
                      WideCase{"two_and_three_bytes", units({0xE9, 0x20AC}),
                               std::string("\xC3\xA9\xE2\x82\xAC")},
                      WideCase{"last_bmp", units({0xFFFD}), std::string("\xEF\xBF\xBD")},
                      WideCase{"astral", units({0x1F579}), std::string("\xF0\x9F\x95\xB9")},
                      WideCase{"lone_high_surrogate", units({'V', 0xD800, 'Q'}), std::nullopt},
                      WideCase{"lone_low_surrogate", units({0xDFFF}), std::nullopt},
                      WideCase{"trailing_high_surrogate", units({'V', 0xDBFF}), std::nullopt},
                      WideCase{"beyond_unicode", units({0x110000}), std::nullopt}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// Null and empty stay apart: null gives no value, while L"" above gives an empty string.
TEST(WideToUtf8Test, NullIsAbsent) {
  EXPECT_EQ(wide_to_utf8(nullptr), std::nullopt);
}

struct LossyCase {
  const char* name;
  std::string bytes;
  std::string expected;
};

class BytesToTextLossyTest : public ::testing::TestWithParam<LossyCase> {};

TEST_P(BytesToTextLossyTest, ReplacesEachMaximalInvalidSubpart) {
  EXPECT_EQ(bytes_to_text_lossy(GetParam().bytes), GetParam().expected);
}

// A macro rather than a constant, so that it joins the neighbouring literals at compile time. It
// also ends a hex escape before the text that follows, which could otherwise be read as more hex
// digits.
#define FFFD "\xEF\xBF\xBD"

// The number of replacements depends on how far a sequence was still valid. E2 82 is a good start
// of a three-byte character, so it gives one mark. E0 80, ED A0 and F4 90 already fail at the
// second byte, so the lead and each continuation byte after it get a mark of their own: three,
// three and four.
INSTANTIATE_TEST_SUITE_P(
    Paths, BytesToTextLossyTest,
    ::testing::Values(LossyCase{"plain", "/dev/hidraw3", "/dev/hidraw3"},
                      LossyCase{"valid_multibyte", "/dev/h\xC3\xA9/\xF0\x9F\x95\xB9",
                                "/dev/h\xC3\xA9/\xF0\x9F\x95\xB9"},
                      LossyCase{"stray_continuation", "a\x80z", "a" FFFD "z"},
                      LossyCase{"invalid_lead", "\xFF\xFE", FFFD FFFD},
                      LossyCase{"truncated_at_end", "hid\xE2\x82", "hid" FFFD},
                      LossyCase{"truncated_before_ascii", "\xE2\x82x", FFFD "x"},
                      LossyCase{"overlong", "\xC0\xAF", FFFD FFFD},
                      LossyCase{"overlong_three", "\xE0\x80\xAF", FFFD FFFD FFFD},
                      LossyCase{"surrogate", "\xED\xA0\x80", FFFD FFFD FFFD},
                      LossyCase{"above_unicode", "\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},
                      LossyCase{"embedded_nul_kept", std::string("a\0b", 3),
                                std::string("a\0b", 3)}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

#undef FFFD

// Leaves the manufacturer, product and serial texts unset; a test that needs them fills them in
// afterwards.
HidDeviceInfo entry(std::uint16_t vendor, std::uint16_t product, std::uint16_t usage_page,
                    std::uint16_t usage, std::string path) {
  HidDeviceInfo info;
  info.vendor_id = vendor;
  info.product_id = product;
  info.usage_page = usage_page;
  info.usage = usage;
  info.path = std::move(path);
  return info;
}

// The ids keep four hex digits, so 0x0e56 prints as 0e56, while the usages drop leading zeros, so
// 0x0001 prints as 0x1.
TEST(HidDescriptionTest, FiveLinesWithPaddedIdsAndUnpaddedUsages) {
  HidDeviceInfo info = entry(0x1781, 0x0e56, 0x0001, 0x0004, "/dev/hidraw1");
  info.manufacturer_string = "GREAT PLANES";
  info.product_string = "GREAT PLANES Velquarin Elite";
  info.serial_number = "VQ-0001";
  EXPECT_EQ(hid_description_lines(info), (std::vector<std::string>{
                                             "- 1781:0e56 usage_page=0x1 usage=0x4",
                                             "  manufacturer: GREAT PLANES",
                                             "  product: GREAT PLANES Velquarin Elite",
                                             "  serial: VQ-0001",
                                             "  path: /dev/hidraw1",
                                         }));
}

TEST(HidDescriptionTest, AbsentTextsAreUnknownAndPathBytesAreMadeText) {
  // The literal stands for two backslashes, a question mark, one backslash, hid# and the byte FF.
  // Just that last byte is replaced in the output; the backslashes are not escaped.
  HidDeviceInfo info = entry(0x0483, 0x00a5, 0xff00, 0x0000, "\\\\?\\hid#\xFF");
  EXPECT_EQ(hid_description_lines(info), (std::vector<std::string>{
                                             "- 0483:00a5 usage_page=0xff00 usage=0x0",
                                             "  manufacturer: <unknown>",
                                             "  product: <unknown>",
                                             "  serial: <unknown>",
                                             "  path: \\\\?\\hid#\xEF\xBF\xBD",
                                         }));
}

TEST(HidDescriptionTest, DescribeWritesTheLinesToTheConsole) {
  CapturingConsole console;
  // The console is set for the whole process and points at a local object, so it must be reset
  // before the test returns. The checks come after the reset for that reason.
  set_process_console(&console);
  HidDeviceInfo info = entry(0x1781, 0x0e56, 0x000c, 0x0001, "");
  // Present but empty, so the line ends after the label; the unset manufacturer and serial print
  // <unknown>.
  info.product_string = "";
  describe_hid_device(info);
  set_process_console(nullptr);
  EXPECT_EQ(console.out(),
            "- 1781:0e56 usage_page=0xc usage=0x1\n"
            "  manufacturer: <unknown>\n"
            "  product: \n"
            "  serial: <unknown>\n"
            "  path: \n");
  EXPECT_EQ(console.err(), "");
}

// The first four entries each miss on vendor, product, usage page or usage, so dropping one of
// these conditions would pick an earlier entry. The last two both match, and list order decides
// between them.
TEST(FindPrimaryCollectionTest, FirstJoystickCollectionOfTheControllerWins) {
  std::vector<HidDeviceInfo> devices = {
      entry(0x046d, 0xc31c, 0x0001, 0x0004, "other vendor joystick"),
      entry(0x1781, 0x0e57, 0x0001, 0x0004, "other product"),
      entry(0x1781, 0x0e56, 0xff00, 0x0004, "vendor page"),
      entry(0x1781, 0x0e56, 0x0001, 0x0005, "gamepad usage"),
      entry(0x1781, 0x0e56, 0x0001, 0x0004, "first"),
      entry(0x1781, 0x0e56, 0x0001, 0x0004, "second"),
  };
  auto found = find_primary_collection(devices);
  ASSERT_TRUE(found) << found.error().text();
  // The result points into the vector, so it holds just as long as the vector lives and is not
  // resized.
  EXPECT_EQ(*found, &devices[4]) << "the entry in the list is referred to, not copied";
}

TEST(FindPrimaryCollectionTest, ControllerWithoutJoystickCollectionIsNotFound) {
  // An empty list and a controller that shows only other collections end in the same error, so a
  // caller cannot tell them apart by kind or text.
  for (const std::vector<HidDeviceInfo>& devices : {
           std::vector<HidDeviceInfo>{},
           std::vector<HidDeviceInfo>{entry(0x1781, 0x0e56, 0xff00, 0x0001, "vendor page"),
                                      entry(0x1781, 0x0e56, 0x000c, 0x0001, "consumer page")},
       }) {
    auto found = find_primary_collection(devices);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().text(),
              "could not find the primary Velquarin flight-control HID collection");
    EXPECT_EQ(found.error().kind(), ErrorKind::ControllerMissing);
  }
}

}  // namespace
}  // namespace vq
