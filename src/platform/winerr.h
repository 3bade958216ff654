// winerr: texts of Winsock and Win32 error codes as the Linux build shows
// the same failures ("connection refused"), so that messages read alike on
// both systems, and the UTF-8/UTF-16 conversions of the Windows calls. For
// the platform layer and the Windows window and tray files.
#pragma once

#include <string>

namespace vq::platform {

// A Winsock error (WSAGetLastError).
std::string socketErrorText(int err);
// A Win32 error (GetLastError).
std::string winErrorText(unsigned long err);
// Why CreateWindowExW failed, from its GetLastError: the system's error,
// or, when it gives none (as Wine without a display does: no error, or an
// invalid window handle), that the desktop takes no windows.
std::string windowCreateError(unsigned long err);

// UTF-8 to UTF-16 and back, for the system's wide-character calls.
std::wstring widen(const std::string& s);
std::string narrow(const std::wstring& s);

}  // namespace vq::platform
