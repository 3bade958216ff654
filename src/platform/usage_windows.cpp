// The process's threads and handles on Windows: a snapshot of the system's
// threads, and the handle count the system keeps per process.
#include <windows.h>
// after windows.h
#include <tlhelp32.h>

#include "platform/usage.h"

namespace vq::platform {

ProcessUsage ownUsage() {
    ProcessUsage u;
    const DWORD self = GetCurrentProcessId();
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap != INVALID_HANDLE_VALUE) {
        THREADENTRY32 t{};
        t.dwSize = sizeof(t);
        size_t n = 0;
        for (BOOL more = Thread32First(snap, &t); more; more = Thread32Next(snap, &t)) {
            if (t.th32OwnerProcessID == self) n++;
        }
        CloseHandle(snap);
        if (n > 0) u.threads = n;
    }
    // A running process always holds handles; none means the system does
    // not count them (Wine answers 0).
    DWORD handles = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &handles) && handles > 0)
        u.descriptors = handles;
    return u;
}

ThreadLimits threadLimits() {
    // Windows bounds threads by memory only.
    return {};
}

}  // namespace vq::platform
