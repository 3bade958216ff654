/*
 * Starts threads with _beginthreadex, through startThread for both spawn and Thread::start. The
 * callable travels on the heap to trampoline, which runs and frees it. The handle returned stays
 * open after the thread ends, so spawn closes it at once and Thread keeps it until join.
 */
#include <process.h>
#include <windows.h>

#include <memory>

#include "platform/thread.h"
#include "platform/winerr.h"

namespace vq::platform {
namespace {

unsigned __stdcall trampoline(void* arg) {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
    (*fn)();
    return 0;
}

// Starts fn; the stack size is reserved, not committed, as on Linux.
Result<HANDLE> startThread(std::function<void()> fn, size_t stackSize, unsigned* id) {
    auto* heapFn = new std::function<void()>(std::move(fn));
    const uintptr_t h = _beginthreadex(nullptr, static_cast<unsigned>(stackSize), trampoline,
                                       heapFn, STACK_SIZE_PARAM_IS_A_RESERVATION, id);
    if (h == 0) {
        // No thread took the callable over, so it is freed here.
        delete heapFn;
        return errorf("start thread: {}", winErrorText(GetLastError()));
    }
    return reinterpret_cast<HANDLE>(h);
}

}  // namespace

Status spawn(std::function<void()> fn, size_t stackSize) {
    unsigned id = 0;
    auto h = startThread(std::move(fn), stackSize, &id);
    if (!h) return h.error();
    // Closing the handle does not stop the thread; it only gives up the means to wait for it.
    CloseHandle(*h);
    return ok();
}

Result<Thread> Thread::start(std::function<void()> fn, size_t stackSize) {
    unsigned id = 0;
    auto h = startThread(std::move(fn), stackSize, &id);
    if (!h) return h.error();
    Thread th;
    th.h_ = reinterpret_cast<uintptr_t>(*h);
    th.joinable_ = true;
    return th;
}

void Thread::join() {
    if (!joinable_) return;
    const HANDLE h = reinterpret_cast<HANDLE>(h_);
    WaitForSingleObject(h, INFINITE);
    // The handle is gone after this, so joinable_ must turn false to keep a second join from using
    // it.
    CloseHandle(h);
    joinable_ = false;
}

// Windows keeps no shared table of lock waiters to size.
Status prepareForThreads(size_t) {
    return ok();
}

bool Thread::isCurrent() const {
    return joinable_ && GetThreadId(reinterpret_cast<HANDLE>(h_)) == GetCurrentThreadId();
}

}  // namespace vq::platform
