/*
 * Exercises address splitting, TCP connections, listeners and UDP sockets over real loopback
 * sockets. Most TCP tests start from tcpPair, which gives both ends of one connection, and then
 * act on one end and check what the other sees. Blocking behaviour is tested by running the call
 * in a second thread while the test's thread closes the object or moves its deadline. Listeners
 * and UDP sockets bind to port 0 unless a bad port is the point, so tests never compete for a
 * fixed number. Bytes may arrive late or in pieces even on loopback, so reads that do not wait are
 * retried through testing::eventually.
 */
#include "platform/net.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <thread>

#include "testing/testing.h"

namespace vq::platform {
namespace {

using namespace std::chrono_literals;

struct Pair {
    ConnPtr client, server;
};

// One thread can dial and then accept, because the system completes the handshake for a listening
// socket before accept is called. Closing the listener afterwards does not touch the accepted
// connection. The checks are EXPECT because gtest's ASSERT macros cannot be used in a function
// that returns a value.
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
        std::string err;  // empty: splits
    };
    // The port stays text: "006112" keeps its zeros and "http" is left for the resolver. Numbers
    // are range-checked because a 16-bit port would wrap: 72648 - 65536 = 7112, a valid but wrong
    // port. The 23-digit case does not fit a 64-bit integer either, so it also covers overflow
    // while parsing.
    const Case cases[] = {
        {"127.0.0.1:6112", "127.0.0.1", "6112", ""},
        {":7112", "", "7112", ""},
        {"[::1]:6112", "::1", "6112", ""},
        {"localhost:http", "localhost", "http", ""},
        {"h:0", "h", "0", ""},
        {"h:65535", "h", "65535", ""},
        {"h:006112", "h", "006112", ""},
        {"10.0.0.5", "", "", "address 10.0.0.5: missing port in address"},
        {"::1", "", "", "address ::1: too many colons in address"},
        {"[::1]", "", "", "address [::1]: missing port in address"},
        {"[::1", "", "", "address [::1: missing ']' in address"},
        {"a:b:c", "", "", "address a:b:c: too many colons in address"},
        // Ports the resolver would silently wrap or reinterpret.
        {"127.0.0.1:72648", "", "", "address 127.0.0.1:72648: invalid port"},
        {":99999", "", "", "address :99999: invalid port"},
        {"h:65536", "", "", "address h:65536: invalid port"},
        {"[::1]:70000", "", "", "address [::1]:70000: invalid port"},
        {"h:99999999999999999999999", "", "", "address h:99999999999999999999999: invalid port"},
        {"h:-1", "", "", "address h:-1: invalid port"},
        {"h:+80", "", "", "address h:+80: invalid port"},
        {"h: 80", "", "", "address h: 80: invalid port"},
        {"h:80x", "", "", "address h:80x: invalid port"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.in);
        auto r = splitHostPort(tc.in);
        // An empty err means that the split must succeed. The assertion stops here on a mismatch,
        // so neither branch below reads a value or an error that is not there.
        ASSERT_EQ(bool(r), tc.err.empty()) << (r ? "" : r.error().msg);
        if (r) {
            EXPECT_EQ(r->host, tc.host);
            EXPECT_EQ(r->port, tc.port);
        } else {
            EXPECT_EQ(r.error().msg, tc.err);
        }
    }
    // Only a host with a colon gets brackets; an empty host gives ":7000", a form that
    // splitHostPort takes back.
    EXPECT_EQ(joinHostPort("::1", uint16_t(6112)), "[::1]:6112");
    EXPECT_EQ(joinHostPort("10.0.0.5", "7000"), "10.0.0.5:7000");
    EXPECT_EQ(joinHostPort("", "7000"), ":7000");
}

// An address without a port gets one; one that has a port keeps it.
TEST(SplitHostPort, WithPort) {
    struct Case {
        std::string in, want;
    };
    // An unbracketed address with several colons is all host: the 2 in "fe80::1:2" is not read as
    // a port. "host:" counts as having a port, though an empty one, and stays unchanged.
    const Case cases[] = {
        {"10.0.0.5", "10.0.0.5:6112"},
        {"10.0.0.5:7000", "10.0.0.5:7000"},
        {"example.org", "example.org:6112"},
        {"::1", "[::1]:6112"},
        {"fe80::1:2", "[fe80::1:2]:6112"},
        {"[::1]", "[::1]:6112"},
        {"[::1]:7000", "[::1]:7000"},
        {"host:", "host:"},
        // Refused for another reason: left for the next split to report.
        {"h:99999", "h:99999"},
        {"[::1]:99999", "[::1]:99999"},
        {"[::1", "[::1"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.in);
        EXPECT_EQ(withPort(tc.in, 6112), tc.want);
    }
}

TEST(SplitHostPort, EveryAddressRefusesAPortOutOfRange) {
    // Nothing is opened: the port is refused before any socket exists.
    auto ln = listenTcp("127.0.0.1:99999");
    ASSERT_FALSE(ln);
    // A substring search leaves each opener free to put its own words around the splitter's
    // message.
    EXPECT_NE(ln.error().msg.find("address 127.0.0.1:99999: invalid port"), std::string::npos)
        << ln.error().msg;
    auto udp = listenUdp("127.0.0.1:65536");
    ASSERT_FALSE(udp);
    EXPECT_NE(udp.error().msg.find("invalid port"), std::string::npos) << udp.error().msg;
    auto dial = dialUdp("127.0.0.1:72648");
    ASSERT_FALSE(dial);
    EXPECT_NE(dial.error().msg.find("invalid port"), std::string::npos) << dial.error().msg;
    auto tcp = dialTcp("127.0.0.1:72648", 1s);
    ASSERT_FALSE(tcp);
    EXPECT_NE(tcp.error().msg.find("invalid port"), std::string::npos) << tcp.error().msg;
}

TEST(Tcp, RoundTripAndEof) {
    Pair p = tcpPair();
    ASSERT_TRUE(p.client->write("hello"));
    EXPECT_EQ(testing::readN(*p.server, 5), toBytes("hello"));
    // The client's own address is what the server sees as its peer, so the two texts must match
    // exactly.
    EXPECT_EQ(p.client->localAddr(), p.server->remoteAddr());
    p.client->close();
    uint8_t b[4];
    auto r = p.server->read(b);
    ASSERT_FALSE(r);
    // All five bytes were read before the close, so this read has only the end of the stream to
    // report.
    EXPECT_TRUE(r.error().isEof());
    EXPECT_EQ(r.error().msg, "EOF");
}

TEST(Tcp, TryReadTakesWhatArrivedWithoutWaiting) {
    Pair p = tcpPair();
    uint8_t b[8];
    EXPECT_EQ(p.server->tryRead(b), 0u);  // nothing there: no wait
    ASSERT_TRUE(p.client->write("hello"));
    Bytes got;
    // write() returning does not mean that the bytes can be read at the other end yet. Each try
    // appends what it got, possibly nothing, until all five are there.
    EXPECT_TRUE(testing::eventually([&] {
        const size_t n = p.server->tryRead(b);
        got.insert(got.end(), b, b + n);
        return got.size() >= 5;
    }));
    EXPECT_EQ(got, toBytes("hello"));
    // A read after an empty tryRead still gets what comes, and the end.
    EXPECT_EQ(p.server->tryRead(b), 0u);
    ASSERT_TRUE(p.client->write("more"));
    // Turns a read that misses the arriving bytes into a failure after 5 seconds instead of a
    // hang.
    p.server->setReadDeadline(deadlineIn(5s));
    EXPECT_EQ(testing::readN(*p.server, 4), toBytes("more"));
    p.client->close();
    auto r = p.server->read(b);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isEof());
}

TEST(Tcp, CloseWakesBlockedReadAndIsIdempotent) {
    Pair p = tcpPair();
    Error got;
    std::thread t([&] {
        uint8_t b[4];
        auto r = p.server->read(b);
        if (!r) got = r.error();
    });
    // Gives the reader time to block. Should it start later than that, its read meets a closed
    // connection and must fail with the same code, so the result does not depend on timing.
    std::this_thread::sleep_for(50ms);
    p.server->close();
    t.join();
    // got is written by the other thread and read here only after join(), so it needs no lock.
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
    // A timeout does not end the connection: once the deadline is cleared, the same socket
    // delivers data again.
    p.server->setReadDeadline(noDeadline());
    ASSERT_TRUE(p.client->write("ok"));
    EXPECT_EQ(testing::readN(*p.server, 2), toBytes("ok"));
}

// With a deadline long past, a read takes what is there without waiting and
// times out only when nothing is: also after a short read, which makes the
// next read wait for bytes before asking for them.
// Only a nearer deadline wakes a blocked call; a later one still applies.
TEST(Tcp, LaterDeadlineHoldsForABlockedRead) {
    Pair p = tcpPair();
    p.server->setReadDeadline(deadlineIn(100ms));
    auto done = std::async(std::launch::async, [&] {
        uint8_t b[4];
        auto r = p.server->read(b);
        return r ? Error{} : r.error();
    });
    p.server->setReadDeadline(deadlineIn(500ms));
    // At 300 ms the first deadline of 100 ms is long past, yet the read must still be waiting. It
    // can only do so if it looks at the deadline again when its first wait runs out; it then ends
    // at about 500 ms.
    EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(done.get().isTimeout());
}

TEST(Tcp, PassedDeadlineStillReadsWhatIsThere) {
    Pair p = tcpPair();
    // One tick after the clock's epoch: long past, but not the zero value, which would mean no
    // deadline.
    p.server->setReadDeadline(Deadline(Clock::duration(1)));
    uint8_t b[8];
    for (const char* msg : {"one", "two"}) {
        ASSERT_TRUE(p.client->write(msg));
        // A read before the bytes arrive times out at once instead of waiting, so it is repeated
        // until it succeeds.
        ASSERT_TRUE(testing::eventually([&] {
            auto r = p.server->read(b);
            if (!r) return false;
            EXPECT_EQ(std::string(reinterpret_cast<char*>(b), *r), msg);
            return true;
        }));
        // The three bytes were a short read of an 8-byte buffer and nothing is left. The second
        // round then checks a read that follows both a short read and a timeout.
        EXPECT_TRUE(p.server->read(b).error().isTimeout());
    }
}

// Such reads never make the descriptor that wakes a blocked call: the
// relay's event loop reads so on every connection it holds, which would
// otherwise cost each of them a second descriptor.
TEST(Tcp, PassedDeadlineReadsTakeNoWakeDescriptor) {
    // Iterating the directory opens a descriptor of its own. It is counted in both calls, so it
    // cancels out in the comparison.
    const auto openFiles = [] {
        std::error_code ec;
        auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
        return ec ? -1 : int(std::distance(it, std::filesystem::directory_iterator()));
    };
    if (openFiles() < 0) GTEST_SKIP() << "no /proc/self/fd to count descriptors in";
    Pair p = tcpPair();
    p.server->setReadDeadline(Deadline(Clock::duration(1)));
    uint8_t b[8];
    // Taken after the pair exists, so its two sockets are part of the baseline and only
    // descriptors added by the reads would show.
    const int before = openFiles();
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(p.client->write("x"));
        ASSERT_TRUE(testing::eventually([&] { return p.server->read(b).ok(); }));
        EXPECT_TRUE(p.server->read(b).error().isTimeout());
    }
    EXPECT_EQ(openFiles(), before);
}

TEST(Tcp, WriteDeadlineWhenPeerDoesNotRead) {
    Pair p = tcpPair();
    p.client->setWriteDeadline(deadlineIn(200ms));
    // 64 MiB is meant to be far more than the socket buffers of both ends hold, so the write has
    // to wait for a reader that never comes.
    std::vector<uint8_t> big(64 << 20);
    auto st = p.client->write(big);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().isTimeout());
}

TEST(Tcp, TryWriteTakesWhatFitsWithoutWaiting) {
    Pair p = tcpPair();
    std::vector<uint8_t> big(64 << 20);
    // 251 is prime, so the pattern does not line up with power-of-two sizes. Data misplaced by
    // 4096 bytes, for example, would be off by 4096 % 251 = 80 and fail the comparison.
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i % 251);
    auto n = p.client->tryWrite(big);
    ASSERT_TRUE(n) << n.error().msg;
    EXPECT_GT(*n, 0u);
    ASSERT_LT(*n, big.size());
    // Goes on exactly where the first call stopped, so what was taken in total is a prefix of big.
    // With the buffers full it may take 0 bytes, which is a success and not an error.
    auto more = p.client->tryWrite(std::span<const uint8_t>(big).subspan(*n));
    ASSERT_TRUE(more);
    const size_t total = *n + *more;
    const Bytes got = testing::readN(*p.server, total);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), big.begin()));

    // Parts go out in order, as one stream of bytes.
    const Bytes head = toBytes("head"), tail = toBytes("tail");
    // The empty part in the middle adds nothing and must not end the sequence: 4 + 0 + 4 = 8
    // bytes. All of them fit, because the peer has just read everything before them.
    const std::span<const uint8_t> parts[] = {head, {}, tail};
    auto g = p.client->tryWrite(std::span<const std::span<const uint8_t>>(parts));
    ASSERT_TRUE(g);
    EXPECT_EQ(*g, 8u);
    EXPECT_EQ(testing::readN(*p.server, 8), toBytes("headtail"));
    p.client->close();
    auto after = p.client->tryWrite(big);
    ASSERT_FALSE(after);
    // A closed connection has to give an error; 0 bytes would look like a full buffer and invite
    // another try.
    EXPECT_EQ(after.error().code, Error::Closed);
}

// What a writer that keeps the system's unsent bytes few relies on.
TEST(Tcp, UnsentBytesStayNearTheirLimit) {
    Pair p = tcpPair();
    ASSERT_TRUE(p.client->writesWithoutWaiting());
    constexpr size_t limit = 16 * 1024;
    p.client->limitUnsent(limit);
    std::vector<uint8_t> chunk(256 * 1024);
    size_t sent = 0;
    // Offers at most 4096 * 256 KiB = 1 GiB and stops at the first call that takes less than a
    // whole chunk, which is when the limit is reached.
    for (int i = 0; i < 4096; i++) {
        auto n = p.client->tryWrite(chunk);
        ASSERT_TRUE(n) << n.error().msg;
        sent += *n;
        if (*n < chunk.size()) break;
    }
    // The peer reads nothing; what it has no room for waits unsent, about
    // the limit of it (the system fills its last segment).
    if (auto b = p.client->sendBacklog()) {
        EXPECT_GT(b->unsent, 0u);
        // The bound is 16384 + 65536 = 81920 bytes; the extra 64 KiB leaves room for that last
        // segment.
        EXPECT_LE(b->unsent, limit + 64 * 1024);
        // The peer's system acknowledges bytes as it buffers them, although its program has read
        // none, so this is above 0 here.
        EXPECT_GT(b->acked, 0u);
        EXPECT_LE(b->acked, sent);
    }
    Status st = p.client->waitWritable(deadlineIn(50ms));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().isTimeout());
    // Once the peer reads, there is room again.
    EXPECT_EQ(testing::readN(*p.server, sent).size(), sent);
    EXPECT_TRUE(p.client->waitWritable(deadlineIn(5s)));
}

TEST(Tcp, DialRefusedAndBadAddress) {
    auto ln = listenTcp("127.0.0.1:0");
    ASSERT_TRUE(ln);
    // Listening and closing again yields a port that was free a moment ago and has no listener
    // now, so the dial is refused instead of running into its timeout.
    const std::string addr = (*ln)->addr().str();
    (*ln)->close();
    auto c = dialTcp(addr, 1s);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().msg, "dial tcp " + addr + ": connection refused");
    // Has no port, so it fails while being split and no connection is tried.
    EXPECT_FALSE(dialTcp("nonsense", 1s));
}

TEST(Tcp, WhenClosedRunsOnceTheListenerCloses) {
    // closedFirst closes the listener before the callback is set, and removed takes the callback
    // away before the close. runs is the count expected after two further closes, so a callback
    // that ran on every close would show as 2 or more.
    struct Case {
        const char* name;
        bool closedFirst, removed;
        int runs;
    };
    const Case cases[] = {
        {"closed later", false, false, 1},
        {"closed already: at once", true, false, 1},
        {"removed before the close", false, true, 0},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto ln = listenTcp("127.0.0.1:0");
        ASSERT_TRUE(ln);
        if (tc.closedFirst) (*ln)->close();
        int runs = 0;
        Error got;
        (*ln)->whenClosed([&](const Error& e) {
            runs++;
            got = e;
        });
        if (tc.removed) (*ln)->whenClosed(nullptr);
        (*ln)->close();
        (*ln)->close();
        EXPECT_EQ(runs, tc.runs);
        if (tc.runs > 0) {
            auto a = (*ln)->accept();
            ASSERT_FALSE(a);
            // A watcher learns the same code and text from the callback as a caller of accept()
            // would.
            EXPECT_EQ(got.code, a.error().code);
            EXPECT_EQ(got.msg, a.error().msg);
        }
    }
}

TEST(Tcp, CloseWakesAccept) {
    auto ln = listenTcp("127.0.0.1:0");
    ASSERT_TRUE(ln);
    Error got;
    std::thread t([&] {
        auto c = (*ln)->accept();
        if (!c) got = c.error();
    });
    // As with the blocked read above, an accept that starts late finds the listener closed and
    // fails with the same code.
    std::this_thread::sleep_for(50ms);
    (*ln)->close();
    t.join();
    EXPECT_EQ(got.code, Error::Closed);
}

// A call blocked in another thread ends at once when its socket object is
// closed, and a deadline set while it waits applies to it.
TEST(Wake, BlockedCallsSeeCloseAndNewDeadlines) {
    // One blocking call together with the means to end it. The functions hold the sockets by
    // shared_ptr, so these outlive the call even while it runs in another thread.
    struct blocked {
        std::function<Error()> call;  // blocks until woken
        std::function<void()> close;
        std::function<void(Deadline)> setDeadline;  // null: the call has none
        std::shared_ptr<void> keep;                 // the sockets of the case
    };
    const auto tcpRead = [] {
        auto p = std::make_shared<Pair>(tcpPair());
        return blocked{[p] {
                           uint8_t b[4];
                           auto r = p->server->read(b);
                           return r ? Error{} : r.error();
                       },
                       [p] { p->server->close(); },
                       [p](Deadline d) { p->server->setReadDeadline(d); }, p};
    };
    const auto tcpWrite = [] {
        // The peer never reads: the write waits once the buffers are full.
        auto p = std::make_shared<Pair>(tcpPair());
        return blocked{[p] {
                           std::vector<uint8_t> big(64 << 20);
                           auto st = p->client->write(big);
                           return st ? Error{} : st.error();
                       },
                       [p] { p->client->close(); },
                       [p](Deadline d) { p->client->setWriteDeadline(d); }, p};
    };
    const auto tcpWaitWritable = [] {
        // The peer never reads: no room comes.
        auto p = std::make_shared<Pair>(tcpPair());
        return blocked{[p] {
                           std::vector<uint8_t> chunk(1 << 20);
                           // Fills the connection until a call takes less than its 1 MiB chunk, so
                           // that the wait below starts with no room left. The count caps this at
                           // 1 GiB.
                           for (int i = 0; i < 1024; i++) {
                               auto n = p->client->tryWrite(chunk);
                               if (!n) return n.error();
                               if (*n < chunk.size()) break;
                           }
                           // The default deadline is the zero value, so only close() can end this
                           // wait. That is why the case has no setDeadline.
                           auto st = p->client->waitWritable(Deadline{});
                           return st ? Error{} : st.error();
                       },
                       [p] { p->client->close(); }, nullptr, p};
    };
    // Nobody sends to this socket, so the receive stays blocked until the test acts.
    const auto udpRecv = [] {
        auto u = listenUdp("127.0.0.1:0");
        EXPECT_TRUE(u);
        auto sock = *u;
        return blocked{[sock] {
                           uint8_t b[64];
                           auto r = sock->recvFrom(b);
                           return r ? Error{} : r.error();
                       },
                       [sock] { sock->close(); }, [sock](Deadline d) { sock->setReadDeadline(d); },
                       sock};
    };
    const auto accept = [] {
        auto ln = listenTcp("127.0.0.1:0");
        EXPECT_TRUE(ln);
        auto l = *ln;
        return blocked{[l] {
                           auto c = l->accept();
                           return c ? Error{} : c.error();
                       },
                       [l] { l->close(); }, nullptr, l};
    };
    struct kase {
        const char* name;
        std::function<blocked()> make;
    };
    // Five calls with three actions make 15 combinations. Waiting for room and accept have no
    // deadline to set and skip two each, which leaves 11 that run.
    const kase cases[] = {{"tcp read", tcpRead},
                          {"tcp write", tcpWrite},
                          {"tcp wait for room", tcpWaitWritable},
                          {"udp receive", udpRecv},
                          {"accept", accept}};
    enum class action { close, deadlinePassed, deadlineSoon };
    for (const kase& k : cases) {
        for (const action a : {action::close, action::deadlinePassed, action::deadlineSoon}) {
            SCOPED_TRACE(fmt::format("{}, action {}", k.name, static_cast<int>(a)));
            // Fresh sockets for every action, since the previous round left its own closed.
            blocked b = k.make();
            if (a != action::close && !b.setDeadline) continue;
            auto done = std::async(std::launch::async, b.call);
            // Gives the call time to block; it must not end by itself.
            ASSERT_EQ(done.wait_for(100ms), std::future_status::timeout);
            switch (a) {
                case action::close:
                    b.close();
                    break;
                case action::deadlinePassed:
                    // Already passed by the time the call looks at it, so the call must end at
                    // once, although it began waiting without a deadline.
                    b.setDeadline(Clock::now());
                    break;
                case action::deadlineSoon:
                    // Still ahead when it is set: the blocked call has to swap its endless wait
                    // for one of 50 ms.
                    b.setDeadline(deadlineIn(50ms));
                    break;
            }
            // Without a wake the call would wait forever.
            const bool ended = done.wait_for(10s) == std::future_status::ready;
            // The future of std::async waits for its call when it is destroyed. Closing first lets
            // a call that missed its wake end, so the assertion can report the failure instead of
            // hanging.
            if (!ended) b.close();
            ASSERT_TRUE(ended);
            const Error e = done.get();
            EXPECT_EQ(e.code, a == action::close ? Error::Closed : Error::Timeout) << e.msg;
            // Releases the sockets after the deadline actions; after the close action it is a
            // harmless second close.
            b.close();
        }
    }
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
    // The reply leaves from the address the client is connected to. From any other socket the
    // client's system would drop it.
    ASSERT_TRUE((*srv)->sendTo(toBytes("pong"), r->from));
    (*cli)->setReadDeadline(deadlineIn(2s));
    auto n = (*cli)->recv(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, buf + *n), "pong");
    (*cli)->setReadDeadline(deadlineIn(30ms));
    // The one reply has been consumed, so this receive finds nothing and ends at the new 30 ms
    // deadline.
    EXPECT_TRUE((*cli)->recv(buf).error().isTimeout());
}

}  // namespace
}  // namespace vq::platform
