// One instance on Windows: a named mutex in the session's namespace says
// who holds it, a named pipe that only this user may open carries a later
// start's word. Both names carry the user's SID, the pipe's also the
// session, since pipe names are seen across sessions.
#include <windows.h>
// windows.h first
#include <sddl.h>

#include <atomic>
#include <cstring>

#include "platform/instance.h"
#include "platform/thread.h"
#include "platform/winerr.h"

namespace vq::platform {
namespace {

constexpr char request[] = "show\n";
constexpr char reply[] = "ok\n";
// How long the holder gives a later start to say what it wants.
constexpr int requestWaitMs = 2000;

Error winError(const std::string& what, DWORD err = GetLastError()) {
    return errorf("{}: {}", what, winErrorText(err));
}

// The SID of the user this process runs as, as text ("S-1-5-21-…").
Result<std::wstring> userSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return winError("open the process token");
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buf(size, '\0');
    std::wstring sid;
    LPWSTR text = nullptr;
    if (GetTokenInformation(token, TokenUser, buf.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
        sid = text;
        LocalFree(text);
    }
    const DWORD err = GetLastError();
    CloseHandle(token);
    if (sid.empty()) return winError("read the user's SID", err);
    return sid;
}

// Waits until the pipe has bytes to read, for at most ms.
bool readable(HANDLE pipe, int ms) {
    const ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(ms);
    for (;;) {
        DWORD avail = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr)) return false;
        if (avail > 0) return true;
        if (GetTickCount64() >= until) return false;
        Sleep(10);
    }
}

// Writes the whole text and reads up to want bytes within ms.
bool exchange(HANDLE pipe, const char* out, size_t outLen, char* in, size_t inLen, int ms,
              DWORD* got) {
    DWORD n = 0;
    if (out && (!WriteFile(pipe, out, static_cast<DWORD>(outLen), &n, nullptr) || n != outLen)) {
        return false;
    }
    if (!in) return true;
    if (!readable(pipe, ms)) return false;
    return ReadFile(pipe, in, static_cast<DWORD>(inLen), got, nullptr) != 0;
}

// Tells the holder of the pipe of this start: true once it answered.
bool tell(const std::wstring& pipeName, int waitMs) {
    HANDLE h = CreateFileW(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Another start is being answered: wait for the pipe's turn.
        if (GetLastError() != ERROR_PIPE_BUSY ||
            !WaitNamedPipeW(pipeName.c_str(), static_cast<DWORD>(waitMs))) {
            return false;
        }
        h = CreateFileW(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
    }
    char buf[8];
    DWORD got = 0;
    const bool told = exchange(h, request, sizeof request - 1, buf, sizeof buf, waitMs, &got) &&
                      got == sizeof reply - 1 && std::memcmp(buf, reply, got) == 0;
    CloseHandle(h);
    return told;
}

class windowsLock final : public InstanceLock {
public:
    windowsLock(HANDLE mutex, std::wstring pipeName, SECURITY_ATTRIBUTES sa,
                PSECURITY_DESCRIPTOR sd)
        : mutex_(mutex), pipeName_(std::move(pipeName)), sa_(sa), sd_(sd) {}

    // The first pipe instance, made before anybody is told that this
    // process holds the instance; false when another process has it.
    Status open() {
        pipe_ = makePipe(FILE_FLAG_FIRST_PIPE_INSTANCE);
        if (pipe_ == INVALID_HANDLE_VALUE) return winError("make the pipe");
        return ok();
    }
    Status start(std::function<void()> otherStart) {
        auto t = Thread::start([this, otherStart = std::move(otherStart)] { serve(otherStart); });
        if (!t) return t.error();
        thread_ = std::move(*t);
        return ok();
    }

    ~windowsLock() override {
        stop_ = true;
        if (thread_.joinable()) {
            // A connection of its own ends the serving thread's wait.
            HANDLE h = CreateFileW(pipeName_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE) CancelSynchronousIo(threadHandle_.load());
            thread_.join();
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        }
        if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
        if (sd_) LocalFree(sd_);
        CloseHandle(mutex_);  // lets go of the instance
    }

private:
    HANDLE makePipe(DWORD extra) {
        return CreateNamedPipeW(
            pipeName_.c_str(), PIPE_ACCESS_DUPLEX | extra,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 64, 64,
            0, &sa_);
    }

    void serve(const std::function<void()>& otherStart) {
        HANDLE self = nullptr;
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0,
                        FALSE, DUPLICATE_SAME_ACCESS);
        threadHandle_ = self;
        while (!stop_) {
            const bool connected =
                ConnectNamedPipe(pipe_, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
            if (stop_) break;
            if (connected) {
                char buf[sizeof request];
                DWORD got = 0;
                if (exchange(pipe_, nullptr, 0, buf, sizeof buf, requestWaitMs, &got) &&
                    got == sizeof request - 1 && std::memcmp(buf, request, got) == 0) {
                    otherStart();
                    (void)exchange(pipe_, reply, sizeof reply - 1, nullptr, 0, 0, nullptr);
                    FlushFileBuffers(pipe_);
                }
            } else {
                Sleep(100);
            }
            DisconnectNamedPipe(pipe_);
        }
        threadHandle_ = nullptr;
        if (self) CloseHandle(self);
    }

    const HANDLE mutex_;
    const std::wstring pipeName_;
    SECURITY_ATTRIBUTES sa_;
    const PSECURITY_DESCRIPTOR sd_;
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    std::atomic<bool> stop_{false};
    std::atomic<HANDLE> threadHandle_{nullptr};
    Thread thread_;
};

}  // namespace

Result<instanceClaim> claimInstance(const std::string& name, std::function<void()> otherStart,
                                    std::chrono::milliseconds wait) {
    auto sid = userSid();
    if (!sid) return sid.error();
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    const std::wstring mutexName = L"Local\\" + widen(name) + L"-" + *sid;
    const std::wstring pipeName =
        L"\\\\.\\pipe\\" + widen(name) + L"-" + *sid + L"-" + std::to_wstring(session);
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(wait.count());
    for (;;) {
        HANDLE mutex = CreateMutexW(nullptr, FALSE, mutexName.c_str());
        if (!mutex) return winError("make the instance's mutex");
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            // Only this user, nobody else, may open the pipe.
            const std::wstring sddl = L"D:P(A;;GA;;;" + *sid + L")";
            PSECURITY_DESCRIPTOR sd = nullptr;
            if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                      &sd, nullptr)) {
                const Error err = winError("make the pipe's security");
                CloseHandle(mutex);
                return err;
            }
            SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
            auto lock = std::make_unique<windowsLock>(mutex, pipeName, sa, sd);
            if (Status st = lock->open(); !st) return st.error();
            if (Status st = lock->start(std::move(otherStart)); !st) return st.error();
            return instanceClaim{std::move(lock)};
        }
        CloseHandle(mutex);
        const ULONGLONG now = GetTickCount64();
        const int left = now < deadline ? static_cast<int>(deadline - now) : 1;
        if (tell(pipeName, left)) return instanceClaim{};
        // The holder is still starting (or just ended): look again.
        if (now >= deadline) return errorf("the running instance does not answer");
        Sleep(50);
    }
}

}  // namespace vq::platform
