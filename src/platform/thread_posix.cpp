#include <pthread.h>

#include <cstring>
#include <memory>

#include "platform/thread.h"
#include "platform/syserr.h"

namespace vq::platform {
namespace {

void* trampoline(void* arg) {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
    (*fn)();
    return nullptr;
}

}  // namespace

Status spawn(std::function<void()> fn, size_t stackSize) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, stackSize);
    auto* heapFn = new std::function<void()>(std::move(fn));
    pthread_t t;
    const int rc = pthread_create(&t, &attr, trampoline, heapFn);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete heapFn;
        return errorf("start thread: {}", sysErrorText(rc));
    }
    return ok();
}

}  // namespace vq::platform
