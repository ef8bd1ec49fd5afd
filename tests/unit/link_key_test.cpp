/*
 * Checks how a 32-byte link key is turned into text and an id, written to a new file, and loaded
 * back. Most tests build a key file in a temporary directory of their own, call the loader or the
 * generator, and compare the exact error text, since operators act on it. The loading tests share
 * one known key, held both as bytes and as hex, so a successful load can be compared byte for
 * byte. Wherever a mode matters it is set after the file is written, because the loader judges
 * permissions as well as content.
 */
#include "protocol/link_key.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/files.h"
#include "support/process.h"

namespace {

using vq::LinkKey;

// The text form of counting_key(): the two must stay in step, as tests compare one with the other.
constexpr char kKeyHex[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Byte i holds the value i, so all 32 bytes differ and a swapped, dropped or repeated byte shows
// up in a comparison.
LinkKey counting_key() {
  vq::crypto::HmacKey bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return LinkKey(bytes);
}

// The stream is a temporary, so it is flushed and closed before chmod runs. The chmod sets the
// mode exactly, whatever the umask took away when the file was created.
void write_file(const std::string& path, const std::string& content, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

mode_t file_mode(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  // Keeps the permission bits with setuid, setgid and sticky, and drops the file type: a regular
  // file's 0100600 becomes 0600.
  return info.st_mode & 07777;
}

// No run of 16 characters of the file's text may reach an error message.
void expect_no_key_text(const std::string& error, const std::string& content) {
  // Adding to i rather than subtracting from the size avoids unsigned wrap-around for text shorter
  // than 16 characters, which simply has no windows to check. A key with its newline, 65
  // characters, gives 50 windows.
  for (std::size_t i = 0; i + 16 <= content.size(); ++i) {
    EXPECT_EQ(error.find(content.substr(i, 16)), std::string::npos)
        << "error text holds part of the key file: " << error;
  }
}

TEST(LinkKey, TextFormIsLowerCaseHexWithNewlineAndParsesBack) {
  const LinkKey key = counting_key();
  EXPECT_EQ(vq::link_key_file_text(key), std::string(kKeyHex) + "\n");
  // The text passed in still ends with its newline, so the parser has to accept what the writer
  // produces without trimming by the caller.
  const auto parsed = vq::parse_link_key_text(vq::link_key_file_text(key));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->bytes(), key.bytes());
}

TEST(LinkKey, KeyIdIsTheStartOfTheSha256InHex) {
  // sha256(00 01 .. 1f) = 630dcd29...
  EXPECT_EQ(vq::key_id(counting_key()), "630dcd29");
  vq::crypto::HmacKey other = counting_key().bytes();
  // Turns the last byte from 0x1f into 0x1e. The id must change even for one bit at the far end of
  // the key.
  other[31] ^= 0x01;
  EXPECT_NE(vq::key_id(LinkKey(other)), "630dcd29");
}

TEST(LinkKey, GeneratedFileIsPrivateNewAndLoadsBack) {
  vqtest::TempDir dir;
  // With a umask of 0 nothing is masked off, so 0600 has to come from the generator itself and not
  // from a strict environment.
  for (const mode_t umask_value : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(umask_value);
    // The number is printed in decimal, so umask 022 gives "key-18" and each round gets a path
    // that does not exist yet.
    const std::string path = dir.file("key-" + std::to_string(umask_value));
    // The umask belongs to the whole process. It is put back straight after the call, before an
    // assertion can leave the test early.
    const mode_t previous = ::umask(umask_value);
    auto generated = vq::generate_link_key(path);
    ::umask(previous);
    ASSERT_TRUE(generated) << generated.error().text();
    EXPECT_EQ(file_mode(path), 0600);
    const auto text = vq::read_text_file(path);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, vq::link_key_file_text(*generated));
    EXPECT_EQ(text->size(), vq::kLinkKeyHexDigits + 1);
    // The first character outside lower-case hex must be at index 64, which is the newline;
    // upper-case digits would be found earlier.
    EXPECT_EQ(text->find_first_not_of("0123456789abcdef"), vq::kLinkKeyHexDigits);

    auto loaded = vq::load_link_key(path);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->bytes(), generated->bytes());
  }
}

TEST(LinkKey, TwoGeneratedKeysDiffer) {
  vqtest::TempDir dir;
  auto first = vq::generate_link_key(dir.file("a"));
  auto second = vq::generate_link_key(dir.file("b"));
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->bytes(), second->bytes());
}

TEST(LinkKey, GenerateNeverReplacesWhatIsAlreadyThere) {
  vqtest::TempDir dir;
  const std::string path = dir.file("key");
  write_file(path, "operator's old key\n", 0600);
  auto result = vq::generate_link_key(path);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "link key file " + path + " already exists; it is never overwritten");
  // The optional equals the string only if the file could be read and its content is unchanged.
  EXPECT_EQ(vq::read_text_file(path), "operator's old key\n");

  // Nor follows a link to create a file elsewhere.
  const std::string link = dir.file("dangling");
  // A dangling link looks absent to a check that follows links, such as stat, although the name is
  // taken. Creating through it would put a key at the target.
  ASSERT_EQ(::symlink(dir.file("target").c_str(), link.c_str()), 0);
  EXPECT_FALSE(vq::generate_link_key(link));
  EXPECT_FALSE(vq::read_text_file(dir.file("target")).has_value());
}

TEST(LinkKey, GenerateReportsAnUncreatableFile) {
  vqtest::TempDir dir;
  const std::string path = dir.file("no-such-dir/key");
  auto result = vq::generate_link_key(path);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "cannot create link key file " + path + ": No such file or directory");
}

struct KeyFileCase {
  const char* name;
  std::string content;
  mode_t mode;
  // Empty: the file loads and holds 00 01 .. 1f. Otherwise the error text,
  // with "PATH" standing for the file's path.
  std::string error;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// a dump of the struct's bytes.
void PrintTo(const KeyFileCase& c, std::ostream* os) {
  *os << c.name;
}

class KeyFileTest : public ::testing::TestWithParam<KeyFileCase> {};

TEST_P(KeyFileTest, LoadsOrRefusesWithAClearReason) {
  vqtest::TempDir dir;
  const std::string path = dir.file("link.key");
  write_file(path, GetParam().content, GetParam().mode);
  auto result = vq::load_link_key(path);
  if (GetParam().error.empty()) {
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->bytes(), counting_key().bytes());
    return;
  }
  ASSERT_FALSE(result);
  std::string expected = GetParam().error;
  // Replaces each "PATH", of which the access message has two. The search restarts from the
  // beginning, so the loop ends only because the inserted path does not itself contain "PATH".
  for (auto at = expected.find("PATH"); at != std::string::npos; at = expected.find("PATH")) {
    expected.replace(at, 4, path);
  }
  EXPECT_EQ(result.error().text(), expected);
  expect_no_key_text(result.error().text(), GetParam().content);
}

const std::string kKey = kKeyHex;
const std::string kAccess =
    "link key file PATH must not be accessible by group or others (chmod 600 PATH)";
const std::string kFormat = "link key file PATH must hold 64 hex digits (a 32-byte key)";

// Bad content mostly differs from a good key in one respect: "hex_prefix" and "non_hex_digit" keep
// 64 characters, so the length alone cannot refuse them. "open_and_malformed" expects the access
// message, which fixes that the mode is reported ahead of the format. Whitespace is accepted after
// the key but not before or inside it. The names become test names, so they must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, KeyFileTest,
    ::testing::Values(
        KeyFileCase{"lower_case_with_newline", kKey + "\n", 0600, ""},
        KeyFileCase{"upper_case",
                    "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", 0600, ""},
        KeyFileCase{"no_trailing_newline", kKey, 0600, ""},
        KeyFileCase{"trailing_crlf_and_spaces", kKey + " \t\r\n\n", 0600, ""},
        KeyFileCase{"owner_read_only", kKey + "\n", 0400, ""},
        KeyFileCase{"readable_by_all", kKey + "\n", 0644, kAccess},
        KeyFileCase{"readable_by_group", kKey + "\n", 0640, kAccess},
        KeyFileCase{"writable_by_group", kKey + "\n", 0620, kAccess},
        KeyFileCase{"readable_by_others", kKey + "\n", 0604, kAccess},
        KeyFileCase{"writable_by_others", kKey + "\n", 0602, kAccess},
        KeyFileCase{"group_execute_only", kKey + "\n", 0610, kAccess},
        KeyFileCase{"open_and_malformed", "not a key\n", 0666, kAccess},
        KeyFileCase{"empty", "", 0600, kFormat},
        KeyFileCase{"one_digit_short", kKey.substr(1) + "\n", 0600, kFormat},
        KeyFileCase{"one_digit_long", kKey + "0\n", 0600, kFormat},
        KeyFileCase{"sixteen_bytes", kKey.substr(0, 32) + "\n", 0600, kFormat},
        KeyFileCase{"key_twice", kKey + "\n" + kKey + "\n", 0600, kFormat},
        KeyFileCase{"non_hex_digit", "g" + kKey.substr(1) + "\n", 0600, kFormat},
        KeyFileCase{"last_digit_not_hex", kKey.substr(0, 63) + "z\n", 0600, kFormat},
        KeyFileCase{"leading_space", " " + kKey + "\n", 0600, kFormat},
        KeyFileCase{"hex_prefix", "0x" + kKey.substr(2) + "\n", 0600, kFormat},
        KeyFileCase{"space_inside", kKey.substr(0, 32) + " " + kKey.substr(32) + "\n", 0600,
                    kFormat},
        KeyFileCase{"nul_after_key", kKey + std::string(1, '\0'), 0600, kFormat},
        KeyFileCase{"huge", std::string(100000, ' '), 0600,
                    "link key file PATH is too large to be a key file"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(LinkKeyFile, MissingFileIsAClearError) {
  vqtest::TempDir dir;
  const std::string path = dir.file("absent.key");
  auto result = vq::load_link_key(path);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "cannot read link key file " + path + ": No such file or directory");
}

TEST(LinkKeyFile, DirectoryIsNotAKeyFile) {
  vqtest::TempDir dir;
  // Without group and other bits the access rule has nothing to object to, so the refusal must be
  // about the file type.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  auto result = vq::load_link_key(dir.path());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "link key file " + dir.path() + " is not a regular file");
}

TEST(LinkKeyFile, UnreadableFileIsAClearError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files of any mode";
  vqtest::TempDir dir;
  const std::string path = dir.file("locked.key");
  // Owner write only: no bit for group or others is set, so the failure comes from opening the
  // file and not from the access rule.
  write_file(path, kKey + "\n", 0200);
  auto result = vq::load_link_key(path);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "cannot read link key file " + path + ": Permission denied");
}

TEST(LinkKeyFile, ModeIsCheckedOnTheFileALinkPointsTo) {
  vqtest::TempDir dir;
  const std::string target = dir.file("real.key");
  const std::string link = dir.file("link.key");
  // On Linux a link's own mode reads 0777. Refusing at 0644 and loading at 0600 through the same
  // link shows that the target's mode decides.
  write_file(target, kKey + "\n", 0644);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(vq::load_link_key(link));
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  EXPECT_TRUE(vq::load_link_key(link));
}

// The key as systemd hands it to the service (LoadCredential=): a read-only
// file in $CREDENTIALS_DIRECTORY, 0440 where an access list lets the
// service's user read a root-owned file. Accepted only there, and only while
// the directory keeps others out.
struct CredentialCase {
  const char* name;
  mode_t directory_mode;
  mode_t file_mode;
  bool named_directory;  // CREDENTIALS_DIRECTORY names the file's directory
  bool loads;
};

TEST(LinkKeyFile, AServiceCredentialWithGroupReadLoadsOnlyInItsPrivateDirectory) {
  // The second row is the widest combination that loads; each row after it changes one thing, such
  // as 0550 to 0555 for the directory or 0440 to 0460 for the file.
  const std::vector<CredentialCase> cases = {
      {"credential_0400", 0500, 0400, true, true},
      {"credential_0440_access_list_mask", 0550, 0440, true, true},
      {"same_file_outside_the_credentials", 0550, 0440, false, false},
      {"credentials_directory_open_to_others", 0555, 0440, true, false},
      {"credentials_directory_group_writable", 0570, 0440, true, false},
      {"credential_group_writable", 0550, 0460, true, false},
      {"credential_readable_by_others", 0550, 0444, true, false},
  };
  const char* saved = std::getenv("CREDENTIALS_DIRECTORY");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv
  // changes the variable.
  const std::optional<std::string> restore =
      saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;
  for (const CredentialCase& c : cases) {
    SCOPED_TRACE(c.name);
    vqtest::TempDir dir;
    const std::string credentials = dir.file("credentials");
    const std::string elsewhere = dir.file("elsewhere");
    ASSERT_EQ(::mkdir(credentials.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    const std::string path = credentials + "/link-key";
    write_file(path, kKey + "\n", c.file_mode);
    // The directory is narrowed only after the file is in it, since 0500 and 0550 would stop an
    // ordinary owner from creating it. The 0700 at the end of the round lets the file be deleted
    // again.
    ASSERT_EQ(::chmod(credentials.c_str(), c.directory_mode), 0);
    // The negative case names a real directory that merely isn't the file's, so the variable being
    // set is not enough.
    ASSERT_EQ(
        ::setenv("CREDENTIALS_DIRECTORY", (c.named_directory ? credentials : elsewhere).c_str(), 1),
        0);
    auto result = vq::load_link_key(path);
    EXPECT_EQ(static_cast<bool>(result), c.loads) << (result ? "" : result.error().text());
    // The second condition keeps error() from being called on a load that unexpectedly succeeded.
    if (!c.loads && !result) {
      EXPECT_NE(result.error().text().find("must not be accessible by group or others"),
                std::string::npos);
    }
    ::chmod(credentials.c_str(), 0700);
  }
  // Without the variable, group read is refused as anywhere else.
  ::unsetenv("CREDENTIALS_DIRECTORY");
  vqtest::TempDir dir;
  const std::string path = dir.file("link-key");
  write_file(path, kKey + "\n", 0440);
  EXPECT_FALSE(vq::load_link_key(path));
  if (restore) ::setenv("CREDENTIALS_DIRECTORY", restore->c_str(), 1);
}

}  // namespace
