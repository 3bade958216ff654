/*
 * Turns error numbers into short English phrases by a chain of lookups. A Winsock code without a
 * phrase of its own goes on to the Win32 table, and a code missing there gets the system's own
 * message, trimmed and lower-cased to match the rest. The text for a failed window takes the same
 * way except for two codes. System messages arrive as UTF-16, so the conversion to UTF-8 is part
 * of that path. No function here asks for the last error itself: the caller must fetch the code
 * before another call changes it.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, as Winsock asks.
#include <windows.h>

#include "platform/winerr.h"

namespace vq::platform {

std::string socketErrorText(int err) {
    switch (err) {
        case WSAECONNREFUSED:
            return "connection refused";
        case WSAECONNRESET:
            return "connection reset by peer";
        case WSAECONNABORTED:
            return "software caused connection abort";
        case WSAETIMEDOUT:
            return "connection timed out";
        case WSAEADDRINUSE:
            return "address already in use";
        case WSAEADDRNOTAVAIL:
            return "cannot assign requested address";
        case WSAENETUNREACH:
            return "network is unreachable";
        case WSAEHOSTUNREACH:
            return "no route to host";
        case WSAENETDOWN:
            return "network is down";
        case WSAEHOSTDOWN:
            return "host is down";
        case WSAENETRESET:
            return "network dropped connection on reset";
        case WSAEMSGSIZE:
            return "message too long";
        case WSAEACCES:
            return "permission denied";
        case WSAEINVAL:
            return "invalid argument";
        case WSAENOTCONN:
            return "transport endpoint is not connected";
        case WSAESHUTDOWN:
            return "cannot send after transport endpoint shutdown";
        case WSAEMFILE:
            return "too many open files";
        case WSAENOBUFS:
            return "no buffer space available";
        case WSAEAFNOSUPPORT:
            return "address family not supported by protocol";
        case WSAEPFNOSUPPORT:
            return "protocol family not supported";
        case WSAEPROTONOSUPPORT:
            return "protocol not supported";
        case WSAEWOULDBLOCK:
            return "resource temporarily unavailable";
        case WSAEINPROGRESS:
            return "operation now in progress";
        case WSAEALREADY:
            return "operation already in progress";
        case WSAEINTR:
            return "interrupted system call";
        case WSAENOTSOCK:
            return "socket operation on non-socket";
        case WSAEBADF:
            return "bad file descriptor";
        case WSAEISCONN:
            return "transport endpoint is already connected";
        case WSAEOPNOTSUPP:
            return "operation not supported";
        case WSAEDESTADDRREQ:
            return "destination address required";
        case WSAEFAULT:
            return "bad address";
        case WSANOTINITIALISED:
            return "network subsystem not started";
        // Winsock codes share their number space with Win32 codes, so the system's message table
        // knows them too. WSAHOST_NOT_FOUND, for one, has no case here and gets its text there.
        default:
            return winErrorText(static_cast<unsigned long>(err));
    }
}

std::string winErrorText(unsigned long err) {
    switch (err) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return "no such file or directory";
        case ERROR_ACCESS_DENIED:
            return "permission denied";
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
            return "file exists";
        case ERROR_DIRECTORY:
            return "not a directory";
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return "no space left on device";
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return "the file is in use by another program";
        case ERROR_INVALID_NAME:
            return "invalid argument";
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return "cannot allocate memory";
        default:
            break;
    }
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, hence the
    // cast of &buf and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 as they
    // are, since no arguments are passed for them.
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, err, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
        reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    // n counts characters without the terminator and is 0 on failure, for example when the system
    // has no English text for the code.
    if (n > 0 && buf != nullptr) text = narrow(std::wstring(buf, n));
    if (buf != nullptr) LocalFree(buf);
    // System messages end in a full stop and a line break, which would break up a log line: "The
    // handle is invalid.\r\n" becomes "the handle is invalid" after this loop and the lower-casing
    // below.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' ||
                             text.back() == ' ')) {
        text.pop_back();
    }
    // Covers both a code without a message and one trimmed to nothing, so text[0] below exists.
    if (text.empty()) return "error " + std::to_string(err);
    if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

std::string windowCreateError(unsigned long err) {
    // These two must be caught first: winErrorText would report code 0 as a success message for a
    // window that was not made.
    if (err == ERROR_SUCCESS || err == ERROR_INVALID_WINDOW_HANDLE) {
        return "the desktop takes no windows (no display?)";
    }
    return winErrorText(err);
}

std::wstring widen(const std::string& s) {
    // The system call treats a length of 0 as an error, so empty text never reaches it.
    if (s.empty()) return {};
    // The first call only measures, the second fills. Passing the length, not -1, keeps embedded
    // nulls and leaves the terminator out of n. With no flags set, invalid UTF-8 is replaced, not
    // refused.
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::string narrow(const std::wstring& s) {
    if (s.empty()) return {};
    // Measures in bytes: one character outside the basic plane is two UTF-16 units and four bytes
    // here. The last two arguments must be null for CP_UTF8, or the call fails.
    const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

}  // namespace vq::platform
