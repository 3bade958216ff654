// Starting programs on Windows: CreateProcessW with pipes for the output.
// Anonymous pipes cannot be waited on with a timeout, so pump() looks at them
// with PeekNamedPipe in short steps.
#include <windows.h>

#include "platform/process.h"
#include "platform/winerr.h"

namespace vq::platform {
namespace {

// Quotes one argument the way the C runtime's command-line parser splits it
// again.
std::wstring quoteArg(const std::wstring& a) {
    // Backslashes alone need no quoting, since the parser treats them specially only before a
    // quote. An empty argument must become "" or it would vanish from the command line.
    if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : a) {
        if (c == L'\\') {
            backslashes++;
            continue;
        }
        // The held-back backslashes are doubled before a quote, plus one to escape it: one
        // backslash and a quote become three backslashes and a quote. Before other characters they
        // stay as they are.
        if (c == L'"')
            out.append(backslashes * 2 + 1, L'\\');
        else
            out.append(backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    // Backslashes at the end come before the closing quote, so they are doubled; otherwise the
    // last one would escape it.
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

HANDLE h(intptr_t v) {
    return reinterpret_cast<HANDLE>(v);
}

}  // namespace

Result<std::unique_ptr<Process>> Process::start(const std::vector<std::string>& argv) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outR, outW, errR, errW;
    if (!CreatePipe(&outR, &outW, &inherit, 0))
        return errorf("pipe: {}", winErrorText(GetLastError()));
    if (!CreatePipe(&errR, &errW, &inherit, 0)) {
        CloseHandle(outR), CloseHandle(outW);
        return errorf("pipe: {}", winErrorText(GetLastError()));
    }
    // Only the child's ends are inherited.
    SetHandleInformation(outR, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errR, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
    std::wstring cmd;
    for (const auto& a : argv) {
        if (!cmd.empty()) cmd += L' ';
        cmd += quoteArg(widen(a));
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul;
    si.hStdOutput = outW;
    si.hStdError = errW;
    PROCESS_INFORMATION pi{};
    // The command line goes in as a writable buffer because CreateProcessW may modify it. Handle
    // inheritance must be on (TRUE) for the child to get its three standard handles.
    const BOOL started = CreateProcessW(widen(argv[0]).c_str(), cmd.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
    // Saved before the CloseHandle calls, which may overwrite the last error.
    const DWORD err = GetLastError();
    // With the parent's write ends closed, the pipes break once the child and whoever inherited
    // its handles are gone, which is how pump() learns of the end.
    CloseHandle(outW);
    CloseHandle(errW);
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    if (!started) {
        CloseHandle(outR), CloseHandle(errR);
        return errorf("start {}: {}", argv[0], winErrorText(err));
    }
    CloseHandle(pi.hThread);
    std::unique_ptr<Process> p(new Process);
    p->pid_ = static_cast<long>(pi.dwProcessId);
    p->proc_ = reinterpret_cast<intptr_t>(pi.hProcess);
    p->outFd_ = reinterpret_cast<intptr_t>(outR);
    p->errFd_ = reinterpret_cast<intptr_t>(errR);
    return p;
}

Process::~Process() {
    if (!exited_) {
        kill();
        wait(std::chrono::seconds(5));
    }
    // The unused marks differ: -1 for the pipes, 0 for the process handle.
    if (outFd_ != -1) CloseHandle(h(outFd_));
    if (errFd_ != -1) CloseHandle(h(errFd_));
    if (proc_ != 0) CloseHandle(h(proc_));
}

bool Process::pump(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (outFd_ == -1 && errFd_ == -1) return false;
        bool got = false;
        // Goes through pointers to the members, so that closing a stream marks it -1 in place and
        // the address tells which string to append to.
        for (intptr_t* fd : {&outFd_, &errFd_}) {
            if (*fd == -1) continue;
            DWORD avail = 0;
            if (!PeekNamedPipe(h(*fd), nullptr, 0, nullptr, &avail, nullptr)) {
                CloseHandle(h(*fd));  // the writer is gone
                *fd = -1;
                // Counts as progress, so the call returns true at once; if both streams have now
                // ended, the next call returns false.
                got = true;
                continue;
            }
            if (avail == 0) continue;
            char buf[4096];
            DWORD n = 0;
            // Asks for no more than what PeekNamedPipe saw, so ReadFile does not block. With 10000
            // bytes waiting, one pass takes 4096 and later calls the rest.
            if (ReadFile(h(*fd), buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr) && n > 0) {
                (fd == &outFd_ ? out_ : err_).append(buf, n);
                got = true;
            }
        }
        // Checked after a full pass, so a timeout of 0 still collects what is there.
        if (got || std::chrono::steady_clock::now() >= end) return true;
        Sleep(5);
    }
}

bool Process::endsWithin(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!exited_) {
        if (WaitForSingleObject(h(proc_), 0) == WAIT_OBJECT_0) {
            DWORD code = 0;
            GetExitCodeProcess(h(proc_), &code);
            exited_ = true;
            status_ = static_cast<int>(code);
            break;
        }
        if (std::chrono::steady_clock::now() >= end) return false;
        // Reading while waiting keeps the child from blocking on a full pipe; the Sleep paces the
        // loop once both streams have ended.
        if (!pump(std::chrono::milliseconds(20))) Sleep(20);
    }
    return true;
}

void Process::reapKilled() {
    // Waits without a limit, so it must follow kill(). TerminateProcess only starts the ending,
    // and the handle is signaled when it is done.
    WaitForSingleObject(h(proc_), INFINITE);
    exited_ = true;
    status_ = 128 + 9;
}

Result<Holdings> holdingsOf(long pid) {
    return errorf("holdings of process {}: not available on this system", pid);
}

// Ends the process as SIGKILL would on Linux (status 137).
void Process::kill() {
    if (!exited_ && proc_ != 0) TerminateProcess(h(proc_), 128 + 9);
}

}  // namespace vq::platform
