// The key file on Windows. There are no mode bits: what keeps the key
// private is the file's access list. A new key file gets a protected access
// list (nothing inherited from the folder) that grants the creating user
// alone full access. Loading refuses a file owned by anyone but the user
// running the program, SYSTEM or Administrators, and a file whose access list
// lets anyone else in: no list at all, or an allow entry for any other account
// or group (whatever it names) that grants read, write, WRITE_DAC,
// WRITE_OWNER or DELETE. SYSTEM and Administrators are trusted as root is on
// Linux.
#include <windows.h>
// clang-format off
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <memory>

#include "base/win32_text.h"
#include "protocol/link_key_file.h"

namespace vq::link_key_file {
namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};

std::string read_error(const std::string& path, DWORD code) {
  return fmt::format("cannot read link key file {}: {}", path, win32_error_text(code));
}

std::string create_error(const std::string& path, DWORD code) {
  return fmt::format("cannot create link key file {}: {}", path, win32_error_text(code));
}

// Rights that let an account read the key, change it, or change who may.
constexpr ACCESS_MASK kGuardedRights = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA |
                                       GENERIC_READ | GENERIC_WRITE | GENERIC_ALL | WRITE_DAC |
                                       WRITE_OWNER | DELETE | MAXIMUM_ALLOWED;

// The token's user, as a SID buffer.
Result<std::unique_ptr<std::uint8_t[]>> current_user() {
  HANDLE raw_token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token) == 0) {
    return fail(win32_error_text(GetLastError()));
  }
  UniqueHandle token(raw_token);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[size]);
  if (GetTokenInformation(token.get(), TokenUser, buffer.get(), size, &size) == 0) {
    return fail(win32_error_text(GetLastError()));
  }
  return buffer;
}

PSID user_sid(const std::unique_ptr<std::uint8_t[]>& token_user) {
  return reinterpret_cast<TOKEN_USER*>(token_user.get())->User.Sid;
}

bool is_trusted(PSID sid, PSID user) {
  return EqualSid(sid, user) != 0 || IsWellKnownSid(sid, WinLocalSystemSid) != 0 ||
         IsWellKnownSid(sid, WinBuiltinAdministratorsSid) != 0;
}

// True when the list lets an account other than the owner, the user, SYSTEM
// or Administrators read or change the key, or change the list.
bool open_to_others(const ACL* dacl, PSID owner, PSID user) {
  if (dacl == nullptr) return true;  // no list: no restriction at all
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (GetAce(const_cast<ACL*>(dacl), i, &entry) == 0) return true;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;  // applies to children only
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return true;  // callback, object, ...: unjudged
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & kGuardedRights) == 0) continue;
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (EqualSid(sid, owner) != 0 || is_trusted(sid, user)) continue;
    return true;
  }
  return false;
}

// "D:P(A;;FA;;;S-1-5-21-...)": full access for the current user, nothing
// inherited, nobody else.
Result<std::wstring> owner_only_sddl() {
  Result<std::unique_ptr<std::uint8_t[]>> user = current_user();
  if (!user) return fail(user.error());
  wchar_t* sid_text = nullptr;
  if (ConvertSidToStringSidW(user_sid(*user), &sid_text) == 0) {
    return fail(win32_error_text(GetLastError()));
  }
  std::unique_ptr<wchar_t, LocalFreer> owned_text(sid_text);
  return std::wstring(L"D:P(A;;FA;;;") + sid_text + L")";
}

}  // namespace

Result<std::string> read_private(const std::string& path, std::size_t max_size) {
  // Backup semantics let a folder open too, so that it is named as what it is
  // rather than failing with "access denied".
  UniqueHandle file(CreateFileW(widen(path).c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    file.release();
    return fail(read_error(path, GetLastError()));
  }
  // The handle, not the name, is checked: what is read is what was checked.
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(file.get(), &info) == 0) {
    return fail(read_error(path, GetLastError()));
  }
  if (GetFileType(file.get()) != FILE_TYPE_DISK ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return fail(fmt::format("link key file {} is not a regular file", path));
  }
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD looked_up = GetSecurityInfo(file.get(), SE_FILE_OBJECT,
                                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                          &owner, nullptr, &dacl, nullptr, &descriptor);
  if (looked_up != ERROR_SUCCESS) return fail(read_error(path, looked_up));
  std::unique_ptr<void, LocalFreer> owned_descriptor(descriptor);
  Result<std::unique_ptr<std::uint8_t[]>> user = current_user();
  if (!user)
    return fail(fmt::format("cannot read link key file {}: {}", path, user.error().text()));
  // Someone else's file is a key that someone else can change.
  if (owner == nullptr || !is_trusted(owner, user_sid(*user))) {
    return fail(fmt::format("link key file {} belongs to another user", path));
  }
  if (open_to_others(dacl, owner, user_sid(*user))) {
    return fail(
        fmt::format("link key file {} must not be accessible by other users "
                    "(icacls {} /inheritance:r /grant:r %USERNAME%:F)",
                    path, path));
  }
  std::string text;
  char buffer[512];
  while (text.size() <= max_size) {
    DWORD got = 0;
    if (ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) == 0) {
      return fail(read_error(path, GetLastError()));
    }
    if (got == 0) break;
    text.append(buffer, got);
  }
  SecureZeroMemory(buffer, sizeof buffer);
  if (text.size() > max_size) {
    SecureZeroMemory(text.data(), text.size());
    return fail(fmt::format("link key file {} is too large to be a key file", path));
  }
  return text;
}

Status create_private(const std::string& path, std::string_view content) {
  Result<std::wstring> sddl = owner_only_sddl();
  if (!sddl)
    return fail(create_error(path, ERROR_INVALID_SECURITY_DESCR) + ": " + sddl.error().text());
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl->c_str(), SDDL_REVISION_1,
                                                           &descriptor, nullptr) == 0) {
    return fail(create_error(path, GetLastError()));
  }
  std::unique_ptr<void, LocalFreer> owned_descriptor(descriptor);
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  const std::wstring wide_path = widen(path);
  // CREATE_NEW never follows into or replaces anything already at the name.
  HANDLE file = CreateFileW(wide_path.c_str(), GENERIC_WRITE | DELETE, 0, &security, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
      return fail(fmt::format("link key file {} already exists; it is never overwritten", path));
    }
    return fail(create_error(path, error));
  }
  DWORD failure = 0;
  while (failure == 0 && !content.empty()) {
    DWORD written = 0;
    if (WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) ==
        0) {
      failure = GetLastError();
      break;
    }
    content.remove_prefix(written);
  }
  if (failure == 0 && FlushFileBuffers(file) == 0) failure = GetLastError();
  if (failure != 0) {
    // Deleted through the handle: the file this run created, never one that
    // took its name meanwhile.
    FILE_DISPOSITION_INFO dispose{};
    dispose.DeleteFile = TRUE;
    SetFileInformationByHandle(file, FileDispositionInfo, &dispose, sizeof dispose);
    CloseHandle(file);
    return fail(create_error(path, failure));
  }
  if (CloseHandle(file) == 0) return fail(create_error(path, GetLastError()));
  return ok();
}

}  // namespace vq::link_key_file
