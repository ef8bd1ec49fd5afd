// What the virtual controller's two halves share: the fake hidapi library
// (inside the program under test) and VirtualController (inside the test).
//
// Environment of the program under test (read by the fake only):
//   VQ_FAKE_HID_CONFIG  file with the device list, re-read by every hid_enumerate
//   VQ_FAKE_HID_SOCKET  Unix stream socket the fake connects to on every open
//
// Every hid_init appends the line "hid_init" to "<VQ_FAKE_HID_CONFIG>.calls".
//
// Device list: text lines; '#' starts a comment line. Strings are "-" when
// absent, otherwise "x" followed by the bytes in hexadecimal ("x" alone is the
// empty string). Wide strings are given as UTF-8 that may also encode lone
// surrogates (ED A0 80 is U+D800), so a test can hand the program a string that
// is not valid text. Numbers are decimal.
//   init_fail <message>      hid_init returns -1, hid_error(NULL) gives message
//   device <path> <vendor_id> <product_id> <serial> <manufacturer> <product>
//          <release_number> <usage_page> <usage> <interface_number> <bus_type>
//          <open>            (all on one line)
// where <open> is "ok", "file" (the path is opened as a file first, as hidraw
// does: a refusal fails the open with hidapi's text and open()'s errno), "fail"
// (hid_error(NULL) gives NULL) or "fail:" followed directly by the hex-encoded
// error text.
//
// Socket messages, both ways: one type byte, a 32-bit little-endian payload
// length, the payload.
#pragma once

#include <cstdint>

namespace vqfake {

// Test -> fake: what the program's next read returns.
inline constexpr char kMsgReport = 'R';           // payload: the report bytes
inline constexpr char kMsgReadError = 'E';        // payload: hid_error text
inline constexpr char kMsgReadErrorNoText = 'N';  // read fails, hid_error gives NULL
inline constexpr char kMsgTimeout = 'T';          // the read returns 0 at once

// Fake -> test.
inline constexpr char kMsgOpened = 'O';       // payload: the device path
inline constexpr char kMsgReadStarted = 'S';  // payload: int32 timeout in ms
inline constexpr char kMsgClosing = 'C';      // hid_close

inline constexpr std::uint32_t kMaxPayload = 1u << 20;

// hid_error text of a read after the test closed its end of the socket.
inline constexpr char kDisconnectedText[] = "device disconnected";

}  // namespace vqfake
