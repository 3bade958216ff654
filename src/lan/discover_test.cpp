#include "lan/discover.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "lan/fakehost.h"
#include "platform/net.h"
#include "testing/testing.h"

namespace vq::lan {
namespace {

using namespace std::chrono_literals;
namespace net = vq::platform;

// A listener whose port, read with its bytes the other way round, is a port
// below the range the system hands out for port 0 (256 + something), where
// no other test listens: the byte order of the port is then told by
// reachability alone, never by another test's listener or by a port that
// reads the same both ways.
net::ListenerPtr listenOneWayPort(const std::string& host) {
    for (int lo = 1; lo <= 3; lo++) {
        for (int hi = 0x80; hi <= 0xEE; hi++) {
            auto ln = net::listenTcp(net::joinHostPort(host, uint16_t(hi << 8 | lo)));
            if (ln) return *ln;
        }
    }
    return nullptr;
}

// A scripted game on loopback UDP: records every request and answers those
// that match its product and version with its packet; extra datagrams may
// be sent first.
class ScriptedGame {
public:
    ScriptedGame(std::string product, uint32_t version, Bytes answer,
                 std::vector<Bytes> before = {})
        : product_(std::move(product)),
          version_(version),
          answer_(std::move(answer)),
          before_(std::move(before)) {
        sock_ = *net::listenUdp("127.0.0.1:0");
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedGame() {
        sock_->close();
        thread_.join();
    }
    std::string addr() const { return sock_->localAddr().str(); }
    std::vector<std::pair<std::string, uint32_t>> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }
    void setAnswer(Bytes answer) {
        std::lock_guard lock(mu_);
        answer_ = std::move(answer);
    }

private:
    void run() {
        uint8_t buf[2048];
        for (;;) {
            auto r = sock_->recvFrom(buf);
            if (!r) return;
            std::string product(buf + 4, buf + 8);
            product.erase(product.find_last_not_of('\0') + 1);
            const uint32_t version =
                buf[8] | (buf[9] << 8) | (buf[10] << 16) | (uint32_t(buf[11]) << 24);
            {
                std::lock_guard lock(mu_);
                requests_.emplace_back(product, version);
            }
            if (product == product_ && version == version_) {
                for (const Bytes& b : before_) (void)sock_->sendTo(b, r->from);
                Bytes answer;
                {
                    std::lock_guard lock(mu_);
                    answer = answer_;
                }
                (void)sock_->sendTo(answer, r->from);
            }
        }
    }

    std::string product_;
    uint32_t version_;
    Bytes answer_;
    std::vector<Bytes> before_;
    net::UdpSocketPtr sock_;
    std::thread thread_;
    // Guards requests_, which the game's thread appends to while the test copies it. The other
    // members are set before the thread starts and not changed later.
    std::mutex mu_;
    std::vector<std::pair<std::string, uint32_t>> requests_;
};

// Starts from a valid announcement and overwrites fields in place, so the size and length field
// stay right. Only the lowest version byte is written, which is enough for versions up to 255.
Bytes packet(std::string_view product, uint32_t version, uint8_t last0, uint8_t last1) {
    Bytes p = fakeGameInfo("Game", 0);
    std::copy(product.begin(), product.end(), p.begin() + 4);
    p[8] = static_cast<uint8_t>(version);
    p[p.size() - 2] = last0, p[p.size() - 1] = last1;
    return p;
}

TEST(Discovery, LearnsThePairThenSendsOneRequest) {
    // E0 17 read low byte first is 0x17E0, that is 6112. Version 26 of the second product comes
    // after 17 + 6 other requests.
    ScriptedGame game("3RAW", 26, packet("3RAW", 26, 0xE0, 0x17));
    discovery d(game.addr());
    auto g = d.probe();
    ASSERT_TRUE(g) << g.error().msg;
    // The game answers the 24th request; the rest were sent before any read.
    EXPECT_TRUE(testing::eventually([&] { return game.requests().size() >= 34; }));
    auto reqs = game.requests();
    // Index 16 is the last version of the first product and index 17 the first of the second, so
    // the order of the products is checked as well as the count.
    ASSERT_EQ(reqs.size(), 34u);
    EXPECT_EQ(reqs.front(), std::make_pair(std::string("PX3W"), 20u));
    EXPECT_EQ(reqs[16], std::make_pair(std::string("PX3W"), 36u));
    EXPECT_EQ(reqs[17], std::make_pair(std::string("3RAW"), 20u));
    EXPECT_EQ(reqs.back(), std::make_pair(std::string("3RAW"), 36u));
    EXPECT_TRUE(d.known());
    EXPECT_EQ(d.product(), "3RAW");
    EXPECT_EQ(d.version(), 26u);
    EXPECT_EQ(g->Name, "Game");
    EXPECT_EQ(g->Port, 6112);
    EXPECT_FALSE(g->BE);
    EXPECT_EQ(g->Raw, packet("3RAW", 26, 0xE0, 0x17));
    EXPECT_NEAR(double(g->TS), double(std::time(nullptr)), 5);

    // The same object probes again. It knows the pair now, so exactly one request is added to the
    // 34.
    ASSERT_TRUE(d.probe());
    EXPECT_TRUE(testing::eventually([&] { return game.requests().size() >= 35; }));
    reqs = game.requests();
    ASSERT_EQ(reqs.size(), 35u);
    EXPECT_EQ(reqs.back(), std::make_pair(std::string("3RAW"), 26u));
}

TEST(Discovery, SkipsDatagramsThatAreNotAnnouncements) {
    Bytes notOne(30, 0);
    // The magic byte, size and length field are all right; only the type differs from an
    // announcement.
    notOne[0] = 0xF7, notOne[1] = 0x31, notOne[2] = 30;
    // 17 E0 gives 6112 when read high byte first, so BE must come out true.
    ScriptedGame game("PX3W", 28, packet("PX3W", 28, 0x17, 0xE0), {notOne});
    discovery d(game.addr());
    auto g = d.probe();
    ASSERT_TRUE(g) << g.error().msg;
    EXPECT_EQ(d.product(), "PX3W");
    EXPECT_EQ(d.version(), 28u);
    EXPECT_EQ(g->Port, 6112);
    EXPECT_TRUE(g->BE);
}

TEST(Discovery, SilenceGivesNoLanGame) {
    ScriptedGame game("none", 0, {});
    // Where nothing listens, the first request is refused and a later send
    // fails with "connection refused": that is no game either.
    const std::string nobody = "127.0.0.1:" + std::to_string(testing::freeUdpPort());
    for (const std::string& addr : {game.addr(), nobody}) {
        SCOPED_TRACE(addr);
        discovery d(addr, 100ms);
        auto g = d.probe();
        ASSERT_FALSE(g);
        EXPECT_EQ(g.error().msg, "no LAN game at " + addr);
        EXPECT_FALSE(d.known());
    }
}

TEST(Discovery, BadAddressIsReturned) {
    // The address cannot be split into host and port, so the probe fails before anything is sent,
    // and the cause is passed on instead of "no LAN game".
    discovery d("no-port-here");
    auto g = d.probe();
    ASSERT_FALSE(g);
    EXPECT_NE(g.error().msg.find("missing port"), std::string::npos);
}

TEST(Discovery, ResolvePortByReachability) {
    const net::ListenerPtr ln = listenOneWayPort("127.0.0.1");
    ASSERT_TRUE(ln);
    const uint16_t open = ln->addr().port;
    discovery d("127.0.0.1:6112");
    struct Case {
        const char* name;
        uint8_t last0, last1;
        uint16_t port;
        bool be;
    };
    const Case cases[] = {
        {"6112 little-endian", 0xE0, 0x17, 6112, false},
        {"6112 big-endian", 0x17, 0xE0, 6112, true},
        {"reachable little-endian", uint8_t(open), uint8_t(open >> 8), open, false},
        {"reachable big-endian", uint8_t(open >> 8), uint8_t(open), open, true},
        // Ports 256 and 1: below the range the system hands out for port 0,
        // so no other test's listener can be there.
        {"neither", 0x00, 0x01, 256, false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto pc = d.resolvePort(packet("PX3W", 28, tc.last0, tc.last1));
        EXPECT_EQ(pc.port, tc.port);
        EXPECT_EQ(pc.be, tc.be);
    }
}

// A game on another port than 6112 once saw a connection at every probe,
// every two seconds, that sent nothing: the byte order is decided once, for
// as long as the announcement carries the same two port bytes.
TEST(Discovery, PortIsDecidedOncePerGame) {
    const net::ListenerPtr ln = listenOneWayPort("127.0.0.1");
    ASSERT_TRUE(ln);
    const uint16_t open = ln->addr().port;
    std::atomic<int> dialled{0};
    std::thread counter([l = ln, &dialled] {
        while (auto c = l->accept()) {
            dialled++;
            (*c)->close();
        }
    });
    ScriptedGame game("PX3W", 28, packet("PX3W", 28, uint8_t(open), uint8_t(open >> 8)));
    discovery d(game.addr());
    const auto probeGives = [&](bool be) {
        auto g = d.probe();
        ASSERT_TRUE(g) << g.error().msg;
        EXPECT_EQ(g->Port, open);
        EXPECT_EQ(g->BE, be);
    };
    // The connections the probes made: counted once the counter has taken
    // one that the test makes after them (it sees its end then).
    int marks = 0;
    const auto probesDialled = [&] {
        auto m = net::dialTcp(ln->addr().str(), 2s);
        if (!m) return -1;
        uint8_t b[1];
        (*m)->setReadDeadline(net::deadlineIn(5s));
        (void)(*m)->read(b);
        marks++;
        return dialled.load() - marks;
    };
    for (int i = 0; i < 3; i++) probeGives(false);
    EXPECT_EQ(probesDialled(), 1);
    // The game is hosted again with the port the other way round: decided
    // anew, once.
    game.setAnswer(packet("PX3W", 28, uint8_t(open >> 8), uint8_t(open)));
    for (int i = 0; i < 3; i++) probeGives(true);
    EXPECT_EQ(probesDialled(), 2);
    ln->close();
    counter.join();
}

TEST(Discovery, ReachabilityDialsIPv6InBrackets) {
    if (!net::listenTcp("[::1]:0")) GTEST_SKIP() << "no IPv6 loopback";
    const net::ListenerPtr ln = listenOneWayPort("::1");
    ASSERT_TRUE(ln);
    const uint16_t open = ln->addr().port;
    discovery d("[::1]:6112");
    auto pc = d.resolvePort(packet("PX3W", 28, uint8_t(open >> 8), uint8_t(open)));
    EXPECT_EQ(pc.port, open);
    EXPECT_TRUE(pc.be);
}

}  // namespace
}  // namespace vq::lan
