// Text conversions at the Win32 API edge, for the *_win32.cpp files only.
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vq {

// UTF-8 to UTF-16 and back; invalid input becomes U+FFFD.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

// The system's message for a GetLastError()/WSAGetLastError() code, in
// UTF-8, without the trailing period and line break.
std::string win32_error_text(unsigned long code);

}  // namespace vq
