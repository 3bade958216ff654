#include <pthread.h>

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
    pthread_attr_setdetachstate(&attr, detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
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

Thread& Thread::operator=(Thread&& o) noexcept {
    if (this != &o) {
        if (joinable()) join();
        h_ = o.h_;
        joinable_ = o.joinable_;
        o.joinable_ = false;
    }
    return *this;
}

Thread::~Thread() {
    if (joinable()) join();
}

void Thread::join() {
    if (!joinable_) return;
    pthread_join(static_cast<pthread_t>(h_), nullptr);
    joinable_ = false;
}

bool Thread::isCurrent() const {
    return joinable_ && pthread_equal(static_cast<pthread_t>(h_), pthread_self());
}

}  // namespace vq::platform
