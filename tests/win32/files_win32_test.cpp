// The Windows key file and recording file: owner-only creation through the
// access list, the refusals, and the system's wording of failures.
#include <windows.h>
// clang-format off
#include <sddl.h>
// clang-format on

#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "base/win32_text.h"
#include "controller/recording.h"
#include "protocol/link_key.h"
#include "support/process.h"

namespace {

// A file whose access list is exactly `sddl`, holding `content`.
void write_with_access(const std::string& path, const std::string& content, const wchar_t* sddl) {
  // The conversion allocates the descriptor, so it is released with LocalFree once CreateFileW has
  // applied it to the new file. A failed ASSERT here leaves only this helper, not the test that
  // called it.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_NE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor,
                                                                 nullptr),
            0);
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  // CREATE_NEW matters: a security descriptor takes effect only when the file is created, and an
  // existing file would keep its own list. The creating handle gets the write access it asks for
  // even where the list grants none, which is how a case with read access alone can still be
  // filled.
  HANDLE file = CreateFileW(vq::widen(path).c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  LocalFree(descriptor);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << vq::win32_error_text(GetLastError());
  DWORD written = 0;
  EXPECT_NE(WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr),
            0);
  CloseHandle(file);
}

// Wine keeps a file's access as a Unix mode and rebuilds the list from it:
// only an owner entry and an everyone-may-read entry survive the round trip,
// so the cases needing any other entry are checked on Windows only.
bool under_wine() {
  // ntdll is loaded in every Windows process, so looking up the module is enough and no reference
  // has to be released. Only Wine's copy exports wine_get_version.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Well-formed key text, the bytes 00 to 1f as 64 hex digits and a line end, so that in the access
// cases the access list alone decides whether loading succeeds.
constexpr char kKeyText[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n";

TEST(LinkKeyFileWin32, AGeneratedKeyIsNewAndLoadsBack) {
  vqtest::TempDir dir;
  const std::string path = dir.file("link.key");
  auto generated = vq::generate_link_key(path);
  ASSERT_TRUE(generated) << generated.error().text();
  EXPECT_EQ(vq::read_text_file(path), vq::link_key_file_text(*generated));
  auto loaded = vq::load_link_key(path);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->bytes(), generated->bytes());

  // The second call must fail on the existing path, and the file is read once more afterwards
  // because an error alone would not show that the first key survived.
  auto again = vq::generate_link_key(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(),
            "link key file " + path + " already exists; it is never overwritten");
  EXPECT_EQ(vq::read_text_file(path), vq::link_key_file_text(*generated));
}

TEST(LinkKeyFileWin32, AFileOpenToEveryUserIsRefusedAndAPrivateOneLoads) {
  vqtest::TempDir dir;
  struct Case {
    const char* name;
    // In these strings D:P starts a protected list that inherits nothing from the temporary
    // folder. WD is everyone, BU the built-in users, AU authenticated users and OW the owner; FR,
    // FW and FA are read, write and full access.
    const wchar_t* sddl;
    // Write access for others is refused just like read access, even when the owner has full
    // control. An entry marked IO applies to children and not to the file itself, so
    // everyone_inherit_only still loads.
    bool loads;
    bool wine_keeps_it;
  } cases[] = {
      {"everyone_read", L"D:P(A;;FR;;;WD)", false, true},
      {"everyone_write", L"D:P(A;;FW;;;WD)(A;;FA;;;OW)", false, false},
      {"users_full", L"D:P(A;;FA;;;BU)", false, false},
      {"authenticated_write", L"D:P(A;;FW;;;AU)(A;;FA;;;OW)", false, false},
      {"owner_only", L"D:P(A;;FA;;;OW)", true, true},
      {"everyone_inherit_only", L"D:P(A;;FA;;;OW)(A;OIIO;FA;;;WD)", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Skips just this case; the rows that survive Wine's mode mapping still run there.
    if (!c.wine_keeps_it && under_wine()) continue;
    const std::string path = dir.file(std::string(c.name) + ".key");
    write_with_access(path, kKeyText, c.sddl);
    auto loaded = vq::load_link_key(path);
    if (c.loads) {
      EXPECT_TRUE(loaded) << loaded.error().text();
    } else {
      ASSERT_FALSE(loaded);
      // rfind with position 0 can match only at the very start, so it returns 0 for a message with
      // this prefix and npos otherwise. The rest of the icacls hint is left open.
      EXPECT_EQ(loaded.error().text().rfind(
                    "link key file " + path + " must not be accessible by other users (icacls ", 0),
                0u)
          << loaded.error().text();
    }
  }
}

TEST(LinkKeyFileWin32, AFolderOrAMissingFileIsAClearError) {
  vqtest::TempDir dir;
  auto folder = vq::load_link_key(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "link key file " + dir.path() + " is not a regular file");

  const std::string missing = dir.file("missing.key");
  auto absent = vq::load_link_key(missing);
  ASSERT_FALSE(absent);
  const std::string prefix = "cannot read link key file " + missing + ": ";
  EXPECT_EQ(absent.error().text().rfind(prefix, 0), 0u) << absent.error().text();
  // The reason is the system's wording, which can vary with language and version, so the test asks
  // only that some text follows the prefix.
  EXPECT_GT(absent.error().text().size(), prefix.size()) << "the reason is given";

  // The parent folder is missing, so creation fails for a reason other than an existing file and
  // must give the other message.
  const std::string uncreatable = dir.file("no-such-dir/link.key");
  auto created = vq::generate_link_key(uncreatable);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text().rfind("cannot create link key file " + uncreatable + ": ", 0),
            0u)
      << created.error().text();
}

TEST(RecordingFileWin32, AFileThatCannotBeCreatedIsAnErrorNamingItAndTheReason) {
  vqtest::TempDir dir;
  const std::string path = dir.file("missing-directory/session.vqr");
  auto writer = vq::RecordingWriter::create(path);
  ASSERT_FALSE(writer);
  const std::string prefix = "cannot create recording " + path + ": ";
  EXPECT_EQ(writer.error().text().rfind(prefix, 0), 0u) << writer.error().text();
  EXPECT_GT(writer.error().text().size(), prefix.size()) << "the reason is given";
}

TEST(RecordingFileWin32, EachLineIsReadableAsSoonAsItIsWritten) {
  vqtest::TempDir dir;
  const std::string path = dir.file("session.vqr");
  auto sink = vq::create_recording_file(path);
  ASSERT_TRUE(sink) << sink.error().text();
  // The sink stays open during both reads. A line held back in a buffer, or a file opened without
  // read sharing, would make the comparison fail; the second read also shows that lines are
  // appended.
  ASSERT_TRUE((*sink)->write_line("velquarin-recording 1\n"));
  EXPECT_EQ(vq::read_text_file(path), "velquarin-recording 1\n");
  ASSERT_TRUE((*sink)->write_line("0 0580807f80808000\n"));
  EXPECT_EQ(vq::read_text_file(path), "velquarin-recording 1\n0 0580807f80808000\n");
}

}  // namespace
