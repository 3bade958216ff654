// shaper: a modelled home upload for benchmarks. A TCP forwarder on a
// loopback port that passes every connection on to one target and sends one
// direction of all its connections through a single link of a fixed rate
// behind a router queue of a fixed size: first in, first out, or fair
// queueing (each connection a queue of its own, served in turn).
//
// When the shaped side connects to the shaper (a host that dials out), its
// connections get a small receive buffer, so that what it has handed over
// waits in the modelled queue, where it would wait on a real link, and not
// in a second, hidden one; a shaped side that the shaper dials keeps the
// system's buffer, which holds only that connection's own bytes. The other
// direction
// is forwarded at once. Owns its listener, its connections and their
// threads until destroyed.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "util/result.h"

namespace vq::bench {

struct shaperSettings {
    double bitsPerSecond = 10e6;
    size_t queueBytes = 64 * 1024;
    // The largest piece read and sent at once: a packet's payload.
    size_t packet = 1448;
    // The receive buffer of connections from a shaped sender.
    size_t receiveBuffer = 4 * 1024;
    // Which direction the link carries: from the connecting side to the
    // target (a host that dials out), or back (a host that is dialled).
    bool shapeToTarget = true;
};

class Shaper {
public:
    static Result<std::unique_ptr<Shaper>> start(std::string target, shaperSettings s);
    // Closes the listener and every connection; their threads end soon after.
    ~Shaper();
    Shaper(const Shaper&) = delete;
    Shaper& operator=(const Shaper&) = delete;

    std::string addr() const;
    // Fair queueing on or off (first in, first out).
    void setFair(bool on);

    struct state;

private:
    explicit Shaper(std::shared_ptr<state> s) : st(std::move(s)) {}
    std::shared_ptr<state> st;
};

}  // namespace vq::bench
