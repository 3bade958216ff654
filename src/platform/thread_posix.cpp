#include <pthread.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/syserr.h"
#include "platform/thread.h"

namespace vq::platform {
namespace {

void* trampoline(void* arg) {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
    (*fn)();
    return nullptr;
}

// Starts entry(arg) on a new thread, detached or joinable; 0 or the error.
int startPthread(void* (*entry)(void*), void* arg, size_t stackSize, bool detached, pthread_t* t) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr,
                                detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
    pthread_attr_setstacksize(&attr, stackSize);
    const int rc = pthread_create(t, &attr, entry, arg);
    pthread_attr_destroy(&attr);
    return rc;
}

// Threads that spawn started wait a while for more work once theirs is
// done, before they end: a server that starts a thread per join then pays
// the system's thread start (and a cold stack) once for a burst of joins,
// not for each; handing work to a waiting thread costs one wake-up. At
// most maxParked wait at once, each for parkTime.
constexpr auto parkTime = std::chrono::milliseconds(500);
constexpr size_t maxParked = 32;

// A thread waiting for work; lives on that thread's stack, and is in the
// pool's list only while it waits.
struct parkedThread {
    std::condition_variable cv;
    std::function<void()> work;  // set by spawn, under the pool's mu
    size_t stackSize = 0;
};

struct threadPool {
    std::mutex mu;
    std::vector<parkedThread*> parked;  // the last parked, the warmest, at the back
};

threadPool& pool() {
    // Never destroyed: waiting threads may outlive the static destructors.
    static threadPool* p = new threadPool;
    return *p;
}

struct pooledStart {
    std::function<void()> fn;
    size_t stackSize;
};

void* pooledMain(void* arg) {
    std::unique_ptr<pooledStart> start(static_cast<pooledStart*>(arg));
    parkedThread self;
    self.stackSize = start->stackSize;
    std::function<void()> fn = std::move(start->fn);
    start.reset();
    threadPool& p = pool();
    for (;;) {
        fn();
        fn = nullptr;  // what it holds goes now, not with the next work
        std::unique_lock lock(p.mu);
        if (p.parked.size() >= maxParked) return nullptr;
        p.parked.push_back(&self);
        if (!self.cv.wait_for(lock, parkTime, [&] { return bool(self.work); })) {
            std::erase(p.parked, &self);
            return nullptr;
        }
        fn = std::move(self.work);
        self.work = nullptr;
    }
}

}  // namespace

Status spawn(std::function<void()> fn, size_t stackSize) {
    threadPool& p = pool();
    {
        std::lock_guard lock(p.mu);
        for (auto it = p.parked.rbegin(); it != p.parked.rend(); ++it) {
            parkedThread* t = *it;
            if (t->stackSize != stackSize) continue;
            p.parked.erase(std::next(it).base());
            t->work = std::move(fn);
            // Under the lock: the thread cannot end before it was told.
            t->cv.notify_one();
            return ok();
        }
    }
    auto* start = new pooledStart{std::move(fn), stackSize};
    pthread_t t;
    if (const int rc = startPthread(pooledMain, start, stackSize, true, &t); rc != 0) {
        delete start;
        return errorf("start thread: {}", sysErrorText(rc));
    }
    return ok();
}

static_assert(sizeof(pthread_t) <= sizeof(uintptr_t));

Result<Thread> Thread::start(std::function<void()> fn, size_t stackSize) {
    auto* heapFn = new std::function<void()>(std::move(fn));
    pthread_t t;
    if (const int rc = startPthread(trampoline, heapFn, stackSize, false, &t); rc != 0) {
        delete heapFn;
        return errorf("start thread: {}", sysErrorText(rc));
    }
    Thread th;
    th.h_ = static_cast<uintptr_t>(t);
    th.joinable_ = true;
    return th;
}

void Thread::join() {
    if (!joinable_) return;
    pthread_join(static_cast<pthread_t>(h_), nullptr);
    joinable_ = false;
}

Status prepareForThreads(size_t threads) {
#ifdef __linux__
    constexpr int prFutexHash = 78;  // PR_FUTEX_HASH, Linux 6.16
    constexpr int prFutexHashSetSlots = 1;
    constexpr size_t maxSlots = 32768;
    size_t slots = 16;
    while (slots < std::min(threads, maxSlots)) slots *= 2;
    if (::prctl(prFutexHash, prFutexHashSetSlots, static_cast<unsigned long>(slots), 0UL, 0UL) !=
        0) {
        if (errno == EINVAL) return ok();  // an older kernel: one table for all processes
        return errorf("size the lock table: {}", sysErrorText(errno));
    }
#else
    (void)threads;
#endif
    return ok();
}

bool Thread::isCurrent() const {
    // joinable_ comes first because h_ names no thread before a start or after a join.
    return joinable_ && pthread_equal(static_cast<pthread_t>(h_), pthread_self());
}

}  // namespace vq::platform
