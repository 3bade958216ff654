// The order in which a session sends: against a raw peer that takes little
// ahead of its reader, so that what the session sends waits in the
// session's own queue, where its order is decided.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "relayproto/mux/muxtest.h"

namespace vq::mux {
namespace {

using namespace muxtest;

struct slowPeer {
    std::shared_ptr<Session> s;
    rawPeer peer;
};

// A server session whose peer has a small receive buffer and whose
// connection may hold few unsent bytes.
slowPeer startSlowPeer() {
    muxConfig cfg = testConfig();
    cfg.minSendBacklog = cfg.maxSendBacklog = 16 * 1024;
    auto ln = platform::listenTcp("127.0.0.1:0");
    EXPECT_TRUE(ln && (*ln)->limitReceive(8 * 1024));
    auto c = platform::dialTcp((*ln)->addr().str(), 2s);
    auto peer = (*ln)->accept();
    (*ln)->close();
    EXPECT_TRUE(c && peer);
    (void)(*c)->setNoDelay(true);
    // Also where the system keeps no unsent bytes back for the session.
    EXPECT_TRUE((*c)->limitSendBuffer(16 * 1024));
    auto s = Session::server(*c, cfg);
    EXPECT_TRUE(s) << s.error().msg;
    return {*s, rawPeer{*peer}};
}

// The peer opens stream id, the session accepts it, and the peer gives it
// room for n bytes.
StreamPtr opened(slowPeer& w, uint32_t id, uint32_t n) {
    w.peer.send(wu(flagSYN, id));
    auto st = w.s->accept();
    EXPECT_TRUE(st) << st.error().msg;
    EXPECT_EQ(w.peer.next(), wu(flagACK, id));
    w.peer.send(wu(0, id, n));
    return st ? *st : nullptr;
}

// Waits until the stream's write waits in the session, or is done already.
void awaitQueued(Stream& st, const std::atomic<bool>& done) {
    const auto until = platform::deadlineIn(5s);
    while (!st.writeQueuedForTest() && !done && platform::Clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(st.writeQueuedForTest() || done);
}

TEST(MuxSendOrder, AQuietStreamGoesBeforeTheRestOfABulkWrite) {
    slowPeer w = startSlowPeer();
    StreamPtr bulk = opened(w, 1, 16 << 20);
    StreamPtr quiet = opened(w, 3, 0);
    ASSERT_TRUE(bulk && quiet);
    const Bytes big = pattern(8 << 20, 5);
    Status bulkDone = ok(), quietDone = ok();
    std::thread bulkWriter([&] { bulkDone = bulk->write(big); });
    // The bulk write is under way, and most of it waits in the session.
    header h = w.peer.next();
    ASSERT_EQ(h.type, typeData);
    ASSERT_EQ(h.streamId, 1u);
    Bytes got = w.peer.payload(h.length);
    std::atomic<bool> quietFinished{false};
    std::thread quietWriter([&] {
        quietDone = quiet->write("move");
        quietFinished = true;
    });
    awaitQueued(*quiet, quietFinished);

    // What was already in the connection comes first, then the quiet
    // stream's frame, long before the bulk write's end.
    for (;;) {
        h = w.peer.next();
        ASSERT_EQ(h.version, protoVersion);
        ASSERT_EQ(h.type, typeData);
        ASSERT_EQ(h.flags, 0);
        if (h.streamId == 3) break;
        ASSERT_EQ(h.streamId, 1u);
        ASSERT_LE(h.length, initialStreamWindow);
        const Bytes p = w.peer.payload(h.length);
        got.insert(got.end(), p.begin(), p.end());
    }
    // Only what the system had taken already: the peer's window, the small
    // send buffer, a frame begun (about 50 KiB on Linux).
    EXPECT_LE(got.size(), big.size() / 4) << "of " << big.size() << " bytes went before it";
    EXPECT_EQ(w.peer.payload(h.length), toBytes("move"));
    quietWriter.join();
    EXPECT_TRUE(quietDone);

    const Bytes rest = w.peer.readData(1, big.size() - got.size());
    got.insert(got.end(), rest.begin(), rest.end());
    bulkWriter.join();
    EXPECT_TRUE(bulkDone);
    EXPECT_EQ(got, big);
}

TEST(MuxSendOrder, BulkStreamsShareTheConnectionInSmallFrames) {
    slowPeer w = startSlowPeer();
    StreamPtr a = opened(w, 1, 4 << 20), b = opened(w, 3, 4 << 20);
    ASSERT_TRUE(a && b);
    const Bytes da = pattern(1 << 20, 1), db = pattern(1 << 20, 2);
    Status doneA = ok(), doneB = ok();
    std::atomic<bool> finishedA{false}, finishedB{false};
    std::thread wa([&] {
        doneA = a->write(da);
        finishedA = true;
    });
    std::thread wb([&] {
        doneB = b->write(db);
        finishedB = true;
    });
    awaitQueued(*a, finishedA);
    awaitQueued(*b, finishedB);

    // Whatever the system took of the first write before the second came
    // arrives first. From the second one's first frame on, until one of
    // them is through, both take turns in small frames.
    Bytes gotA, gotB;
    std::optional<size_t> headStart;  // of the first write, when the second began
    while (gotA.size() < da.size() || gotB.size() < db.size()) {
        const header h = w.peer.next();
        ASSERT_EQ(h.type, typeData);
        ASSERT_TRUE(h.streamId == 1 || h.streamId == 3);
        Bytes& into = h.streamId == 1 ? gotA : gotB;
        const bool bothLeft = gotA.size() < da.size() && gotB.size() < db.size();
        if (!headStart && into.empty()) headStart = std::max(gotA.size(), gotB.size());
        if (headStart && bothLeft) {
            ASSERT_LE(h.length, defaultConfig().maxFrame);
        }
        const Bytes p = w.peer.payload(h.length);
        into.insert(into.end(), p.begin(), p.end());
        if (bothLeft && (gotA.size() == da.size() || gotB.size() == db.size())) {
            ASSERT_TRUE(headStart) << "one write went through before the other began";
            // Since then, the other had about as much.
            EXPECT_GE(std::min(gotA.size(), gotB.size()), (da.size() - *headStart) / 2)
                << "head start " << *headStart;
        }
    }
    wa.join();
    wb.join();
    EXPECT_TRUE(doneA && doneB);
    EXPECT_EQ(gotA, da);
    EXPECT_EQ(gotB, db);
}

}  // namespace
}  // namespace vq::mux
