// The Windows platform files where they can run without hardware: the atomic
// file writer, the serial port's open failures, and the IDNA conversion.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "support/process.h"
#include "transport/serial.h"
#include "url/url_internal.h"

namespace {

std::size_t entries_in(const std::string& folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

TEST(FilesWin32, ReplacesTheWholeFileAndLeavesNoTemporaryFileBehind) {
  vqtest::TempDir dir;
  const std::string path = dir.file("target.txt");
  ASSERT_TRUE(vq::write_file_atomically(path, "first\n"));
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
  EXPECT_EQ(entries_in(dir.path()), 0u);
}

TEST(SerialWin32, APortThatDoesNotExistFailsWithItsName) {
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
  auto converted = vq::url::detail::idna_to_ascii(
      "b\xC3\xBC"
      "cher.example");
  ASSERT_TRUE(converted) << converted.error().text();
  EXPECT_EQ(*converted, "xn--bcher-kva.example");
}

}  // namespace
