// Requests to end the process on Windows: Ctrl+C, Ctrl+Break, the closing of
// the console, logoff and shutdown arrive at a console control handler,
// which Windows calls on a thread of its own.
#include <windows.h>

#include <mutex>

#include "platform/signals.h"
#include "platform/winerr.h"

namespace vq::platform {
namespace {

std::mutex mu;
std::function<void(const std::string&)>* handler = nullptr;

BOOL WINAPI onCtrl(DWORD type) {
    const char* name = nullptr;
    switch (type) {
        case CTRL_C_EVENT:
            name = "SIGINT";
            break;  // the names the logs show on Linux
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            name = "SIGTERM";
            break;
        default:
            return FALSE;
    }
    std::function<void(const std::string&)> fn;
    {
        std::lock_guard lock(mu);
        if (handler == nullptr) return FALSE;
        fn = *handler;
    }
    fn(name);
    // For the closing events Windows ends the process when this returns;
    // onStop normally ends it first.
    return TRUE;
}

}  // namespace

bool stopRequested(const std::string& name) {
    std::function<void(const std::string&)> fn;
    {
        std::lock_guard lock(mu);
        if (handler == nullptr) return false;
        fn = *handler;
    }
    fn(name);
    return true;
}

Status watchStopRequests(std::function<void(const std::string& name)> onStop) {
    {
        std::lock_guard lock(mu);
        delete handler;
        handler = new std::function<void(const std::string&)>(std::move(onStop));
    }
    if (!SetConsoleCtrlHandler(onCtrl, TRUE)) {
        return errorf("watch stop requests: {}", winErrorText(GetLastError()));
    }
    return ok();
}

}  // namespace vq::platform
