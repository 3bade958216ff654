#include "platform/net.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "testing/testing.h"

namespace vq::platform {
namespace {

using namespace std::chrono_literals;

struct Pair {
    ConnPtr client, server;
};

Pair tcpPair() {
    auto ln = listenTcp("127.0.0.1:0");
    EXPECT_TRUE(ln) << ln.error().msg;
    auto c = dialTcp((*ln)->addr().str(), 2s);
    EXPECT_TRUE(c) << c.error().msg;
    auto s = (*ln)->accept();
    EXPECT_TRUE(s) << s.error().msg;
    (*ln)->close();
    return {*c, *s};
}

TEST(SplitHostPort, Cases) {
    struct Case {
        std::string in, host, port;
        bool ok;
    };
    const Case cases[] = {
        {"127.0.0.1:6112", "127.0.0.1", "6112", true},
        {":7112", "", "7112", true},
        {"[::1]:6112", "::1", "6112", true},
        {"localhost:http", "localhost", "http", true},
        {"10.0.0.5", "", "", false},
        {"::1", "", "", false},
        {"[::1]", "", "", false},
        {"[::1", "", "", false},
        {"a:b:c", "", "", false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.in);
        auto r = splitHostPort(tc.in);
        ASSERT_EQ(bool(r), tc.ok);
        if (r) {
            EXPECT_EQ(r->host, tc.host);
            EXPECT_EQ(r->port, tc.port);
        }
    }
    EXPECT_EQ(joinHostPort("::1", uint16_t(6112)), "[::1]:6112");
    EXPECT_EQ(joinHostPort("10.0.0.5", "7000"), "10.0.0.5:7000");
}

TEST(Tcp, RoundTripAndEof) {
    Pair p = tcpPair();
    ASSERT_TRUE(p.client->write("hello"));
    EXPECT_EQ(testing::readN(*p.server, 5), toBytes("hello"));
    EXPECT_EQ(p.client->localAddr(), p.server->remoteAddr());
    p.client->close();
    uint8_t b[4];
    auto r = p.server->read(b);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isEof());
    EXPECT_EQ(r.error().msg, "EOF");
}

TEST(Tcp, CloseWakesBlockedReadAndIsIdempotent) {
    Pair p = tcpPair();
    Error got;
    std::thread t([&] {
        uint8_t b[4];
        auto r = p.server->read(b);
        if (!r) got = r.error();
    });
    std::this_thread::sleep_for(50ms);
    p.server->close();
    t.join();
    EXPECT_EQ(got.code, Error::Closed);
    p.server->close();
    EXPECT_EQ(p.server->write("x").error().code, Error::Closed);
}

TEST(Tcp, ReadDeadline) {
    Pair p = tcpPair();
    p.server->setReadDeadline(deadlineIn(50ms));
    uint8_t b[4];
    auto r = p.server->read(b);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isTimeout());
    // A passed deadline fails at once; clearing it lets data through.
    EXPECT_TRUE(p.server->read(b).error().isTimeout());
    p.server->setReadDeadline(noDeadline());
    ASSERT_TRUE(p.client->write("ok"));
    EXPECT_EQ(testing::readN(*p.server, 2), toBytes("ok"));
}

TEST(Tcp, WriteDeadlineWhenPeerDoesNotRead) {
    Pair p = tcpPair();
    p.client->setWriteDeadline(deadlineIn(200ms));
    std::vector<uint8_t> big(64 << 20);
    auto st = p.client->write(big);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().isTimeout());
}

TEST(Tcp, TryWriteTakesWhatFitsWithoutWaiting) {
    Pair p = tcpPair();
    std::vector<uint8_t> big(64 << 20);
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i % 251);
    auto n = p.client->tryWrite(big);
    ASSERT_TRUE(n) << n.error().msg;
    EXPECT_GT(*n, 0u);
    ASSERT_LT(*n, big.size());
    auto more = p.client->tryWrite(std::span<const uint8_t>(big).subspan(*n));
    ASSERT_TRUE(more);
    const size_t total = *n + *more;
    const Bytes got = testing::readN(*p.server, total);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), big.begin()));

    // Parts go out in order, as one stream of bytes.
    const Bytes head = toBytes("head"), tail = toBytes("tail");
    const std::span<const uint8_t> parts[] = {head, {}, tail};
    auto g = p.client->tryWrite(std::span<const std::span<const uint8_t>>(parts));
    ASSERT_TRUE(g);
    EXPECT_EQ(*g, 8u);
    EXPECT_EQ(testing::readN(*p.server, 8), toBytes("headtail"));
    p.client->close();
    auto after = p.client->tryWrite(big);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().code, Error::Closed);
}

TEST(Tcp, DialRefusedAndBadAddress) {
    auto ln = listenTcp("127.0.0.1:0");
    ASSERT_TRUE(ln);
    const std::string addr = (*ln)->addr().str();
    (*ln)->close();
    auto c = dialTcp(addr, 1s);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().msg, "dial tcp " + addr + ": connection refused");
    EXPECT_FALSE(dialTcp("nonsense", 1s));
}

TEST(Tcp, CloseWakesAccept) {
    auto ln = listenTcp("127.0.0.1:0");
    ASSERT_TRUE(ln);
    Error got;
    std::thread t([&] {
        auto c = (*ln)->accept();
        if (!c) got = c.error();
    });
    std::this_thread::sleep_for(50ms);
    (*ln)->close();
    t.join();
    EXPECT_EQ(got.code, Error::Closed);
}

TEST(Udp, ConnectedAndBound) {
    auto srv = listenUdp("127.0.0.1:0");
    ASSERT_TRUE(srv);
    auto cli = dialUdp((*srv)->localAddr().str());
    ASSERT_TRUE(cli);
    ASSERT_TRUE((*cli)->send(toBytes("ping")));
    uint8_t buf[64];
    (*srv)->setReadDeadline(deadlineIn(2s));
    auto r = (*srv)->recvFrom(buf);
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(std::string(buf, buf + r->n), "ping");
    EXPECT_EQ(r->from, (*cli)->localAddr());
    ASSERT_TRUE((*srv)->sendTo(toBytes("pong"), r->from));
    (*cli)->setReadDeadline(deadlineIn(2s));
    auto n = (*cli)->recv(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, buf + *n), "pong");
    (*cli)->setReadDeadline(deadlineIn(30ms));
    EXPECT_TRUE((*cli)->recv(buf).error().isTimeout());
}

}  // namespace
}  // namespace vq::platform
