// Two sessions talking over a loopback TCP connection.
#include "relayproto/mux/session.h"

#include <gtest/gtest.h>

#include <thread>

#include "relayproto/mux/muxtest.h"

namespace vq::mux {
namespace {

using namespace muxtest;

// The sessions are shared, but the streams incomingStream creates hold only a weak reference to
// theirs, so a stream can outlive the pointer kept here.
struct sessionPair {
    std::shared_ptr<Session> client, server;
};

sessionPair startPair(muxConfig cfg = testConfig()) {
    connPair p = tcpPair();
    auto c = Session::client(p.a, cfg);
    auto s = Session::server(p.b, cfg);
    EXPECT_TRUE(c && s);
    return {*c, *s};
}

// Opens a stream on one side and accepts it on the other.
std::pair<StreamPtr, StreamPtr> openAccept(Session& from, Session& to) {
    // Both calls run on this thread, so open() has to return before the other side accepts;
    // accept() then waits until the peer's reader has queued the stream.
    auto a = from.open();
    EXPECT_TRUE(a) << a.error().msg;
    auto b = to.accept();
    EXPECT_TRUE(b) << b.error().msg;
    // Failure gives a pair of null pointers, which is why callers check a stream before using it.
    if (!a || !b) return {};
    EXPECT_EQ((*a)->id(), (*b)->id());
    return {*a, *b};
}

TEST(MuxSession, DefaultSettings) {
    const muxConfig cfg = defaultConfig();
    // With 256 streams waiting to be accepted, the next one is answered with a reset instead of
    // being queued.
    EXPECT_EQ(cfg.backlog, 256u);
    EXPECT_TRUE(cfg.keepAlive);
    EXPECT_EQ(cfg.keepAliveInterval, std::chrono::seconds(15));
    // With prompt hand-over, a peer that falls silent right after answering a ping is dropped
    // about 25 seconds later: 15 until the next ping, then 10 for its reply.
    EXPECT_EQ(cfg.connectionWriteTimeout, std::chrono::seconds(10));
    // The read loop puts off waking a reader for at most a quarter of this, 65536 bytes; with full
    // 16384-byte frames the fifth header triggers the wake-up.
    EXPECT_EQ(cfg.maxWindow, 262144u);
    // Running out of this time ends the whole session, not just the stream that got no ACK.
    EXPECT_EQ(cfg.streamOpenTimeout, std::chrono::seconds(75));
    EXPECT_EQ(cfg.streamCloseTimeout, std::chrono::seconds(300));
    EXPECT_EQ(cfg.maxFrame, 16384u);
}

TEST(MuxSession, StreamsBothWays) {
    sessionPair p = startPair();
    auto [c1, s1] = openAccept(*p.client, *p.server);
    auto [s2, c2] = openAccept(*p.server, *p.client);
    ASSERT_TRUE(c1 && s2);
    // Ids chosen by the two sides must not meet, since a SYN for an id already in the map is a
    // protocol error that ends the session.
    EXPECT_EQ(c1->id(), 1u);
    EXPECT_EQ(s2->id(), 2u);
    ASSERT_TRUE(c1->write("ping"));
    EXPECT_EQ(testing::readN(*s1, 4), toBytes("ping"));
    ASSERT_TRUE(s1->write("pong"));
    EXPECT_EQ(testing::readN(*c1, 4), toBytes("pong"));
    ASSERT_TRUE(s2->write("other"));
    EXPECT_EQ(testing::readN(*c2, 5), toBytes("other"));
    EXPECT_EQ(c1->remoteAddr(), s1->localAddr());
    EXPECT_EQ(p.client->numStreams(), 2u);
}

TEST(MuxSession, TryReadTakesBufferedBytesWithoutWaiting) {
    sessionPair p = startPair();
    auto [c, s] = openAccept(*p.client, *p.server);
    ASSERT_TRUE(c && s);
    uint8_t b[8];
    EXPECT_EQ(s->tryRead(b), 0u);  // nothing there: no wait
    ASSERT_TRUE(c->write("ping"));
    Bytes got;
    EXPECT_TRUE(testing::eventually([&] {
        // A call may return nothing or only part of the four bytes, so the pieces are collected
        // until all are in.
        const size_t n = s->tryRead(b);
        got.insert(got.end(), b, b + n);
        return got.size() >= 4;
    }));
    EXPECT_EQ(got, toBytes("ping"));
    ASSERT_TRUE(c->write("more"));
    EXPECT_EQ(testing::readN(*s, 4), toBytes("more"));
}

TEST(MuxSession, ConcurrentBulkStreams) {
    sessionPair p = startPair();
    constexpr int n = 8;
    // This makes 798777 bytes, over three windows of 262144, so no writer can finish unless its
    // reader keeps giving window back.
    constexpr size_t size = 3 * 262144 + 12345;
    std::vector<std::thread> threads;
    // Sized before any thread starts, so each reader fills its own element and nothing moves
    // underneath it.
    std::vector<Bytes> gotAtServer(n), gotAtClient(n);
    for (int i = 0; i < n; i++) {
        auto [c, s] = openAccept(*p.client, *p.server);
        ASSERT_TRUE(c && s);
        threads.emplace_back([c, i] { EXPECT_TRUE(c->write(pattern(size, uint8_t(i)))); });
        // The seeds 0 to 7 and 100 to 107 differ for every stream and direction, so bytes
        // delivered to the wrong place show up as a mismatch.
        threads.emplace_back([s, i] { EXPECT_TRUE(s->write(pattern(size, uint8_t(100 + i)))); });
        threads.emplace_back(
            [s, i, &gotAtServer] { gotAtServer[i] = testing::readN(*s, size, 20s); });
        threads.emplace_back(
            [c, i, &gotAtClient] { gotAtClient[i] = testing::readN(*c, size, 20s); });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < n; i++) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(gotAtServer[i] == pattern(size, uint8_t(i)));
        EXPECT_TRUE(gotAtClient[i] == pattern(size, uint8_t(100 + i)));
    }
}

TEST(MuxSession, HalfCloseBothWays) {
    sessionPair p = startPair();
    auto [a, b] = openAccept(*p.client, *p.server);
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->write("last words"));
    a->close();
    // A repeated close must change nothing: the data sent before it still arrives, followed by a
    // single end of stream.
    a->close();
    Status wr = a->write("more");
    ASSERT_FALSE(wr);
    EXPECT_EQ(wr.error().msg, "stream closed");
    EXPECT_EQ(wr.error().code, Error::Closed);

    EXPECT_EQ(testing::readN(*b, 10), toBytes("last words"));
    uint8_t buf[16];
    auto r = b->read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isEof());

    // The other side may still write until it closes too; the side that
    // closed first drops what comes, so nothing piles up unread.
    ASSERT_TRUE(b->write("answer"));
    r = a->read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isEof());
    b->close();
    // The last FIN is handled on the other side's reader thread, so the counts reach zero a little
    // after close() returns.
    EXPECT_TRUE(testing::eventually(
        [&] { return p.client->numStreams() == 0 && p.server->numStreams() == 0; }));
}

TEST(MuxSession, DeadlinesReportTimeouts) {
    sessionPair p = startPair();
    auto [a, b] = openAccept(*p.client, *p.server);
    ASSERT_TRUE(a);
    uint8_t buf[4];

    a->setReadDeadline(platform::deadlineIn(30ms));
    auto r = a->read(buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "i/o deadline reached");
    EXPECT_TRUE(r.error().isTimeout());
    a->setReadDeadline(platform::noDeadline());

    // Fill the window; the next write waits and runs into its deadline.
    ASSERT_TRUE(a->write(pattern(262144, 0)));
    a->setWriteDeadline(platform::deadlineIn(30ms));
    // The window is used up to the last byte, so even one more has to wait for a window update.
    Status wr = a->write("x");
    ASSERT_FALSE(wr);
    EXPECT_EQ(wr.error().msg, "i/o deadline reached");
    EXPECT_TRUE(wr.error().isTimeout());

    // Reading on the other side opens the window again.
    a->setWriteDeadline(platform::noDeadline());
    EXPECT_EQ(testing::readN(*b, 262144).size(), 262144u);
    // This works only with the old deadline lifted, as the window update may still be on its way.
    ASSERT_TRUE(a->write("x"));
    EXPECT_EQ(testing::readN(*b, 1), toBytes("x"));
}

TEST(MuxSession, DeadlineWakesBlockedRead) {
    sessionPair p = startPair();
    auto [a, b] = openAccept(*p.client, *p.server);
    ASSERT_TRUE(a);
    Error got;
    std::thread t([&, a = a] {
        uint8_t buf[4];
        auto r = a->read(buf);
        if (!r) got = r.error();
    });
    // Gives the thread time to block in read(); if it is late, it meets the expired deadline and
    // times out just the same.
    std::this_thread::sleep_for(20ms);
    a->setReadDeadline(platform::deadlineIn(-1s));
    t.join();
    EXPECT_TRUE(got.isTimeout());
}

TEST(MuxSession, CloseEndsBothSides) {
    sessionPair p = startPair();
    auto [a, b] = openAccept(*p.client, *p.server);
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->write("buffered"));
    EXPECT_TRUE(testing::eventually([&] { return b->stateForTest() == streamState::established; }));

    // Blocked calls on the closing side wake up.
    Error acceptErr;
    // No stream is on its way to the client, so this accept() waits until close() ends the
    // session.
    std::thread acceptor([&] {
        auto r = p.client->accept();
        if (!r) acceptErr = r.error();
    });
    std::this_thread::sleep_for(20ms);
    p.client->close();
    acceptor.join();
    EXPECT_EQ(acceptErr.msg, "session shutdown");
    EXPECT_EQ(a->write("x").error().msg, "stream closed");

    // The other side sees the connection end.
    p.server->wait();
    // The server's reader passes its failed header read to end(), so the reason here is end of
    // file, not the "session shutdown" seen on the closing side.
    EXPECT_TRUE(p.server->endReason().isEof());
    // Bytes received before the session ended stay readable, and end of file comes only after
    // them.
    EXPECT_EQ(testing::readN(*b, 8), toBytes("buffered"));
    uint8_t buf[4];
    auto r = b->read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isEof());
    auto acc = p.server->accept();
    ASSERT_FALSE(acc);
    EXPECT_TRUE(acc.error().isEof());
}

TEST(MuxSession, ConcurrentCloseAndDestroyWithLiveStreams) {
    sessionPair p = startPair();
    auto [a, b] = openAccept(*p.client, *p.server);
    ASSERT_TRUE(a);
    std::vector<std::thread> closers;
    for (int i = 0; i < 4; i++) closers.emplace_back([&] { p.client->close(); });
    for (auto& t : closers) t.join();
    EXPECT_TRUE(p.client->closed());

    // Streams outlive their session and fail cleanly.
    p.server.reset();
    EXPECT_EQ(b->write("x").error().msg, "stream closed");
    b->close();
    uint8_t buf[1];
    // Nothing was ever written to b, so end of file comes at once.
    EXPECT_TRUE(b->read(buf).error().isEof());
}

}  // namespace
}  // namespace vq::mux
