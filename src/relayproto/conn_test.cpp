#include "relayproto/conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "relayproto/protocol.h"
#include "testing/testing.h"

namespace vq::relayproto {
namespace {

using namespace std::chrono_literals;
namespace net = vq::platform;

using testing::newTcpPair;
using testing::tcpPair;

TEST(ReadLine, LimitsAndEndOfStream) {
    struct Case {
        const char* name;
        std::string_view data;
        bool closeAfter;
        std::vector<std::string_view> lines;
        std::string lastError;
    };
    std::string exact(maxLineSize - 1, 'a'), over(maxLineSize, 'a');
    exact.push_back('\n');
    over.push_back('\n');
    const Case cases[] = {
        {"two lines", "{\"a\":1}\n{}\n", true, {"{\"a\":1}\n", "{}\n"}, "EOF"},
        {"exactly the limit", exact, true, {exact}, "EOF"},
        {"one byte over", over, false, {}, "line too long"},
        {"partial line dropped", "{}\n{\"par", true, {"{}\n"}, "EOF"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        tcpPair p = newTcpPair();
        std::thread w([&] {
            (void)p.client->write(tc.data);
            if (tc.closeAfter) p.client->close();
        });
        LineReader r(p.server);
        p.server->setReadDeadline(net::deadlineIn(5s));
        std::vector<std::string> got;
        const std::vector<std::string> want(tc.lines.begin(), tc.lines.end());
        Error last;
        for (;;) {
            auto line = r.readLine();
            if (!line) {
                last = line.error();
                break;
            }
            got.push_back(*line);
        }
        p.server->close();
        w.join();
        EXPECT_EQ(got, want);
        EXPECT_EQ(last.msg, tc.lastError);
    }
}

TEST(BufferedConn, BytesBehindTheHeaderComeFirst) {
    tcpPair p = newTcpPair();
    ASSERT_TRUE(p.client->write("{\"role\":\"data\"}\ngame bytes"));
    auto r = std::make_unique<LineReader>(p.server);
    p.server->setReadDeadline(net::deadlineIn(5s));
    auto line = r->readLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "{\"role\":\"data\"}\n");
    bufferedConn bc(p.server, std::move(r));
    // What the reader holds comes without waiting; then nothing is there.
    uint8_t b[16];
    const size_t n = bc.tryRead(std::span(b, 4));
    EXPECT_EQ(Bytes(b, b + n), toBytes("game"));
    EXPECT_EQ(testing::readN(bc, 6), toBytes(" bytes"));
    EXPECT_EQ(bc.tryRead(b), 0u);
    ASSERT_TRUE(p.client->write(" more"));
    EXPECT_EQ(testing::readN(bc, 5), toBytes(" more"));
    ASSERT_TRUE(bc.write("back"));
    EXPECT_EQ(testing::readN(*p.client, 4), toBytes("back"));
}

TEST(Pipe, FirstEndedDirectionEndsTheJoin) {
    tcpPair x = newTcpPair(), y = newTcpPair();
    std::thread t([&] { pipe(x.server, y.client); });
    ASSERT_TRUE(x.client->write("to y"));
    EXPECT_EQ(testing::readN(*y.server, 4), toBytes("to y"));
    ASSERT_TRUE(y.server->write("to x"));
    EXPECT_EQ(testing::readN(*x.client, 4), toBytes("to x"));
    // One side closes its sending direction: both joined connections close.
    ASSERT_TRUE(std::static_pointer_cast<net::TcpConn>(x.client)->closeWrite());
    t.join();
    uint8_t b[8];
    y.server->setReadDeadline(net::deadlineIn(5s));
    EXPECT_TRUE(y.server->read(b).error().isEof());
    x.client->setReadDeadline(net::deadlineIn(5s));
    EXPECT_TRUE(x.client->read(b).error().isEof());
}

// A join's first bytes, there before the pipe starts, have gone on when
// started runs (a log line waits for them, not they for it).
TEST(Pipe, BytesAlreadyThereGoOnBeforeStarted) {
    tcpPair x = newTcpPair(), y = newTcpPair();
    // Bytes a reader took along with a header, as the relay's are.
    const net::ConnPtr a = std::make_shared<bufferedConn>(
        x.server, std::make_unique<LineReader>(x.server, toBytes("join")));
    std::atomic<bool> firstThere{false};
    std::thread t([&] {
        pipe(a, y.client, tunnelWriteLimit, {}, [&] {
            y.server->setReadDeadline(net::deadlineIn(5s));
            firstThere = testing::readN(*y.server, 4) == toBytes("join");
        });
    });
    ASSERT_TRUE(y.server->write("back"));
    x.client->setReadDeadline(net::deadlineIn(5s));
    EXPECT_EQ(testing::readN(*x.client, 4), toBytes("back"));
    x.client->close();
    t.join();
    EXPECT_TRUE(firstThere.load());
}

TEST(Pipe, APeerThatStopsTakingBytesEndsTheJoinAfterTheWriteLimit) {
    // x.client is a player that vanished: it never reads again. y.server, the
    // game, keeps sending; once every buffer on the way is full, the join's
    // write towards the player waits past the limit and the join ends.
    tcpPair x = newTcpPair(), y = newTcpPair();
    std::atomic<bool> ended{false};
    std::thread t([&] {
        pipe(x.server, y.client, 200ms);
        ended = true;
    });
    const Bytes chunk(64 * 1024, 0x42);
    Status st = ok();
    y.server->setWriteDeadline(net::deadlineIn(10s));
    while (st && !ended) st = y.server->write(chunk);
    // The game's writes end with the join, not at their own deadline.
    const bool joinEnded = ended || !st.error().isTimeout();
    EXPECT_TRUE(joinEnded) << "the join still waits for the player";
    if (!joinEnded) x.client->close();
    t.join();
    uint8_t b[8];
    y.server->setReadDeadline(net::deadlineIn(5s));
    auto r = y.server->read(b);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().isTimeout()) << r.error().msg;
}

TEST(DialRelay, WritesTheHeaderAndRefusals) {
    auto ln = net::listenTcp("127.0.0.1:0");
    ASSERT_TRUE(ln);
    auto c = dialRelay((*ln)->addr().str(), 2s, "data", "selftest", "", "g1");
    ASSERT_TRUE(c) << c.error().msg;
    auto s = (*ln)->accept();
    ASSERT_TRUE(s);
    LineReader r(*s);
    (*s)->setReadDeadline(net::deadlineIn(5s));
    EXPECT_EQ(*r.readLine(), "{\"role\":\"data\",\"channel\":\"selftest\",\"id\":\"g1\"}\n");
    // Copied before the close; with the listener gone, the dial below must fail.
    const std::string addr = (*ln)->addr().str();
    (*ln)->close();
    EXPECT_FALSE(dialRelay(addr, 1s, "watch", "", "", ""));
}

}  // namespace
}  // namespace vq::relayproto
