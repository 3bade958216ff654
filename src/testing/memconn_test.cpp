/*
 * Checks the in-memory pair the way a protocol would use it: how writes are split into reads, what
 * closing does to both ends, and when deadlines fire. Small capacities make a writer block after a
 * few bytes, and threads are used where a call has to be waiting while the other side acts.
 */
#include "testing/memconn.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/testing.h"

namespace vq::testing {
namespace {

using namespace std::chrono_literals;

// Shrinks out to the bytes that arrived; after a failed read it still holds max zero bytes, so
// callers look at the result first.
Result<size_t> readSome(platform::Conn& c, Bytes& out, size_t max = 100) {
    out.assign(max, 0);
    auto n = c.read(out);
    if (n) out.resize(*n);
    return n;
}

TEST(MemConn, ReadsKeepWriteBoundariesAndEndAfterHalfClose) {
    memConnPair p = memPipe();
    ASSERT_TRUE(p.a->write("abc"));
    ASSERT_TRUE(p.a->write("de"));
    p.a->closeWrite();
    Bytes got;
    // A limit of 2 splits the first write, leaving "c" at the front of the queue for the next
    // read.
    ASSERT_TRUE(readSome(*p.b, got, 2));
    EXPECT_EQ(got, toBytes("ab"));
    ASSERT_TRUE(readSome(*p.b, got));
    EXPECT_EQ(got, toBytes("c"));  // the rest of the first write only
    ASSERT_TRUE(readSome(*p.b, got));
    EXPECT_EQ(got, toBytes("de"));
    auto end = readSome(*p.b, got);
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().isEof());
    // The half-closed end still reads.
    ASSERT_TRUE(p.b->write("back"));
    EXPECT_EQ(readN(*p.a, 4), toBytes("back"));
    // Half-closing ended only this end's writing, so reading above worked and writing fails.
    EXPECT_FALSE(p.a->write("more"));
}

TEST(MemConn, CloseWakesBlockedCallsAndBreaksThePeer) {
    memConnPair p = memPipe(4);
    std::thread reader([&] {
        Bytes got;
        auto r = readSome(*p.a, got);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, Error::Closed);
    });
    // Fills the 4-byte buffer exactly, so the writer thread below finds no room.
    ASSERT_TRUE(p.a->write("full"));
    std::thread writer([&] {
        auto st = p.a->write("waits for room");
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().code, Error::Closed);
    });
    std::this_thread::sleep_for(50ms);  // let both block; the test holds either way
    p.a->close();
    reader.join();
    writer.join();
    // What the closed end wrote before still arrives, then the end.
    EXPECT_EQ(readN(*p.b, 4), toBytes("full"));
    Bytes got;
    auto eof = readSome(*p.b, got);
    ASSERT_FALSE(eof);
    EXPECT_TRUE(eof.error().isEof());
    auto broken = p.b->write("x");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().msg, "broken pipe");
}

TEST(MemConn, DeadlinesAndTryWrite) {
    memConnPair p = memPipe(8);
    Bytes got;
    p.b->setReadDeadline(platform::deadlineIn(20ms));
    auto r = readSome(*p.b, got);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isTimeout());

    // A deadline set while a read waits applies to that read.
    std::thread reader([&] {
        Bytes b;
        // Starts without a deadline, so only the one set from the main thread can end this read.
        p.a->setReadDeadline(platform::noDeadline());
        auto rr = readSome(*p.a, b);
        ASSERT_FALSE(rr);
        EXPECT_TRUE(rr.error().isTimeout());
    });
    std::this_thread::sleep_for(20ms);
    p.a->setReadDeadline(platform::deadlineIn(10ms));
    reader.join();

    const Bytes x = toBytes("12345"), y = toBytes("6789");
    const std::span<const uint8_t> parts[] = {x, y};
    // Both parts go into one segment: all 5 bytes of x and the first 3 of y fill the 8.
    auto n = p.a->tryWrite(std::span<const std::span<const uint8_t>>(parts));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 8u);  // what fits
    p.a->setWriteDeadline(platform::deadlineIn(20ms));
    // The buffer is still full and nobody reads, so the write waits until its deadline.
    auto st = p.a->write("9");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().isTimeout());
    EXPECT_EQ(readN(*p.b, 8), toBytes("12345678"));
}

}  // namespace
}  // namespace vq::testing
