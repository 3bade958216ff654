// A session against a raw peer that writes and reads frames byte by byte, so
// that the wire format and the rules are checked as the other side sees them.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "relayproto/mux/muxtest.h"

namespace vq::mux {
namespace {

using namespace muxtest;

// Plays the peer by hand against one real session and compares the exact frames that come back. A
// test gets both from startWired, lets the peer send headers and payloads, and reads the answers
// in order with next(), so a frame too many shows up as a mismatch at the next read. sync() is the
// fence: once its ping is answered, the frames sent before it were handled and nothing unexpected
// was queued. Timer tests shorten the settings, while those that must not run out of time on a
// slow machine lengthen them.
struct wired {
    std::shared_ptr<Session> s;
    rawPeer peer;
};

// The flag picks the role of the session under test, and with it the parity of its ids; the peer
// takes the other end of the connection.
wired startWired(bool client, muxConfig cfg = testConfig()) {
    connPair p = tcpPair();
    auto s = client ? Session::client(p.a, cfg) : Session::server(p.a, cfg);
    EXPECT_TRUE(s) << s.error().msg;
    return {*s, rawPeer{p.b}};
}

// Reads n bytes from a stream, with a deadline.
Bytes readStream(Stream& st, size_t n) {
    return testing::readN(st, n);
}

// The peer opens stream id and the session accepts it (and ACKs).
StreamPtr peerOpens(wired& w, uint32_t id) {
    w.peer.send(wu(flagSYN, id));
    auto st = w.s->accept();
    EXPECT_TRUE(st) << st.error().msg;
    // Takes the ACK off the connection, so that the test's next read starts at the frame it asks
    // about.
    EXPECT_EQ(w.peer.next(), wu(flagACK, id));
    return st ? *st : nullptr;
}

// A ping round trip: every frame the session queued before it is read first.
void sync(wired& w, uint32_t value) {
    w.peer.send(ping(flagSYN, value));
    EXPECT_EQ(w.peer.next(), ping(flagACK, value));
}

TEST(MuxWire, StreamIdsBySide) {
    struct Case {
        const char* name;
        bool client;
        uint32_t ids[3];
    };
    const Case cases[] = {{"client", true, {1, 3, 5}}, {"server", false, {2, 4, 6}}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        wired w = startWired(tc.client);
        for (uint32_t id : tc.ids) {
            auto st = w.s->open();
            ASSERT_TRUE(st) << st.error().msg;
            EXPECT_EQ((*st)->id(), id);
            // The SYN goes out on open() itself, with no data written yet.
            EXPECT_EQ(w.peer.next(), wu(flagSYN, id));
        }
    }
}

TEST(MuxWire, StreamIdsRunOut) {
    struct Case {
        const char* name;
        bool client;
        uint32_t last;  // the last id that may still be used
    };
    // The ids after these would be 0xFFFFFFFF and 0xFFFFFFFE, which are no longer given out. Two
    // further on, the counter would wrap to 1 and 0.
    const Case cases[] = {{"client", true, 0xFFFFFFFD}, {"server", false, 0xFFFFFFFC}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        wired w = startWired(tc.client);
        w.s->setNextIdForTest(tc.last);
        auto st = w.s->open();
        ASSERT_TRUE(st) << st.error().msg;
        EXPECT_EQ(w.peer.next(), wu(flagSYN, tc.last));
        auto none = w.s->open();
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().msg, "streams exhausted");
        // Running out of ids fails the open; the streams that exist can go on.
        EXPECT_FALSE(w.s->closed());
    }
}

TEST(MuxWire, OpenWaitsAndTryOpenGivesNoneWhileTheBacklogAwaitsAck) {
    muxConfig cfg = testConfig();
    cfg.backlog = 2;
    wired w = startWired(true, cfg);
    ASSERT_TRUE(w.s->open());
    ASSERT_TRUE(w.s->open());
    EXPECT_EQ(w.peer.next(), wu(flagSYN, 1));
    EXPECT_EQ(w.peer.next(), wu(flagSYN, 3));
    EXPECT_EQ(w.s->tryOpen(), nullptr);  // and sends nothing: 5 is the opener's
    std::atomic<bool> opened{false};
    std::thread opener([&] {
        EXPECT_TRUE(w.s->open());
        opened = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(opened.load());
    w.peer.send(wu(flagACK, 3));
    EXPECT_EQ(w.peer.next(), wu(flagSYN, 5));
    opener.join();
    EXPECT_TRUE(opened.load());
    // Room again: tryOpen opens at once.
    w.peer.send(wu(flagACK, 1));
    StreamPtr later;
    EXPECT_TRUE(testing::eventually([&] {
        later = w.s->tryOpen();
        return later != nullptr;
    }));
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(later->id(), 7u);
    EXPECT_EQ(w.peer.next(), wu(flagSYN, 7));
}

TEST(MuxWire, WindowUpdateAfterHalfTheWindowIsRead) {
    wired w = startWired(false);
    StreamPtr st = peerOpens(w, 1);
    ASSERT_TRUE(st);
    const Bytes all = pattern(262144, 3);
    // Four frames of 65536 bytes use up the window of 262144 exactly.
    for (size_t off = 0; off < all.size(); off += 65536) {
        w.peer.send(dataHdr(1, 65536), Bytes(all.begin() + off, all.begin() + off + 65536));
    }
    // One byte short of half the window, so the credit is held back.
    Bytes got = readStream(*st, 131071);
    ASSERT_EQ(got.size(), 131071u);
    sync(w, 7);  // no window update before it

    Bytes one = readStream(*st, 1);
    // The byte just read makes 131072: 262144 less 131072 still buffered and none granted.
    EXPECT_EQ(w.peer.next(), wu(0, 1, 131072));
    Bytes rest = readStream(*st, 131072);
    // Now the buffer is empty and 131072 are granted already, so the other half follows.
    EXPECT_EQ(w.peer.next(), wu(0, 1, 131072));
    got.insert(got.end(), one.begin(), one.end());
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, all);
}

TEST(MuxWire, BlockedWriterResumesOnWindowUpdate) {
    wired w = startWired(false);
    StreamPtr st = peerOpens(w, 1);
    ASSERT_TRUE(st);
    // 1000 bytes more than the window allows, so write() must block after the first 262144.
    const Bytes msg = pattern(262144 + 1000, 9);
    std::atomic<bool> done{false};
    Status result = ok();
    std::thread writer([&] {
        result = st->write(msg);
        done = true;
    });
    Bytes got = w.peer.readData(1, 262144);
    ASSERT_EQ(got.size(), 262144u);
    sync(w, 1);  // nothing beyond the window was sent
    EXPECT_FALSE(done.load());

    w.peer.send(wu(0, 1, 1000));
    Bytes tail = w.peer.readData(1, 1000);
    // result is a plain variable, so it may be read only after the join.
    writer.join();
    EXPECT_TRUE(result) << result.error().msg;
    got.insert(got.end(), tail.begin(), tail.end());
    EXPECT_EQ(got, msg);
}

TEST(MuxWire, DataBeyondReceiveWindowEndsSession) {
    struct Case {
        const char* name;
        uint32_t before;
        uint32_t len;
    };
    // A fresh stream may get 262144 bytes, and after 100 of them 262044. Both cases go one byte
    // over.
    const Case cases[] = {{"fresh stream", 0, 262145}, {"after 100 bytes", 100, 262045}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        wired w = startWired(false);
        w.peer.send(wu(flagSYN, 1));
        if (tc.before > 0) w.peer.send(dataHdr(1, tc.before), Bytes(tc.before, 'x'));
        w.peer.send(dataHdr(1, tc.len));  // the header alone is judged
        // The peer is told why before the connection ends, so the go away must come ahead of EOF.
        EXPECT_EQ(w.peer.next(), goAway(goAwayProtoErr));
        EXPECT_TRUE(w.peer.seesEof());
        w.s->wait();
        EXPECT_EQ(w.s->endReason().msg, "recv window exceeded");
    }
}

TEST(MuxWire, DataFillingTheWindowExactlyIsAccepted) {
    wired w = startWired(false);
    w.peer.send(wu(flagSYN, 1));
    w.peer.send(dataHdr(1, 100), Bytes(100, 'x'));
    // 100 + 262044 = 262144, the last length allowed. The stream was never accepted, yet its data
    // is taken.
    w.peer.send(dataHdr(1, 262044), Bytes(262044, 'y'));
    sync(w, 2);
    EXPECT_FALSE(w.s->closed());
}

// Streams nobody will read (unaccepted after dropUnaccepted, or closed by
// this side) keep their window, so a peer that overruns it still ends the
// session, but their bytes are dropped instead of held.
TEST(MuxWire, StreamsNobodyReadsKeepTheWindowButNotTheBytes) {
    for (const bool closedLocally : {false, true}) {
        SCOPED_TRACE(closedLocally ? "closed by this side" : "never accepted");
        wired w = startWired(false);
        // A second stream with a reader shows that the session keeps working while the other one's
        // bytes are dropped.
        StreamPtr control = peerOpens(w, 1);
        ASSERT_TRUE(control);
        uint32_t id = 3;
        if (closedLocally) {
            StreamPtr st = peerOpens(w, 3);
            st->close();
            EXPECT_EQ(w.peer.next(), wu(flagFIN, 3));
        } else {
            w.s->dropUnaccepted();
            w.peer.send(wu(flagSYN, 3));
        }
        // Uses up the whole window in one frame. Nobody reads it, so no update follows, which the
        // sync below confirms.
        w.peer.send(dataHdr(id, 262144), Bytes(262144, 'z'));
        w.peer.send(dataHdr(1, 2), toBytes("ok"));
        // Arrives whole only if exactly 262144 bytes were skipped before it; otherwise payload
        // would be read as headers.
        EXPECT_EQ(readStream(*control, 2), toBytes("ok"));
        sync(w, 1);
        EXPECT_FALSE(w.s->closed());
        // One byte past a window that was used up and not restored.
        w.peer.send(dataHdr(id, 1), Bytes(1, 'z'));
        EXPECT_EQ(w.peer.next(), goAway(goAwayProtoErr));
        w.s->wait();
        EXPECT_EQ(w.s->endReason().msg, "recv window exceeded");
    }
}

TEST(MuxWire, FramesForUnknownStreamsAreSkipped) {
    wired w = startWired(false);
    w.peer.send(dataHdr(99, 100), Bytes(100, 0));  // a payload full of zeros, as headers
    w.peer.send(wu(0, 77, 5000));
    // Flags for an unknown stream neither open it nor count as a protocol error.
    w.peer.send(wu(flagACK | flagFIN, 55));
    w.peer.send(wu(flagSYN, 1));
    w.peer.send(dataHdr(1, 5), toBytes("hello"));
    auto st = w.s->accept();
    ASSERT_TRUE(st) << st.error().msg;
    EXPECT_EQ((*st)->id(), 1u);
    EXPECT_EQ(readStream(**st, 5), toBytes("hello"));
    // The first frame the session sends, so the three frames for unknown streams got no answer.
    EXPECT_EQ(w.peer.next(), wu(flagACK, 1));
    EXPECT_FALSE(w.s->closed());
}

TEST(MuxWire, FullBacklogResetsOnlyTheNewStream) {
    wired w = startWired(false);
    // The ids run from 1 to 1 + 2 * 256 = 513. The first 256 fill the backlog and the last finds
    // no place.
    for (uint32_t i = 0; i < 257; i++) w.peer.send(wu(flagSYN, 1 + 2 * i));
    EXPECT_EQ(w.peer.next(), wu(flagRST, 513));
    auto st = w.s->accept();
    ASSERT_TRUE(st) << st.error().msg;
    EXPECT_EQ((*st)->id(), 1u);
    EXPECT_EQ(w.peer.next(), wu(flagACK, 1));
    w.peer.send(dataHdr(1, 2), toBytes("ok"));
    EXPECT_EQ(readStream(**st, 2), toBytes("ok"));
    EXPECT_FALSE(w.s->closed());
    // Stream 1, now accepted, and the 255 still waiting; 513 was not kept.
    EXPECT_EQ(w.s->numStreams(), 256u);
}

// A server session that hands incoming streams over as they arrive: what
// the handler got, in order; the handler closes the streams named in
// closeAtOnce at once.
struct handingOver {
    std::mutex mu;
    std::vector<StreamPtr> got;
    std::set<uint32_t> closeAtOnce;
};

TEST(MuxWire, IncomingStreamsAreHandedOverAsTheyArrive) {
    muxConfig cfg = testConfig();
    cfg.backlog = 1;  // what waits for accept(); nothing does here
    auto h = std::make_shared<handingOver>();
    h->closeAtOnce = {5};
    connPair p = tcpPair();
    auto s = Session::server(p.a, cfg, [h](StreamPtr st) {
        std::lock_guard lock(h->mu);
        if (h->closeAtOnce.contains(st->id())) st->close();
        h->got.push_back(std::move(st));
    });
    ASSERT_TRUE(s) << s.error().msg;
    wired w{*s, rawPeer{p.b}};

    // A stream opened by a window update, one opened by its first data frame,
    // and one that the handler closes at once: each gets one frame back.
    w.peer.send(wu(flagSYN, 1));
    w.peer.send(dataHdr(1, 2), toBytes("hi"));
    EXPECT_EQ(w.peer.next(), wu(flagACK, 1));
    w.peer.send(dataHdr(3, 3, flagSYN), toBytes("abc"));
    EXPECT_EQ(w.peer.next(), wu(flagACK, 3));
    w.peer.send(wu(flagSYN, 5));
    EXPECT_EQ(w.peer.next(), wu(flagFIN | flagACK, 5));
    sync(w, 1);  // nothing else came for them

    std::vector<StreamPtr> got;
    {
        std::lock_guard lock(h->mu);
        got = h->got;
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]->id(), 1u);
    EXPECT_EQ(readStream(*got[0], 2), toBytes("hi"));
    EXPECT_EQ(got[1]->id(), 3u);
    EXPECT_EQ(readStream(*got[1], 3), toBytes("abc"));
    ASSERT_TRUE(got[1]->write("back"));
    EXPECT_EQ(w.peer.readData(3, 4), toBytes("back"));

    // accept() gets no stream; it waits for the session's end.
    std::atomic<bool> accepted{false};
    std::thread acceptor([&] {
        auto st = w.s->accept();
        EXPECT_FALSE(st);
        accepted = true;
    });
    w.peer.conn->close();
    acceptor.join();
    EXPECT_TRUE(accepted);
    for (const StreamPtr& st : got) st->close();
}

TEST(MuxWire, ProtocolErrorsSendGoAwayThenEnd) {
    struct Case {
        const char* name;
        std::vector<header> frames;
        const char* reason;
    };
    const Case cases[] = {
        {"second FIN", {wu(flagSYN, 1), wu(flagFIN, 1), wu(flagFIN, 1)}, "unexpected flag"},
        {"FIN with data after FIN",
         {wu(flagSYN, 3), dataHdr(3, 0, flagFIN), wu(flagFIN, 3)},
         "unexpected flag"},
        {"duplicate SYN", {wu(flagSYN, 1), wu(flagSYN, 1)}, "duplicate stream initiated"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        wired w = startWired(false);
        for (const header& h : tc.frames) w.peer.send(h);
        EXPECT_EQ(w.peer.next(), goAway(goAwayProtoErr));
        EXPECT_TRUE(w.peer.seesEof());
        w.s->wait();
        EXPECT_EQ(w.s->endReason().msg, tc.reason);
    }
}

TEST(MuxWire, InvalidFramesEndWithoutGoAway) {
    struct Case {
        const char* name;
        Bytes wire;
        const char* reason;
    };
    // The version is valid here, so the type alone is what gets refused.
    const headerBytes type4 = encodeHeader(header{0, 4, 0, 0, 0});
    const Case cases[] = {
        {"relay error line", toBytes("{\"error\":\"wrong password for channel \\\"x\\\"\"}\n"),
         "invalid protocol version"},
        {"type 4", Bytes(type4.begin(), type4.end()), "invalid msg type"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        wired w = startWired(true);
        // Written to the connection directly, since the text is no frame. Its first character
        // stands where the version is expected.
        ASSERT_TRUE(w.peer.conn->write(tc.wire));
        EXPECT_TRUE(w.peer.seesEof());
        w.s->wait();
        EXPECT_EQ(w.s->endReason().msg, tc.reason);
        auto acc = w.s->accept();
        ASSERT_FALSE(acc);
        // Whoever accepts later learns the real cause, not just that the session is over.
        EXPECT_EQ(acc.error().msg, tc.reason);
    }
}

TEST(MuxWire, GoAwayCodes) {
    struct Case {
        uint32_t code;
        const char* reason;
    };
    // The last case is a code without a text of its own, which must end the session too.
    const Case cases[] = {
        {1, "remote end sent go away: protocol error"},
        {2, "remote end sent go away: internal error"},
        {3, "unexpected go away received"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.code);
        wired w = startWired(true);
        w.peer.send(goAway(tc.code));
        EXPECT_TRUE(w.peer.seesEof());  // nothing is sent back
        w.s->wait();
        EXPECT_EQ(w.s->endReason().msg, tc.reason);
    }
}

// Diagnostics go through the settings' hook; without one, through the
// process logger with its time prefix. Never straight to standard error.
TEST(MuxWire, DiagnosticsGoThroughTheLogHook) {
    for (const bool hooked : {true, false}) {
        SCOPED_TRACE(hooked ? "hook" : "process logger");
        // Set up before the session starts, so that no line of it can slip past the capture.
        testing::LogCapture process;
        struct lines {
            std::mutex mu;
            std::vector<std::string> got;
        };
        // Shared with the callback, which session threads may call, so the list lives as long as
        // either needs it and has its own lock.
        auto hook = std::make_shared<lines>();
        muxConfig cfg = testConfig();
        if (hooked) {
            cfg.log = [hook](const std::string& line) {
                std::lock_guard lock(hook->mu);
                hook->got.push_back(line);
            };
        }
        wired w = startWired(true, cfg);
        w.peer.send(goAway(goAwayProtoErr));
        w.s->wait();
        const std::vector<std::string> want{"mux: remote end sent go away: protocol error"};
        std::lock_guard lock(hook->mu);
        // Exactly one of the two places gets the line, and the prefix is the same in both.
        EXPECT_EQ(hook->got, hooked ? want : std::vector<std::string>{});
        EXPECT_EQ(process.lines(), hooked ? std::vector<std::string>{} : want);
    }
}

TEST(MuxWire, GoAwayNormalRefusesOpensButStreamsGoOn) {
    wired w = startWired(true);
    auto st = w.s->open();
    ASSERT_TRUE(st);
    EXPECT_EQ(w.peer.next(), wu(flagSYN, 1));
    w.peer.send(wu(flagACK, 1));
    w.peer.send(goAway(goAwayNormal));
    // Makes sure that the go away was handled; without it the open below could still succeed.
    sync(w, 3);

    auto refused = w.s->open();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().msg, "remote end is not accepting connections");

    ASSERT_TRUE((*st)->write("up"));
    EXPECT_EQ(w.peer.readData(1, 2), toBytes("up"));
    w.peer.send(dataHdr(1, 4), toBytes("down"));
    EXPECT_EQ(readStream(**st, 4), toBytes("down"));

    w.peer.send(wu(flagSYN, 2));  // the other side may still open
    auto in = w.s->accept();
    ASSERT_TRUE(in) << in.error().msg;
    EXPECT_EQ(w.peer.next(), wu(flagACK, 2));
    EXPECT_FALSE(w.s->closed());
}

TEST(MuxWire, MissingAckEndsSessionAfterOpenTimeout) {
    muxConfig cfg = testConfig();
    // The peer reads the SYN and stays silent. After 200 ms the timer thread finds the id still
    // waiting for its ACK and ends the whole session, not just this stream.
    cfg.streamOpenTimeout = 200ms;
    wired w = startWired(true, cfg);
    auto st = w.s->open();
    ASSERT_TRUE(st);
    EXPECT_EQ(w.peer.next(), wu(flagSYN, 1));
    EXPECT_TRUE(w.peer.seesEof());
    w.s->wait();
    EXPECT_EQ(w.s->endReason().msg, "session shutdown");
}

// Answered pings go on for as long as the peer answers; the write timeout,
// which is also the wait for a reply, is long enough for a slow machine.
TEST(MuxWire, PingsCountUp) {
    muxConfig cfg = testConfig();
    cfg.keepAlive = true;
    cfg.keepAliveInterval = 20ms;
    cfg.connectionWriteTimeout = 30s;
    wired w = startWired(true, cfg);
    for (uint32_t i = 0; i < 3; i++) {
        EXPECT_EQ(w.peer.next(), ping(flagSYN, i));
        w.peer.send(ping(flagACK, i + 100));  // matches no ping: ignored
        w.peer.send(ping(flagACK, i));
    }
    // A fourth ping shows that the third reply was taken as well.
    EXPECT_EQ(w.peer.next(), ping(flagSYN, 3));
    EXPECT_FALSE(w.s->closed());
}

TEST(MuxWire, MissingPingReplyEndsSession) {
    muxConfig cfg = testConfig();
    cfg.keepAlive = true;
    cfg.keepAliveInterval = 20ms;
    // Runs from the hand-over of ping 0. The reply below carries 7, so it does not stop the clock.
    cfg.connectionWriteTimeout = 200ms;
    wired w = startWired(true, cfg);
    EXPECT_EQ(w.peer.next(), ping(flagSYN, 0));
    w.peer.send(ping(flagACK, 7));  // matches no ping: no reply
    EXPECT_TRUE(w.peer.seesEof());
    w.s->wait();
    EXPECT_EQ(w.s->endReason().msg, "keepalive timeout");
}

TEST(MuxWire, LocalCloseSendsNothing) {
    wired w = startWired(false);
    StreamPtr in = peerOpens(w, 1);
    ASSERT_TRUE(in);
    auto out = w.s->open();
    ASSERT_TRUE(out);
    EXPECT_EQ(w.peer.next(), wu(flagSYN, 2));
    w.s->close();
    // The peer sees the plain end of the connection, with no FIN and no go away before it.
    EXPECT_TRUE(w.peer.seesEof());
    // Closing again must change neither the outcome nor the end reason.
    w.s->close();

    EXPECT_EQ(w.s->endReason().msg, "session shutdown");
    auto again = w.s->open();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().msg, "session shutdown");
    auto acc = w.s->accept();
    ASSERT_FALSE(acc);
    EXPECT_EQ(acc.error().msg, "session shutdown");
    Status wr = in->write("x");
    ASSERT_FALSE(wr);
    EXPECT_EQ(wr.error().msg, "stream closed");
    uint8_t b[1];
    // This stream never got its ACK, but the shutdown closes it all the same, so the read ends
    // with EOF instead of waiting.
    auto rd = (*out)->read(b);
    ASSERT_FALSE(rd);
    EXPECT_TRUE(rd.error().isEof());
}

TEST(MuxWire, CloseTimerResetsStreamWithoutFin) {
    muxConfig cfg = testConfig();
    cfg.streamCloseTimeout = 100ms;
    wired w = startWired(false, cfg);
    StreamPtr st = peerOpens(w, 1);
    ASSERT_TRUE(st);
    st->close();
    EXPECT_EQ(w.peer.next(), wu(flagFIN, 1));
    // The peer reads the FIN but sends none. After 100 ms the stream is given up and the peer is
    // told with an RST.
    EXPECT_EQ(w.peer.next(), wu(flagRST, 1));
    // The RST is queued before the session forgets the stream, so the count may drop a little
    // after the peer has read it.
    EXPECT_TRUE(testing::eventually([&] { return w.s->numStreams() == 0; }));
}

// Close timers fire in the order they were started. A second stream,
// closed later and left without FIN, shows when the first one's timer would
// have fired; no RST may come for the first before the second's.
TEST(MuxWire, FinInTimeStopsTheCloseTimer) {
    muxConfig cfg = testConfig();
    cfg.streamCloseTimeout = 2s;  // the FIN gets there long before
    wired w = startWired(false, cfg);
    StreamPtr st = peerOpens(w, 3);
    ASSERT_TRUE(st);
    StreamPtr witness = peerOpens(w, 5);
    ASSERT_TRUE(witness);
    st->close();
    EXPECT_EQ(w.peer.next(), wu(flagFIN, 3));
    w.peer.send(wu(flagFIN, 3));
    // With both FINs exchanged stream 3 is gone, and the witness is the one left.
    EXPECT_TRUE(testing::eventually([&] { return w.s->numStreams() == 1; }));
    witness->close();
    EXPECT_EQ(w.peer.next(), wu(flagFIN, 5));
    // The wait is far longer than the 2 s timer, to leave room for a slow machine. An RST for 3
    // would arrive first and fail the comparison.
    EXPECT_EQ(w.peer.next(30s), wu(flagRST, 5));
    EXPECT_EQ(st->stateForTest(), streamState::closed);
}

TEST(MuxWire, FinGivesBufferedBytesThenEofAndWritesGoOn) {
    wired w = startWired(false);
    StreamPtr st = peerOpens(w, 1);
    ASSERT_TRUE(st);
    w.peer.send(dataHdr(1, 3), toBytes("abc"));
    w.peer.send(wu(flagFIN, 1));
    // Both frames are handled before the first read, so the read really finds data and FIN
    // together.
    sync(w, 1);
    EXPECT_EQ(readStream(*st, 3), toBytes("abc"));
    uint8_t b[8];
    auto r = st->read(b);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isEof());

    ASSERT_TRUE(st->write("still"));
    EXPECT_EQ(w.peer.readData(1, 5), toBytes("still"));
    st->close();
    EXPECT_EQ(w.peer.next(), wu(flagFIN, 1));
    // The peer's FIN came first, so this close completes the stream at once and no close timer is
    // involved.
    EXPECT_TRUE(testing::eventually([&] { return w.s->numStreams() == 0; }));
    Status wr = st->write("late");
    ASSERT_FALSE(wr);
    EXPECT_EQ(wr.error().msg, "stream closed");
}

TEST(MuxWire, ResetStreamFailsReadsAndWrites) {
    wired w = startWired(false);
    StreamPtr st = peerOpens(w, 1);
    ASSERT_TRUE(st);
    w.peer.send(dataHdr(1, 2), toBytes("ab"));
    w.peer.send(wu(flagRST, 1));
    // The reset is known before the read starts, and the buffered bytes must come out all the
    // same.
    sync(w, 1);
    EXPECT_EQ(readStream(*st, 2), toBytes("ab"));
    uint8_t b[4];
    auto r = st->read(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "connection reset");
    Status wr = st->write("x");
    ASSERT_FALSE(wr);
    EXPECT_EQ(wr.error().msg, "connection reset");
    // An RST removes the stream at once, without waiting for close().
    EXPECT_EQ(w.s->numStreams(), 0u);
    st->close();  // nothing to send for a reset stream
    // Had close() sent a frame, it would be read here in place of the ping reply.
    sync(w, 2);
}

TEST(MuxWire, StuckConnectionFailsTheWriteAlone) {
    muxConfig cfg = testConfig();
    cfg.connectionWriteTimeout = 300ms;
    wired w = startWired(false, cfg);
    StreamPtr st = peerOpens(w, 1);
    ASSERT_TRUE(st);
    w.peer.send(wu(0, 1, 0x7FFFFFFF));
    sync(w, 1);
    // The peer reads nothing until a frame cannot be handed over.
    const Bytes chunk = pattern(262144, 1);
    size_t written = 0;
    Status st2 = ok();
    for (int i = 0; i < 4096 && st2; i++) {
        st2 = st->write(chunk);
        if (st2) written += chunk.size();
    }
    ASSERT_FALSE(st2);
    EXPECT_EQ(st2.error().msg, "connection write timeout");
    EXPECT_TRUE(st2.error().isTimeout());
    EXPECT_FALSE(w.s->closed());

    // Every frame that was handed over arrives whole: all of the writes
    // that succeeded, and the frames of the failed one that were handed
    // over before it gave up. The session goes on.
    w.peer.send(ping(flagSYN, 2));
    size_t got = 0;
    for (;;) {
        const header h = w.peer.next();
        if (h == ping(flagACK, 2)) break;
        ASSERT_EQ(h.type, typeData);
        ASSERT_EQ(w.peer.payload(h.length).size(), h.length);
        got += h.length;
    }
    EXPECT_GE(got, written);
    EXPECT_LT(got, written + chunk.size());
    ASSERT_TRUE(st->write("tail"));
    EXPECT_EQ(w.peer.readData(1, 4), toBytes("tail"));
}

}  // namespace
}  // namespace vq::mux
