// The keep-alive and timer thread: pings the other side and runs the open
// and close timers of the session's streams, so that timers cost no thread
// of their own.
#include "relayproto/mux/errors.h"
#include "relayproto/mux/session.h"

namespace vq::mux {

void Session::timerLoop() {
    std::unique_lock lock(mu);
    auto nextPing = Clock::now() + cfg.keepAliveInterval;
    while (!ended) {
        const auto now = Clock::now();
        auto wake = Clock::time_point::max();

        if (cfg.keepAlive) {
            if (pingActive && pingReplied) {
                pingActive = false;
                nextPing = now + cfg.keepAliveInterval;
            }
            if (pingActive) {
                // First the hand-over, then the reply, each within the limit.
                Clock::time_point handedAt;
                const bool handed = sendq->handedOver(pingWaiter, &handedAt);
                const auto limit = (handed ? handedAt : pingSentAt) + cfg.connectionWriteTimeout;
                if (now >= limit) {
                    lock.unlock();
                    diag(fmt::format("keepalive failed: ping {} {}", pingValue,
                                     handed ? "got no reply" : "could not be sent"));
                    end(keepAliveTimeoutError());
                    return;
                }
                wake = limit;
            } else if (now >= nextPing) {
                pingActive = true;
                pingReplied = false;
                pingValue = pingCounter++;
                pingSentAt = now;
                pingWaiter.taken = false;
                pingWaiter.done = false;
                sendq->push(header{protoVersion, typePing, flagSYN, 0, pingValue}, &pingWaiter);
                wake = now + cfg.connectionWriteTimeout;
            } else {
                wake = nextPing;
            }
        }

        while (!ended && !timers.empty() && timers.begin()->first <= now) {
            const timer t = timers.begin()->second;
            timers.erase(timers.begin());
            StreamPtr s = t.stream.lock();
            if (!s) continue;
            auto it = streams.find(t.id);
            if (it == streams.end() || it->second != s) continue;
            if (t.open) {
                if (!awaitingAck.contains(t.id)) continue;
                lock.unlock();
                diag(fmt::format("stream {} got no ACK within {} ms, closing the session", t.id,
                                 cfg.streamOpenTimeout.count()));
                end(sessionShutdownError());
                return;
            }
            lock.unlock();
            const bool reset = s->closeTimedOut();
            lock.lock();
            if (reset) forgetLocked(t.id, s.get());
        }
        if (ended) break;
        if (!timers.empty()) wake = std::min(wake, timers.begin()->first);
        timerSleepsUntil = wake;
        if (wake == Clock::time_point::max()) {
            timerWake.wait(lock);
        } else {
            timerWake.wait_until(lock, wake);
        }
        timerSleepsUntil = Clock::time_point::min();
    }
}

void Session::addTimerLocked(Clock::time_point at, timer t) {
    timers.emplace(at, std::move(t));
    // The timer thread looks at the timers again before it sleeps; while
    // it sleeps, only a timer due before its wake-up needs it woken.
    if (at < timerSleepsUntil) timerWake.notify_one();
}

}  // namespace vq::mux
