#include "platform/poller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace vq::platform {
namespace {

using namespace std::chrono_literals;

struct pair {
    TcpConnPtr near, far;
};

pair connected(Listener& ln) {
    auto c = dialTcp(ln.addr().str(), 2s);
    EXPECT_TRUE(c);
    auto s = ln.accept();
    EXPECT_TRUE(s);
    return {*s, *c};
}

TEST(Poller, ReportsConnectionsWithBytesOrAtTheirEnd) {
    auto ln = listenTcp("127.0.0.1:0");
    ASSERT_TRUE(ln);
    pair a = connected(**ln), b = connected(**ln), c = connected(**ln);
    auto p = Poller::create();
    ASSERT_TRUE(p) << p.error().msg;
    ASSERT_TRUE((*p)->add(*a.near, 1));
    ASSERT_TRUE((*p)->add(*b.near, 2));
    ASSERT_TRUE((*p)->add(*c.near, 3));

    auto none = (*p)->wait(20ms);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    ASSERT_TRUE(b.far->write(std::string_view("x")));
    c.far->close();
    std::vector<uint64_t> got;
    for (int i = 0; i < 50 && got.size() < 2; i++) {
        auto keys = (*p)->wait(100ms);
        ASSERT_TRUE(keys);
        for (uint64_t k : *keys) {
            if (std::find(got.begin(), got.end(), k) == got.end()) got.push_back(k);
        }
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<uint64_t>{2, 3}));
}

// A listener is reported while connections wait to be accepted, which
// tryAccept then takes without waiting.
TEST(Poller, ReportsAListenerWithConnectionsWaiting) {
    auto ln = listenTcp("127.0.0.1:0");
    ASSERT_TRUE(ln);
    auto p = Poller::create();
    ASSERT_TRUE(p) << p.error().msg;
    ASSERT_TRUE((*p)->add(**ln, 7));
    auto none = (*p)->wait(20ms);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto nothing = (*ln)->tryAccept();
    ASSERT_TRUE(nothing) << nothing.error().msg;
    EXPECT_EQ(*nothing, nullptr);

    auto c = dialTcp((*ln)->addr().str(), 2s);
    ASSERT_TRUE(c);
    auto keys = (*p)->wait(5000ms);
    ASSERT_TRUE(keys);
    EXPECT_EQ(*keys, std::vector<uint64_t>{7});
    auto s = (*ln)->tryAccept();
    ASSERT_TRUE(s) << s.error().msg;
    ASSERT_NE(*s, nullptr);
    EXPECT_EQ((*s)->remoteAddr(), (*c)->localAddr());
    ASSERT_TRUE((*p)->remove(**ln));
    (*ln)->close();
    auto closed = (*ln)->tryAccept();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().code, Error::Closed);
}

// A connection closed before it is removed leaves nothing behind: new
// connections, which the system may give the same descriptor numbers, are
// watched and reported.
TEST(Poller, RemovingAClosedConnectionFreesItsPlace) {
    auto ln = listenTcp("127.0.0.1:0");
    ASSERT_TRUE(ln);
    auto p = Poller::create();
    ASSERT_TRUE(p) << p.error().msg;
    for (uint64_t key = 1; key <= 20; key++) {
        SCOPED_TRACE(key);
        pair c = connected(**ln);
        ASSERT_TRUE((*p)->add(*c.near, key));
        ASSERT_TRUE(c.far->write(std::string_view("x")));
        std::vector<uint64_t> got;
        for (int i = 0; i < 50 && got.empty(); i++) {
            auto keys = (*p)->wait(100ms);
            ASSERT_TRUE(keys);
            got = *keys;
        }
        EXPECT_EQ(got, std::vector<uint64_t>{key});
        c.near->close();
        EXPECT_TRUE((*p)->remove(*c.near));
        c.far->close();
    }
}

// A connection is reported writable while its send buffer has room, for as
// long as it is watched for writing; filling the buffer stops that, and the
// peer reading makes room again.
TEST(Poller, WriteInterestFollowsTheSendBuffer) {
    auto ln = listenTcp("127.0.0.1:0");
    ASSERT_TRUE(ln);
    auto far = dialTcp((*ln)->addr().str(), 2s);
    ASSERT_TRUE(far);
    auto near = (*ln)->accept();
    ASSERT_TRUE(near);
    auto p = Poller::create();
    ASSERT_TRUE(p) << p.error().msg;
    Poller& poller = **p;

    ASSERT_TRUE(poller.add(**near, 7, Poller::Read | Poller::Write));
    ASSERT_FALSE(poller.add(**near, 8, Poller::Read)) << "watched twice";
    auto evs = poller.waitEvents(1s);
    ASSERT_TRUE(evs);
    ASSERT_EQ(evs->size(), 1u);
    EXPECT_EQ((*evs)[0].key, 7u);
    EXPECT_TRUE((*evs)[0].writable);
    EXPECT_FALSE((*evs)[0].readable);

    // Level-triggered: still writable at the next wait, under the new key.
    ASSERT_TRUE(poller.modify(**near, 9, Poller::Read | Poller::Write));
    evs = poller.waitEvents(1s);
    ASSERT_TRUE(evs);
    ASSERT_EQ(evs->size(), 1u);
    EXPECT_EQ((*evs)[0].key, 9u);

    // Full: no longer writable.
    std::vector<uint8_t> chunk(64 * 1024, 'x');
    size_t queued = 0;
    for (;;) {
        auto n = (*near)->tryWrite(chunk);
        ASSERT_TRUE(n) << n.error().msg;
        if (*n == 0) break;
        queued += *n;
    }
    evs = poller.waitEvents(50ms);
    ASSERT_TRUE(evs);
    EXPECT_TRUE(evs->empty());

    // The peer drains it: writable again.
    std::vector<uint8_t> buf(64 * 1024);
    (*far)->setReadDeadline(deadlineIn(5s));
    bool writable = false;
    for (size_t got = 0; got < queued && !writable;) {
        auto n = (*far)->read(buf);
        ASSERT_TRUE(n) << n.error().msg;
        got += *n;
        evs = poller.waitEvents(0ms);
        ASSERT_TRUE(evs);
        writable = !evs->empty() && (*evs)[0].writable;
    }
    EXPECT_TRUE(writable);

    // Read interest only: quiet until the peer writes or leaves.
    ASSERT_TRUE(poller.modify(**near, 9, Poller::Read));
    evs = poller.waitEvents(20ms);
    ASSERT_TRUE(evs);
    EXPECT_TRUE(evs->empty());
    (*far)->close();
    evs = poller.waitEvents(1s);
    ASSERT_TRUE(evs);
    ASSERT_EQ(evs->size(), 1u);
    EXPECT_TRUE((*evs)[0].readable);

    // Removed: never reported again; removing twice is harmless.
    ASSERT_TRUE(poller.remove(**near));
    ASSERT_TRUE(poller.remove(**near));
    evs = poller.waitEvents(20ms);
    ASSERT_TRUE(evs);
    EXPECT_TRUE(evs->empty());
    (*near)->close();
    EXPECT_FALSE(poller.add(**near, 1, Poller::Read)) << "a closed connection";
}

// wake() from another thread ends a wait without a limit; a wake before
// the wait ends the next one.
TEST(Poller, WakeEndsTheWait) {
    auto p = Poller::create();
    ASSERT_TRUE(p) << p.error().msg;
    (*p)->wake();
    (*p)->wake();
    auto evs = (*p)->waitEvents(-1ms);
    ASSERT_TRUE(evs);
    EXPECT_TRUE(evs->empty());

    std::thread waker([&] {
        std::this_thread::sleep_for(20ms);
        (*p)->wake();
    });
    evs = (*p)->waitEvents(-1ms);
    waker.join();
    ASSERT_TRUE(evs);
    EXPECT_TRUE(evs->empty());
    // The wakes were used up: the next wait runs to its timeout.
    evs = (*p)->waitEvents(10ms);
    ASSERT_TRUE(evs);
    EXPECT_TRUE(evs->empty());
}

}  // namespace
}  // namespace vq::platform
