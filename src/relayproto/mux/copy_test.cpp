// A stream copied to a connection (Stream::copyTo): the frame reader's own
// hand-over and the copying thread's must keep every byte in order.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "relayproto/mux/muxtest.h"

namespace vq::mux {
namespace {

using namespace muxtest;

struct streamPair {
    std::shared_ptr<Session> client, server;
    StreamPtr from, to;  // opened by the client, accepted by the server
};

streamPair openPair() {
    connPair p = tcpPair();
    auto c = Session::client(p.a, testConfig());
    auto s = Session::server(p.b, testConfig());
    EXPECT_TRUE(c && s);
    auto from = (*c)->open();
    auto to = (*s)->accept();
    EXPECT_TRUE(from && to);
    return {*c, *s, *from, *to};
}

// Copies a stream into a TCP connection on a thread of its own; the test
// reads the other end of that connection.
struct copyRun {
    explicit copyRun(const StreamPtr& src) : dst(tcpPair()) {
        thread = std::thread([this, src] {
            result = src->copyTo(*dst.a, platform::CopyOptions{});
            finished = true;
        });
    }
    ~copyRun() {
        dst.a->close();
        dst.b->close();
        thread.join();
    }
    // The copy's end; none when it did not end within the limit.
    std::optional<Error> end(std::chrono::milliseconds limit = 5s) {
        const auto until = platform::deadlineIn(limit);
        while (!finished && platform::Clock::now() < until) std::this_thread::sleep_for(5ms);
        if (!finished) return std::nullopt;
        return result;
    }

    connPair dst;
    Error result;
    std::atomic<bool> finished{false};
    std::thread thread;
};

TEST(MuxCopy, EveryByteInOrderWhetherTheDestinationKeepsUpOrNot) {
    // Small frames that the frame reader hands over itself, large ones that
    // fill the destination, and a destination that stops reading for a
    // while, so that bytes wait in the stream and the copying thread writes
    // them: several windows in all, so window updates must flow.
    struct Case {
        const char* name;
        std::vector<size_t> writes;
        std::chrono::milliseconds stall;
    };
    const Case cases[] = {
        {"small frames", std::vector<size_t>(2000, 64), 0ms},
        {"mixed sizes", {1, 100, 65536, 300000, 7, 262144, 1 << 20, 3, 500000}, 0ms},
        {"stalling destination", {1 << 20, 64, 64, 2 << 20, 100, 1 << 20}, 300ms},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        streamPair p = openPair();
        copyRun run(p.to);
        size_t total = 0;
        for (size_t n : tc.writes) total += n;
        const Bytes want = pattern(total, 7);
        std::thread writer([&] {
            size_t off = 0;
            for (size_t n : tc.writes) {
                EXPECT_TRUE(p.from->write(std::span(want).subspan(off, n)));
                off += n;
            }
            p.from->close();
        });
        Bytes got;
        if (tc.stall > 0ms) {
            got = testing::readN(*run.dst.b, 1000);
            std::this_thread::sleep_for(tc.stall);
        }
        const Bytes rest = testing::readN(*run.dst.b, total - got.size(), 20s);
        got.insert(got.end(), rest.begin(), rest.end());
        writer.join();
        EXPECT_EQ(got.size(), total);
        EXPECT_TRUE(got == want);
        const auto end = run.end();
        ASSERT_TRUE(end);
        EXPECT_TRUE(end->isEof()) << end->msg;
    }
}

TEST(MuxCopy, AFailedDestinationEndsTheCopyAndNotTheSession) {
    streamPair p = openPair();
    copyRun run(p.to);
    ASSERT_TRUE(p.from->write("first"));
    EXPECT_EQ(testing::readN(*run.dst.b, 5), toBytes("first"));
    run.dst.a->close();
    ASSERT_TRUE(p.from->write("into the void"));
    const auto end = run.end();
    ASSERT_TRUE(end) << "the copy never noticed its destination was gone";
    EXPECT_FALSE(end->isEof());

    auto again = p.client->open();
    ASSERT_TRUE(again);
    auto accepted = p.server->accept();
    ASSERT_TRUE(accepted);
    ASSERT_TRUE((*again)->write("still here"));
    EXPECT_EQ(testing::readN(**accepted, 10), toBytes("still here"));
}

TEST(MuxCopy, ClosingTheStreamEndsAWaitingCopy) {
    streamPair p = openPair();
    copyRun run(p.to);
    std::this_thread::sleep_for(50ms);  // the copy waits for data
    p.to->close();
    const auto end = run.end();
    ASSERT_TRUE(end) << "the copy went on after its stream was closed";
    EXPECT_TRUE(end->isEof()) << end->msg;
}

}  // namespace
}  // namespace vq::mux
