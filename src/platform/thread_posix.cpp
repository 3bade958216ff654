#include <pthread.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/syserr.h"
#include "platform/thread.h"

namespace vq::platform {
namespace {

void* trampoline(void* arg) {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
    (*fn)();
    return nullptr;
}

// Starts fn; detached or joinable.
Result<pthread_t> startPthread(std::function<void()> fn, size_t stackSize, bool detached) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr,
                                detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
    pthread_attr_setstacksize(&attr, stackSize);
    auto* heapFn = new std::function<void()>(std::move(fn));
    pthread_t t;
    const int rc = pthread_create(&t, &attr, trampoline, heapFn);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete heapFn;
        return errorf("start thread: {}", sysErrorText(rc));
    }
    return t;
}

}  // namespace

Status spawn(std::function<void()> fn, size_t stackSize) {
    auto t = startPthread(std::move(fn), stackSize, true);
    if (!t) return t.error();
    return ok();
}

static_assert(sizeof(pthread_t) <= sizeof(uintptr_t));

Result<Thread> Thread::start(std::function<void()> fn, size_t stackSize) {
    auto t = startPthread(std::move(fn), stackSize, false);
    if (!t) return t.error();
    Thread th;
    th.h_ = static_cast<uintptr_t>(*t);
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
    return joinable_ && pthread_equal(static_cast<pthread_t>(h_), pthread_self());
}

}  // namespace vq::platform
