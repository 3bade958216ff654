#include <signal.h>

#include <memory>
#include <mutex>

#include "platform/signals.h"
#include "platform/syserr.h"
#include "platform/thread.h"

namespace vq::platform {
namespace {
std::mutex mu;
std::shared_ptr<const std::function<void(const std::string&)>> handler;  // guarded by mu
}  // namespace

bool stopRequested(const std::string& name) {
    std::shared_ptr<const std::function<void(const std::string&)>> fn;
    {
        std::lock_guard lock(mu);
        fn = handler;
    }
    if (!fn) return false;
    (*fn)(name);
    return true;
}

Status watchStopRequests(std::function<void(const std::string& name)> onStop) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Held in this thread and, by inheritance, in every thread it starts
    // later; only the watcher below takes them, with sigwait.
    if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
        return errorf("hold stop signals: {}", sysErrorText(rc));
    }
    auto fn = std::make_shared<const std::function<void(const std::string&)>>(std::move(onStop));
    {
        std::lock_guard lock(mu);
        handler = fn;
    }
    Status st = spawn([set, fn] {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            (*fn)(sig == SIGINT ? "SIGINT" : "SIGTERM");
        }
    });
    // Without a watcher the requests must end the process as before.
    if (!st) pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return st;
}

}  // namespace vq::platform
