// The Windows platform files where they can run without hardware: the atomic
// file writer, the serial port's open failures, the IDNA conversion and the
// dead-peer options on a loopback connection.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "support/process.h"
#include "transport/serial.h"
#include "transport/socket_options.h"
#include "url/url_internal.h"

namespace {

// Counts direct entries of any kind, without descending into subfolders; the iterator leaves out
// the dot entries. It throws if the folder cannot be opened.
std::size_t entries_in(const std::string& folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

TEST(FilesWin32, ReplacesTheWholeFileAndLeavesNoTemporaryFileBehind) {
  vqtest::TempDir dir;
  const std::string path = dir.file("target.txt");
  ASSERT_TRUE(vq::write_file_atomically(path, "first\n"));
  // The second write meets an existing target, the case where a plain rename could be refused on
  // Windows. One entry afterwards means that only the target is left.
  ASSERT_TRUE(vq::write_file_atomically(path, "second, longer\n"));
  EXPECT_EQ(vq::read_text_file(path), "second, longer\n");
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(FilesWin32, AMissingFolderFailsWithThePathAndLeavesNothing) {
  vqtest::TempDir dir;
  const std::string path = dir.file("missing/target.txt");
  vq::Status written = vq::write_file_atomically(path, "x");
  ASSERT_FALSE(written);
  const std::string& text = written.error().text();
  EXPECT_EQ(text.rfind("failed to write " + path + ": ", 0), 0u) << text;
  EXPECT_GT(text.size(), ("failed to write " + path + ": ").size()) << "the reason is given";
  // Zero entries shows that the failed write neither created the missing parent folder nor left a
  // temporary file beside it.
  EXPECT_EQ(entries_in(dir.path()), 0u);
}

TEST(SerialWin32, APortThatDoesNotExistFailsWithItsName) {
  // One name has the usual COM form and the other does not; both must fail with the name first,
  // and an absent port must not be reported as one in use.
  for (const char* name : {"COM200", "NOSUCHPORT"}) {
    auto link = vq::open_serial_port(name, 115200, 100);
    ASSERT_FALSE(link) << name;
    const std::string& text = link.error().text();
    EXPECT_EQ(text.rfind(std::string(name) + ": ", 0), 0u) << text;
    EXPECT_EQ(text.find("port in use"), std::string::npos) << text;
  }
}

TEST(IdnaWin32, TheSystemConversionIsTheOneInUse) {
  EXPECT_EQ(vq::url::detail::idna_backend(), "IdnToAscii");
  // The literal is split because a hex escape takes every hex digit that follows: the c of "cher"
  // would otherwise join \xBC. The two bytes C3 BC are the UTF-8 form of ü.
  auto converted = vq::url::detail::idna_to_ascii(
      "b\xC3\xBC"
      "cher.example");
  ASSERT_TRUE(converted) << converted.error().text();
  EXPECT_EQ(*converted, "xn--bcher-kva.example");
}

TEST(SocketOptionsWin32, DeadPeerDetectionTakesBothSettingsOnALiveConnection) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  asio::io_context io;
  // Port 0 lets the system pick a free port, which local_endpoint then reports to the client.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  // The blocking connect can finish before accept is called because the listening socket queues
  // the connection, so one thread is enough and io is never run.
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  // The second pass sets its values over those of the first on the same two sockets, so changing
  // the options on a live connection is covered too.
  for (const vq::DeadPeerSettings& settings : {vq::kReceiverDeadPeer, vq::kSenderDeadPeer}) {
    vq::Status receiver_side = vq::enable_dead_peer_detection(server, settings);
    EXPECT_TRUE(receiver_side) << receiver_side.error().text();
    vq::Status sender_side = vq::enable_dead_peer_detection(client, settings);
    EXPECT_TRUE(sender_side) << sender_side.error().text();
  }
  // This socket has no system handle behind it, so setting options has to come back as a failed
  // status.
  tcp::socket never_opened(io);
  EXPECT_FALSE(vq::enable_dead_peer_detection(never_opened));
}

TEST(SocketOptionsWin32, OnlyAcceptErrorsAboutOneConnectionAreTransient) {
  namespace error = boost::asio::error;
  // The first two codes concern a single peer, the last two a shortage of descriptors or buffers
  // that can pass; after any of them the listening socket itself is still usable.
  for (const boost::system::error_code code : {boost::system::error_code(error::connection_aborted),
                                               boost::system::error_code(error::connection_reset),
                                               boost::system::error_code(error::no_descriptors),
                                               boost::system::error_code(error::no_buffer_space)}) {
    EXPECT_TRUE(vq::is_transient_accept_error(code)) << code.message();
  }
  // These must not count as transient: operation_aborted is what a cancelled or closed acceptor
  // reports, and retrying on a bad descriptor would fail again each time. eof comes from Asio's
  // own error category, not the system's.
  for (const boost::system::error_code code : {boost::system::error_code(error::bad_descriptor),
                                               boost::system::error_code(error::invalid_argument),
                                               boost::system::error_code(error::operation_aborted),
                                               boost::system::error_code(error::eof)}) {
    EXPECT_FALSE(vq::is_transient_accept_error(code)) << code.message();
  }
}

}  // namespace
