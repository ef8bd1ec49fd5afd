// Serial ports: the ESP32 matching rule, port descriptions, choosing the
// output port, and the link itself on a pseudo-terminal.
#include "transport/serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "app/settings.h"
#include "base/console.h"
#include "support/process.h"
#include "transport/serial_reopen.h"

namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// The tests climb from plain functions on hand-built port entries to real links on a
// pseudo-terminal. usb() makes the entries that the matching, description and port-choice tests
// feed in, and SerialOutputTest wraps them in a lister that counts its calls, so a test can tell
// whether the ports were listed at all. The link tests open the slave side of a pty and check the
// result from its master side, from the errors returned or through a second descriptor. The reopen
// test at the end needs no device: NamedLink stands in for the port, and only the listed USB
// serial number changes.
vq::PortListEntry usb(std::string name, std::uint16_t vid, std::uint16_t pid,
                      std::optional<std::string> manufacturer = std::nullopt,
                      std::optional<std::string> product = std::nullopt) {
  vq::PortListEntry entry;
  entry.name = std::move(name);
  entry.usb = true;
  entry.vid = vid;
  entry.pid = pid;
  entry.manufacturer = std::move(manufacturer);
  entry.product = std::move(product);
  return entry;
}

// The name also becomes the suffix of the generated test name, so it must be unique in the table
// and use only characters that GoogleTest accepts there.
struct MatchCase {
  const char* name;
  vq::PortListEntry entry;
  bool esp32;
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the struct as raw bytes.
void PrintTo(const MatchCase& c, std::ostream* os) {
  *os << c.name;
}

class Esp32MatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(Esp32MatchTest, MatchingRule) {
  EXPECT_EQ(vq::is_esp32_usb_port(GetParam().entry), GetParam().esp32);
}

// Ids and strings would match on their own and only the flag is cleared, so the case fails if the
// rule stops looking at the flag.
vq::PortListEntry not_usb() {
  vq::PortListEntry entry = usb("/dev/ttyS0", 0x303a, 0x1001, "Espressif", "USB JTAG");
  entry.usb = false;
  return entry;
}

// The pair 303a:1001 matches whatever the strings say. With another product id the vendor must
// still be 303a and both strings must be there, compared without regard to case: an Espressif
// maker, and a product that speaks of JTAG or "USB serial". The false cases take these conditions
// away in turn.
INSTANTIATE_TEST_SUITE_P(
    Rule, Esp32MatchTest,
    ::testing::Values(
        MatchCase{"SerialJtagIdsWithoutStrings", usb("a", 0x303a, 0x1001), true},
        MatchCase{"SerialJtagIdsWithOtherStrings", usb("a", 0x303a, 0x1001, "Acme", "Modem"), true},
        MatchCase{"JtagProductEspressifMaker",
                  usb("a", 0x303a, 0x4002, "Espressif Systems", "ESP32-S3 jtag debug unit"), true},
        MatchCase{"UsbSerialInCapitals", usb("a", 0x303a, 0x0002, "ESPRESSIF", "USB SERIAL"), true},
        MatchCase{"JtagInCapitals", usb("a", 0x303a, 0x0002, "EsPrEsSiF Inc", "JTAG"), true},
        MatchCase{"RightStringsOtherVendor",
                  usb("a", 0x10c4, 0x1001, "Espressif", "USB JTAG/serial debug unit"), false},
        MatchCase{"EspressifVendorNoStrings", usb("a", 0x303a, 0x0002), false},
        MatchCase{"ProductWithoutMaker", usb("a", 0x303a, 0x0002, std::nullopt, "USB JTAG"), false},
        MatchCase{"MakerWithoutProduct", usb("a", 0x303a, 0x0002, "Espressif"), false},
        MatchCase{"ProductWordsMissing", usb("a", 0x303a, 0x0002, "Espressif", "USB CDC"), false},
        MatchCase{"UsbSerialNeedsTheSpace", usb("a", 0x303a, 0x0002, "Espressif", "USBSerial"),
                  false},
        MatchCase{"NotUsb", not_usb(), false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(SerialDescriptionTest, FourDigitLowerCaseIdsAndQuestionMarksForAbsentStrings) {
  EXPECT_EQ(vq::describe_serial_port(usb("COM7", 0x303a, 0x1001)),
            "COM7 (VID=303a, PID=1001, manufacturer=?, product=?)");
  // Leading zeros must stay: 0x00ab prints as 00ab and 0x0c0d as 0c0d.
  EXPECT_EQ(vq::describe_serial_port(
                usb("/dev/ttyACM0", 0x00ab, 0x0c0d, "Espressif", "USB JTAG/serial debug unit")),
            "/dev/ttyACM0 (VID=00ab, PID=0c0d, manufacturer=Espressif, "
            "product=USB JTAG/serial debug unit)");
  // The question mark stands for each absent string by itself, and the maker keeps its mixed case
  // here although matching ignores case.
  EXPECT_EQ(vq::describe_serial_port(usb("x", 0x0001, 0xffff, "MiXeD", std::nullopt)),
            "x (VID=0001, PID=ffff, manufacturer=MiXeD, product=?)");
}

// Captures what opening prints and counts the listings. scoped_ holds the address of console_, so
// console_ must be declared first: members are destroyed in reverse order, and the scope has to
// end before its console does.
class SerialOutputTest : public ::testing::Test {
 protected:
  vq::CapturingConsole console_;
  vq::ScopedThreadConsole scoped_{&console_};
  vq::BridgeConfig config_;
  int listings_ = 0;

  // The lambda copies the entries but captures this, so the lister must not outlive the fixture.
  vq::PortLister lister(std::vector<vq::PortListEntry> entries) {
    return [this, entries]() -> vq::Result<std::vector<vq::PortListEntry>> {
      listings_ += 1;
      return entries;
    };
  }
};

TEST_F(SerialOutputTest, NoEsp32IsAnError) {
  auto link = vq::open_serial_output(
      vq::serial_settings(config_),
      lister({usb("/dev/ttyUSB0", 0x10c4, 0xea60, "Silicon Labs", "CP2102")}));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(),
            "could not auto-detect an ESP32 USB serial port; use --serial-port COMx to override");
  // The entry point adds the platform's naming hint for this kind alone.
  EXPECT_EQ(link.error().kind(), vq::ErrorKind::SerialPortNotDetected);
  // Only a successful open is announced; a failure travels in the returned error and leaves the
  // console empty.
  EXPECT_EQ(console_.out(), "");
}

TEST_F(SerialOutputTest, SeveralEsp32sAreAnErrorListingAllInOrder) {
  // The middle entry does not match and must be missing from the message. The other two match by
  // different halves of the rule, one by ids alone and one by its strings, and keep the listing's
  // order: ACM1 stays before ACM0, unsorted.
  auto link = vq::open_serial_output(
      vq::serial_settings(config_),
      lister({usb("/dev/ttyACM1", 0x303a, 0x1001), usb("/dev/ttyUSB0", 0x10c4, 0xea60),
              usb("/dev/ttyACM0", 0x303a, 0x0002, "Espressif", "USB JTAG")}));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(),
            "multiple ESP32 USB serial ports matched; use --serial-port COMx to choose one: "
            "/dev/ttyACM1 (VID=303a, PID=1001, manufacturer=?, product=?), "
            "/dev/ttyACM0 (VID=303a, PID=0002, manufacturer=Espressif, product=USB JTAG)");
  EXPECT_EQ(console_.out(), "");
}

TEST_F(SerialOutputTest, ListingFailureIsReturned) {
  // The lister's own error must come back unchanged, not turned into the message for an undetected
  // port.
  auto link = vq::open_serial_output(
      vq::serial_settings(config_),
      []() -> vq::Result<std::vector<vq::PortListEntry>> { return vq::fail("no sysfs"); });
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(), "no sysfs");
}

TEST_F(SerialOutputTest, TheOneEsp32IsOpenedAndAnnounced) {
  vqtest::PtyPort pty;
  // Differs from the default, which the next test shows to be 115200, so the announcement proves
  // that the configured rate is used.
  config_.baud_rate = 9600;
  auto link = vq::open_serial_output(
      vq::serial_settings(config_),
      lister({usb("/dev/ttyUSB0", 0x10c4, 0xea60), usb(pty.slave_path(), 0x303a, 0x1001)}));
  ASSERT_TRUE(link) << link.error().text();
  EXPECT_EQ((*link)->name(), pty.slave_path());
  EXPECT_EQ(console_.out(), "Serial output enabled on " + pty.slave_path() +
                                " @ 9600 (auto-detected ESP32 USB serial)\n");
}

TEST_F(SerialOutputTest, NamedPortIsOpenedWithoutListing) {
  vqtest::PtyPort pty;
  config_.serial_port = pty.slave_path();
  // Detection would fail on this empty listing, so a link here can only come from the configured
  // name.
  auto link = vq::open_serial_output(vq::serial_settings(config_), lister({}));
  ASSERT_TRUE(link) << link.error().text();
  EXPECT_EQ(listings_, 0);
  EXPECT_EQ(console_.out(), "Serial output enabled on " + pty.slave_path() + " @ 115200\n");
}

TEST_F(SerialOutputTest, NamedPortThatCannotOpenIsAnErrorWithoutAnnouncement) {
  // The lister below offers a matching port on purpose: a named port that cannot be opened must
  // not fall back to detection.
  config_.serial_port = "/dev/vq-no-such-port";
  auto link =
      vq::open_serial_output(vq::serial_settings(config_), lister({usb("x", 0x303a, 0x1001)}));
  ASSERT_FALSE(link);
  EXPECT_NE(link.error().text().find("/dev/vq-no-such-port"), std::string::npos);
  EXPECT_NE(link.error().text().find("No such file or directory"), std::string::npos);
  EXPECT_EQ(listings_, 0);
  EXPECT_EQ(console_.out(), "");
}

// The link on a pseudo-terminal standing in for the ESP32's port.
class PtyLinkTest : public ::testing::Test {
 protected:
  // Gives 0xa0 to 0xaf, all different and all with the top bit set, so a lost, repeated or swapped
  // byte shows, and so does a line that strips bytes to seven bits.
  vq::EncodedFrame frame() const {
    vq::EncodedFrame bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
    return bytes;
  }
  vqtest::PtyPort pty_;
};

TEST_F(PtyLinkTest, OpensWithoutModemLinesAndSendsTheSixteenBytes) {
  // The last argument is the write timeout in milliseconds. A pseudo-terminal has no DTR or RTS
  // lines, so an open that insisted on setting them would fail here.
  auto link = vq::open_serial_port(pty_.slave_path(), 115200, 1000);
  ASSERT_TRUE(link) << link.error().text();
  ASSERT_TRUE(vq::write_frame(**link, frame()));
  const vq::EncodedFrame expected = frame();
  EXPECT_EQ(pty_.read_bytes(16, 2000ms), std::string(expected.begin(), expected.end()));
  // Waits a little longer for stray bytes, such as an added line end, which would only come after
  // the sixteen already read.
  EXPECT_EQ(pty_.read_available(50ms), "") << "nothing added to the frame";
}

TEST_F(PtyLinkTest, LineSettingsAreRaw8N1WithoutFlowControlOrHangupOnClose) {
  auto link = vq::open_serial_port(pty_.slave_path(), 9600, 1000);
  ASSERT_TRUE(link) << link.error().text();
  // Line settings belong to the terminal and not to a descriptor, so this second one reads what
  // the link set. The link must still be open at this point. O_NOCTTY keeps the pty from becoming
  // the test's controlling terminal.
  const int fd = ::open(pty_.slave_path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  termios tio{};
  ASSERT_EQ(::tcgetattr(fd, &tio), 0);
  ::close(fd);
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  // No parity, one stop bit, no RTS/CTS. With HUPCL set, the last close would drop the modem
  // control lines.
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS | HUPCL), 0u);
  // With IXON a received 0x13 would halt output, and ICRNL would turn a received 0x0d into 0x0a.
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL), 0u);
  // Output processing could send a 0x0a inside a frame as 0x0d 0x0a and so shift the bytes after
  // it.
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  // ICANON would hold input back until a line end, ECHO would send received bytes back to the
  // device, and ISIG would turn a byte such as 0x03 into a signal.
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
}

TEST_F(PtyLinkTest, SecondOpenOfTheSamePortFails) {
  auto first = vq::open_serial_port(pty_.slave_path(), 115200, 1000);
  ASSERT_TRUE(first) << first.error().text();
  auto second = vq::open_serial_port(pty_.slave_path(), 115200, 1000);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text().find(pty_.slave_path()), std::string::npos);
  EXPECT_NE(second.error().text().find("busy"), std::string::npos) << second.error().text();
  // The first link still works, and the port is free again once it closes.
  EXPECT_TRUE(vq::write_frame(**first, frame()));
  // Destroys the link while the result object lives on with a null pointer; it is the link's
  // destruction that frees the port.
  first->reset();
  EXPECT_TRUE(vq::open_serial_port(pty_.slave_path(), 115200, 1000));
}

TEST_F(PtyLinkTest, PortThatAcceptsNothingFailsTheWriteAfterTheTimeout) {
  auto opened = vq::open_serial_port(pty_.slave_path(), 115200, 100);
  ASSERT_TRUE(opened) << opened.error().text();
  vq::SerialLink& link = **opened;
  // Nobody reads the master: fill the pty until a write times out.
  auto filled = std::async(std::launch::async, [&] {
    // At most 4096 chunks of 4096 bytes, 16 MiB in all, far more than a pty buffers. The limit
    // only keeps a port that swallows everything from looping without end.
    const std::vector<std::uint8_t> chunk(4096, 0x55);
    for (int i = 0; i < 4096; ++i) {
      vq::Status written = link.write_all(chunk.data(), chunk.size());
      if (!written) return written;
    }
    return vq::Status(vq::fail("the pty never filled up"));
  });
  ASSERT_EQ(filled.wait_for(30s), std::future_status::ready) << "a write blocked";
  vq::Status fill_result = filled.get();
  ASSERT_FALSE(fill_result);
  EXPECT_NE(fill_result.error().text().find("timed out"), std::string::npos)
      << fill_result.error().text();

  // Nothing has been read since, so the pty is still full and even sixteen bytes must time out.
  // The exact text is checked this time, with the 100 ms given at the open.
  auto frame_write = std::async(std::launch::async, [&] { return vq::write_frame(link, frame()); });
  ASSERT_EQ(frame_write.wait_for(10s), std::future_status::ready) << "write_frame blocked";
  vq::Status result = frame_write.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "serial write to " + pty_.slave_path() + " timed out after 100 ms");
}

TEST_F(PtyLinkTest, FarEndGoneFailsTheWrite) {
  auto link = vq::open_serial_port(pty_.slave_path(), 115200, 1000);
  ASSERT_TRUE(link) << link.error().text();
  // Closing the master hangs up the slave, and Linux then fails writes to it with EIO. The error
  // must name that cause and not a timeout.
  pty_.close_master();
  auto write = std::async(std::launch::async, [&] { return vq::write_frame(**link, frame()); });
  ASSERT_EQ(write.wait_for(10s), std::future_status::ready);
  vq::Status result = write.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "serial write to " + pty_.slave_path() + " failed: Input/output error");
}

TEST(SerialPortTest, MissingPortIsAnErrorNamingIt) {
  auto link = vq::open_serial_port("/dev/vq-no-such-port", 115200, 1000);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(), "/dev/vq-no-such-port: No such file or directory");
}

// A reopen takes only the board the first open found, by the USB serial
// number behind the name; a first port without one (a pseudo-terminal) lets
// anything through.
struct SameDeviceCase {
  const char* name;
  std::optional<std::string> first_serial;
  std::optional<std::string> reopened_serial;
  std::optional<std::string> refusal;  // nullopt: accepted
};

// Has a name but no device behind it: writes succeed and go nowhere. The remaining SerialLink
// methods keep their base versions.
class NamedLink : public vq::SerialLink {
 public:
  explicit NamedLink(std::string name) : name_(std::move(name)) {}
  vq::Status write_all(const std::uint8_t*, std::size_t) override { return vq::ok(); }
  const std::string& name() const override { return name_; }

 private:
  std::string name_;
};

TEST(SameDeviceOpenerTest, AcceptsOnlyTheFirstBoardAgain) {
  const std::vector<SameDeviceCase> cases = {
      {"first_without_serial_number", std::nullopt, "B", std::nullopt},
      {"same_board", "A", "A", std::nullopt},
      {"other_board", "A", "B",
       "/dev/ttyACM0 is another device now (USB serial number B, expected A)"},
      {"board_without_serial_number", "A", std::nullopt,
       "/dev/ttyACM0 is another device now (USB serial number none, expected A)"},
  };
  for (const SameDeviceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The lister's answer has to change between building the opener and using it. The lambda holds
    // the shared pointer by value, so copies of the lister see the change too.
    auto listed = std::make_shared<std::optional<std::string>>(c.first_serial);
    const vq::PortLister lister = [listed]() -> vq::Result<std::vector<vq::PortListEntry>> {
      vq::PortListEntry entry = usb("/dev/ttyACM0", 0x303a, 0x1001);
      entry.serial_number = *listed;
      return std::vector<vq::PortListEntry>{entry};
    };
    const NamedLink first("/dev/ttyACM0");
    int opens = 0;
    // The expected serial number must be taken here, while the lister still reports the first
    // board. In other_board the listing says A now and B by the time of the reopen, which gives
    // "B, expected A".
    const vq::SerialOpener reopen = vq::same_device_opener(
        [&opens]() -> vq::Result<std::unique_ptr<vq::SerialLink>> {
          ++opens;
          return std::unique_ptr<vq::SerialLink>(std::make_unique<NamedLink>("/dev/ttyACM0"));
        },
        first, lister);
    *listed = c.reopened_serial;
    const auto reopened = reopen();
    // Building the opener opens nothing, and a refused board is not tried a second time within the
    // call.
    EXPECT_EQ(opens, 1);
    if (c.refusal) {
      ASSERT_FALSE(reopened);
      EXPECT_EQ(reopened.error().text(), *c.refusal);
    } else {
      EXPECT_TRUE(reopened);
    }
  }
}

}  // namespace
