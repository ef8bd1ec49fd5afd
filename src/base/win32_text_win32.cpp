/*
 * Converts between UTF-8 and UTF-16 with two Win32 calls each way, one to measure and one to fill,
 * and turns system error codes into text that passes through narrow.
 */
#include <fmt/format.h>
#include <windows.h>

#include "base/win32_text.h"

namespace vq {

std::wstring widen(std::string_view text) {
  // The API rejects a length of 0, so empty text returns before the call.
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  // Passing an explicit size keeps a terminator out of the count.
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), length);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), length, nullptr, nullptr);
  return out;
}

std::string win32_error_text(unsigned long code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // On failure length is 0 and buffer stays null, so the message is empty and the numeric fallback
  // below is used.
  std::wstring message(buffer != nullptr ? buffer : L"", length);
  LocalFree(buffer);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L'.' || message.back() == L' ')) {
    message.pop_back();
  }
  if (message.empty()) return fmt::format("error {}", code);
  return narrow(message);
}

}  // namespace vq
