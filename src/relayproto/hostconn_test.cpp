#include "relayproto/hostconn.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/memconn.h"

namespace vq::relayproto {
namespace {

using namespace std::chrono_literals;

// What the relay answers, written in pieces as the relay's writes may
// arrive: frames pass unchanged and mean the relay took the host; an error
// line ends reading with its text; other JSON stays bytes for the session
// to refuse.
TEST(HostConn, TellsFramesFromARefusal) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        bool accepted;
        std::string want;  // the bytes read, or "error: " and the read error
    };
    const std::string frame("\x00\x01\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00", 12);
    const Case cases[] = {
        {"frames", {frame, frame}, true, frame + frame},
        {"error line", {"{\"error\":\"wrong pass", "word\"}\n"}, false, "error: wrong password"},
        {"other object", {"{\"games\":[]}\n"}, false, "{\"games\":[]}\n"},
        {"empty error", {"{\"error\":\"\"}\n"}, false, "{\"error\":\"\"}\n"},
        {"line cut short", {"{\"error\":\"abge"}, false, "{\"error\":\"abge"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto [relay, host] = testing::memPipe();
        int accepted = 0;
        auto conn = std::make_shared<hostConn>(host, [&] { accepted++; });
        std::thread w([&, relay = relay] {
            for (const std::string& p : tc.pieces) (void)relay->write(p);
            relay->close();
        });
        conn->setReadDeadline(platform::deadlineIn(5s));
        std::string got;
        uint8_t buf[5];  // smaller than what came: the first bytes are handed on in parts
        for (;;) {
            auto n = conn->read(buf);
            if (!n) {
                if (!n.error().isEof()) got += "error: " + n.error().msg;
                break;
            }
            got.append(reinterpret_cast<const char*>(buf), *n);
        }
        w.join();
        EXPECT_EQ(got, tc.want);
        EXPECT_EQ(accepted, tc.accepted ? 1 : 0);
        EXPECT_EQ(conn->refusal().has_value(), tc.want.starts_with("error: "));
    }
}

}  // namespace
}  // namespace vq::relayproto
