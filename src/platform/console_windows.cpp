// A windowed (GUI-subsystem) program started from a console gets no console
// of its own and, unless the caller redirected them, no valid standard
// streams. Redirected streams (a file or a pipe) are kept as they are:
// reopening them would lose the redirection. Otherwise the process attaches
// to the parent's console and writes there; started by a double-click there
// is none, and output goes nowhere.
#include <windows.h>
// After windows.h, which they need.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include "platform/console.h"
#include "platform/winerr.h"

namespace vq::platform {
namespace {

bool validHandle(DWORD which) {
    const HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
    return GetFileType(h) != FILE_TYPE_UNKNOWN;
}

}  // namespace

std::vector<std::string> startProcess(int, char**) {
    const bool outOk = validHandle(STD_OUTPUT_HANDLE);
    const bool errOk = validHandle(STD_ERROR_HANDLE);
    if ((!outOk || !errOk) && AttachConsole(ATTACH_PARENT_PROCESS)) {
        // Only the streams that had nowhere to go are pointed at the console.
        if (!outOk) std::freopen("CONOUT$", "w", stdout);
        if (!errOk) std::freopen("CONOUT$", "w", stderr);
        // The console shows the program's UTF-8 text as such.
        SetConsoleOutputCP(CP_UTF8);
    }
    // Bytes unchanged: no "\r" before every "\n".
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);

    // The arguments as the system keeps them (UTF-16), not as converted to
    // the ANSI code page for main's argv.
    std::vector<std::string> args;
    int n = 0;
    wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
    if (wargv != nullptr) {
        for (int i = 1; i < n; i++) args.push_back(narrow(wargv[i]));
        LocalFree(wargv);
    }
    return args;
}

bool stderrIsJournal() {
    return false;
}

}  // namespace vq::platform
