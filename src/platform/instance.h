// instance: one running window mode per user. The first start holds the
// instance for as long as it lives and hears of every later start; a later
// start finds it, tells it, and ends. On Linux a lock file and a socket in
// the user's runtime folder, which only the user may enter; on Windows a
// named mutex and a named pipe that only the user may open. The system lets
// go of the lock when the process ends, however it ends, so what a crash
// leaves behind never blocks a start.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "util/result.h"

namespace vq::platform {

// The instance, held by the first start: while it lives, each later start
// calls otherStart on a thread of the holder's own.
class InstanceLock {
public:
    virtual ~InstanceLock() = default;  // lets go, and hears no more starts
};

struct instanceClaim {
    // Set for the first start. Null when another process holds the
    // instance; it has been told of this start then.
    std::unique_ptr<InstanceLock> lock;
};

// Claims the instance called name for this user. A holder that is still
// starting gets until wait to answer; one that does not is an error, as is
// a runtime folder that is missing or not the user's own.
Result<instanceClaim> claimInstance(const std::string& name, std::function<void()> otherStart,
                                    std::chrono::milliseconds wait);

}  // namespace vq::platform
