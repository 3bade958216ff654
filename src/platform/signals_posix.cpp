#include <signal.h>

#include "platform/signals.h"
#include "platform/syserr.h"
#include "platform/thread.h"

namespace vq::platform {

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
    Status st = spawn([set, onStop = std::move(onStop)] {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            onStop(sig == SIGINT ? "SIGINT" : "SIGTERM");
        }
    });
    // Without a watcher the requests must end the process as before.
    if (!st) pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return st;
}

}  // namespace vq::platform
