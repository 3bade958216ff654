// The poller on Windows: WSAPoll over the watched sockets.
#include <winsock2.h>

#include "platform/poller.h"
#include "platform/winerr.h"

namespace vq::platform {

struct Poller::impl {
    std::vector<WSAPOLLFD> fds;
    std::vector<uint64_t> keys;
};

Result<std::unique_ptr<Poller>> Poller::create() {
    return std::unique_ptr<Poller>(new Poller(std::make_unique<impl>()));
}

Status Poller::add(const TcpConn& c, uint64_t key) {
    p_->fds.push_back(WSAPOLLFD{static_cast<SOCKET>(c.core_.fd()), POLLRDNORM, 0});
    p_->keys.push_back(key);
    return ok();
}

Result<std::vector<uint64_t>> Poller::wait(std::chrono::milliseconds timeout) {
    std::vector<uint64_t> keys;
    if (p_->fds.empty()) {
        Sleep(static_cast<DWORD>(timeout.count()));
        return keys;
    }
    const int n = WSAPoll(p_->fds.data(), static_cast<ULONG>(p_->fds.size()),
                          static_cast<INT>(timeout.count()));
    if (n < 0) return errorf("poll: {}", socketErrorText(WSAGetLastError()));
    for (size_t i = 0; i < p_->fds.size(); i++) {
        if (p_->fds[i].revents != 0) keys.push_back(p_->keys[i]);
    }
    return keys;
}

Poller::Poller(std::unique_ptr<impl> p) : p_(std::move(p)) {}
Poller::~Poller() = default;

}  // namespace vq::platform
