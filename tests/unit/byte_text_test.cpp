/*
 * Pins down the exact text that vq::hex_line and vq::diff_report_bytes return for byte buffers,
 * using tables of inputs and expected strings. Buffers go in as pointer and length, so the empty
 * vectors cover length zero, where data() may be null.
 */
#include "bridge/byte_text.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(HexLine, RendersLowerCaseHexSeparatedBySingleSpaces) {
  struct Case {
    Bytes bytes;
    const char* expected;
  };
  const Case cases[] = {
      {{}, ""},
      {{0x0a}, "0a"},
      {{0xa5, 0x01, 0x05, 0x00}, "a5 01 05 00"},
      {{0xff, 0x00, 0xbc}, "ff 00 bc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vq::hex_line(c.bytes.data(), c.bytes.size()), c.expected);
  }
}

TEST(DiffReportBytes, ListsChangedAndNewBytesInIndexOrder) {
  struct Case {
    const char* name;
    Bytes previous;
    Bytes current;
    const char* expected;
  };
  // The current report sets the range: for previous 05 80 11 22 and current 05 85 the text is just
  // "[1] 80->85", and the two bytes that dropped off go unmentioned. Indexes are decimal, values
  // hexadecimal.
  const Case cases[] = {
      {"changed and appended",
       {0x01, 0x02, 0x03},
       {0x01, 0x05, 0x03, 0x04},
       "[1] 02->05, [3] <new>->04"},
      {"shorter current report", {0x01, 0x02, 0x03, 0x04}, {0x01, 0x02}, "<none>"},
      {"identical", {0x05, 0x80, 0x80}, {0x05, 0x80, 0x80}, "<none>"},
      {"both empty", {}, {}, "<none>"},
      {"from empty", {}, {0xab, 0x00}, "[0] <new>->ab, [1] <new>->00"},
      {"shorter but changed", {0x05, 0x80, 0x11, 0x22}, {0x05, 0x85}, "[1] 80->85"},
      {"two-digit index",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0f},
       "[11] 00->0f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vq::diff_report_bytes(c.previous.data(), c.previous.size(), c.current.data(),
                                    c.current.size()),
              c.expected);
  }
}

}  // namespace
