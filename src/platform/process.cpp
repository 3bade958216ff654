// What starting and waiting for a program does the same way on every system;
// process_<system>.cpp has the rest.
#include "platform/process.h"

#include <algorithm>

namespace vq::platform {

bool Process::waitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (out_.find(text) != std::string::npos || err_.find(text) != std::string::npos)
            return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (!pump(std::min(left, std::chrono::milliseconds(100)))) return false;
    }
}

Process::Exit Process::wait(std::chrono::milliseconds timeout) {
    Exit ex;
    if (!endsWithin(timeout)) {
        ex.timedOut = true;
        kill();
        reapKilled();
    }
    // What it wrote before its end is in the pipes; a child it left behind
    // may hold them open for much longer, so the reading is bounded.
    const auto drainEnd = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (pump(std::chrono::milliseconds(50))) {
        if (std::chrono::steady_clock::now() >= drainEnd) break;
    }
    ex.status = status_;
    return ex;
}

}  // namespace vq::platform
