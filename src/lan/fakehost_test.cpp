/*
 * Checks the fake game from the outside: discovery must find it, its TCP side must echo, and a
 * truncated search must get no answer.
 */
#include "lan/fakehost.h"

#include <gtest/gtest.h>

#include "lan/discover.h"
#include "testing/testing.h"

namespace vq::lan {
namespace {

using namespace std::chrono_literals;
namespace net = vq::platform;

TEST(FakeGame, AnswersDiscoveryAndEchoes) {
    auto game = FakeGame::start("Velloquin Test");
    ASSERT_TRUE(game) << game.error().msg;
    discovery d((*game)->udpAddr());
    auto g = d.probe();
    ASSERT_TRUE(g) << g.error().msg;
    EXPECT_EQ(g->Name, "Velloquin Test");
    EXPECT_EQ(g->Port, (*game)->tcpPort());
    EXPECT_FALSE(g->BE);
    // 53 fixed bytes plus the 14 of the name.
    EXPECT_EQ(g->Raw.size(), 67u);

    auto c = net::dialTcp("127.0.0.1:" + std::to_string((*game)->tcpPort()), 2s);
    ASSERT_TRUE(c);
    const std::string payload = "velloquin selftest";
    ASSERT_TRUE((*c)->write(payload));
    EXPECT_EQ(testing::readN(**c, payload.size()), toBytes(payload));
    // After the client closes its side, the echo closes the connection.
    ASSERT_TRUE((*c)->closeWrite());
    uint8_t b[1];
    (*c)->setReadDeadline(net::deadlineIn(2s));
    EXPECT_TRUE((*c)->read(b).error().isEof());
}

TEST(FakeGame, ShortSearchIsNotAnswered) {
    auto game = FakeGame::start("x");
    ASSERT_TRUE(game);
    auto sock = net::dialUdp((*game)->udpAddr());
    ASSERT_TRUE(sock);
    Bytes req = buildSearchGame("PX3W", 28);
    // One byte short of the 16 a search needs.
    req.resize(15);
    ASSERT_TRUE((*sock)->send(req));
    uint8_t buf[256];
    (*sock)->setReadDeadline(net::deadlineIn(200ms));
    EXPECT_TRUE((*sock)->recv(buf).error().isTimeout());
    // The full request on the same socket is answered, so the silence before was due to the
    // length.
    req = buildSearchGame("PX3W", 28);
    ASSERT_TRUE((*sock)->send(req));
    (*sock)->setReadDeadline(net::deadlineIn(2s));
    EXPECT_TRUE((*sock)->recv(buf));
}

}  // namespace
}  // namespace vq::lan
