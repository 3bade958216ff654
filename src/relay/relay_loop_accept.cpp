// The event loop's accepting: the loop watches the relay's listener like a
// connection and takes new connections itself, so that a connection's
// header, which usually comes with it, is read on the same thread at once,
// with no wake-up of another thread in between.
#include "relay/relay_loop.h"
#include "relayproto/protocol.h"

namespace vq::relay {

namespace net = vq::platform;
namespace rp = vq::relayproto;

namespace {
// Connections taken per readiness of the listener, so that a flood of them
// cannot hold the loop.
constexpr int acceptBatch = 16;
}  // namespace

void eventLoop::listen(net::ListenerPtr ln, std::function<void(const Error&)> failed) {
    {
        std::lock_guard lock(mu);
        listenAsked = std::move(ln);
        listenFailedAsked = std::move(failed);
    }
    poller->wake();
}

void eventLoop::startListening(net::ListenerPtr ln, std::function<void(const Error&)> failed) {
    listener = std::move(ln);
    listenFailed = std::move(failed);
    if (Status st = poller->add(*listener, listenKey); !st) acceptFailed(st.error());
}

void eventLoop::onListener() {
    const net::Deadline until = net::Clock::now() + r.settings().headerWait;
    for (int i = 0; i < acceptBatch && listener; i++) {
        auto c = listener->tryAccept();
        if (!c) {
            acceptFailed(c.error());
            return;
        }
        if (!*c) return;  // none waits
        acceptPause = std::chrono::milliseconds(0);
        relayStats::add(r.stats.accepted);
        rp::tuneRelayConn(**c);
        held++;
        admit(std::move(*c), until);
    }
}

void eventLoop::acceptFailed(const Error& e) {
    (void)poller->remove(*listener);
    if (e.code != Error::Temporary) {
        listener = nullptr;
        listenResume.reset();
        if (auto failed = std::move(listenFailed)) failed(e);
        return;
    }
    const auto& cfg = r.settings();
    if (acceptPause.count() == 0) {
        r.logf("accept: {}", e.msg);
        acceptPause = cfg.acceptBackoffFirst;
    } else {
        acceptPause = std::min(acceptPause * 2, cfg.acceptBackoffMax);
    }
    listenResume = net::Clock::now() + acceptPause;
}

void eventLoop::resumeListening(net::Deadline now) {
    if (!listenResume || now < *listenResume) return;
    listenResume.reset();
    if (Status st = poller->add(*listener, listenKey); !st) acceptFailed(st.error());
}

}  // namespace vq::relay
