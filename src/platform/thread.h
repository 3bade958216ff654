// thread: starting threads with small stacks, so that a server can run one
// thread per connection for thousands of connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "util/result.h"

namespace vq::platform {

constexpr size_t smallStack = 256 * 1024;

// Runs fn on a detached thread with the given stack size. Fails when the
// system cannot make another thread; fn is then not run. On Linux a thread
// whose fn has returned (and whose captures are gone) waits half a second
// for another fn of the same stack size before it ends, so a burst of
// spawns costs a wake-up each instead of a thread start.
Status spawn(std::function<void()> fn, size_t stackSize = smallStack);

// Prepares the process for about this many threads that wait at once. On
// Linux 6.16 and later a process's private table of lock waiters starts with
// 16 slots on a 2-CPU machine, so thousands of waiting threads share a few
// chains that every wake-up walks; this gives the table room for them. Does
// nothing where there is no such table.
Status prepareForThreads(size_t threads);

// A joinable thread with a small stack, for threads that have an owner.
// Joins in its destructor if still joinable (like std::jthread, without a
// stop token). Move-only.
class Thread {
public:
    Thread() = default;
    static Result<Thread> start(std::function<void()> fn, size_t stackSize = smallStack);
    Thread(Thread&& o) noexcept : h_(o.h_), joinable_(o.joinable_) { o.joinable_ = false; }
    Thread& operator=(Thread&& o) noexcept {
        if (this != &o) {
            if (joinable()) join();
            h_ = o.h_;
            joinable_ = o.joinable_;
            o.joinable_ = false;
        }
        return *this;
    }
    ~Thread() {
        if (joinable()) join();
    }

    bool joinable() const { return joinable_; }
    // Waits for the thread to end. Must not be called from the thread itself.
    void join();
    // Whether the calling thread is this thread.
    bool isCurrent() const;

private:
    uintptr_t h_ = 0;  // the system's thread handle
    bool joinable_ = false;
};

}  // namespace vq::platform
