// muxtest: helpers for the multiplexer's tests (test builds only): loopback
// connection pairs, shortened settings and a raw frame peer.
#pragma once

#include <gtest/gtest.h>

#include <ostream>

#include "platform/net.h"
#include "relayproto/mux/frame.h"
#include "relayproto/mux/session.h"
#include "testing/testing.h"
#include "util/bytes.h"

namespace vq::mux {

inline void PrintTo(const header& h, std::ostream* os) {
    *os << "{v" << int(h.version) << " type " << int(h.type) << " flags " << h.flags << " id "
        << h.streamId << " len " << h.length << "}";
}

namespace muxtest {

using namespace std::chrono_literals;

struct connPair {
    platform::ConnPtr a, b;
};

inline connPair tcpPair() {
    auto ln = platform::listenTcp("127.0.0.1:0");
    EXPECT_TRUE(ln) << ln.error().msg;
    auto c = platform::dialTcp((*ln)->addr().str(), 2s);
    EXPECT_TRUE(c) << c.error().msg;
    auto s = (*ln)->accept();
    EXPECT_TRUE(s) << s.error().msg;
    (*ln)->close();
    EXPECT_TRUE((*c)->setNoDelay(true) && (*s)->setNoDelay(true));
    return {*c, *s};
}

// Settings for tests: no keep-alive unless a test asks for it, short
// timers elsewhere.
inline muxConfig testConfig() {
    muxConfig cfg;
    cfg.keepAlive = false;
    cfg.connectionWriteTimeout = 2s;
    return cfg;
}

inline header wu(uint16_t flags, uint32_t id, uint32_t len = 0) {
    return header{protoVersion, typeWindowUpdate, flags, id, len};
}
inline header dataHdr(uint32_t id, uint32_t len, uint16_t flags = 0) {
    return header{protoVersion, typeData, flags, id, len};
}
inline header ping(uint16_t flags, uint32_t value) {
    return header{protoVersion, typePing, flags, 0, value};
}
inline header goAway(uint32_t code) {
    return header{protoVersion, typeGoAway, 0, 0, code};
}

// The other end of a session, speaking raw frames.
struct rawPeer {
    platform::ConnPtr conn;

    void send(const header& h, const Bytes& payload = {}) {
        const headerBytes hb = encodeHeader(h);
        Bytes b(hb.begin(), hb.end());
        b.insert(b.end(), payload.begin(), payload.end());
        ASSERT_TRUE(conn->write(b));
    }
    // The next frame's header; version 0xEE when none came in time.
    header next(std::chrono::milliseconds timeout = 5s) {
        const Bytes b = testing::readN(*conn, headerSize, timeout);
        if (b.size() != headerSize) {
            ADD_FAILURE() << "no frame from the session";
            return header{0xEE, 0, 0, 0, 0};
        }
        return decodeHeader(b.data());
    }
    Bytes payload(size_t n) { return testing::readN(*conn, n); }
    // Reads the payload of data frames until n bytes came; fails on any
    // other frame.
    Bytes readData(uint32_t id, size_t n) {
        Bytes got;
        while (got.size() < n) {
            const header h = next();
            if (h.type != typeData || h.streamId != id) {
                ADD_FAILURE() << "expected data on stream " << id;
                return got;
            }
            const Bytes p = payload(h.length);
            got.insert(got.end(), p.begin(), p.end());
        }
        return got;
    }
    // True when the session closed the connection with no further byte.
    bool seesEof() {
        uint8_t b[1];
        conn->setReadDeadline(platform::deadlineIn(5s));
        auto r = conn->read(b);
        conn->setReadDeadline(platform::noDeadline());
        if (r) ADD_FAILURE() << "unexpected byte " << int(b[0]) << " instead of the end";
        return !r && r.error().isEof();
    }
};

inline Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 31 + seed + i / 251);
    return b;
}

}  // namespace muxtest
}  // namespace vq::mux
