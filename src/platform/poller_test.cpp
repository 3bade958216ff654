#include "platform/poller.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vq::platform {
namespace {

using namespace std::chrono_literals;

struct pair {
    TcpConnPtr near, far;
};

pair connected(Listener& ln) {
    auto c = dialTcp(ln.addr().str(), 2s);
    EXPECT_TRUE(c);
    auto s = ln.accept();
    EXPECT_TRUE(s);
    return {*s, *c};
}

TEST(Poller, ReportsConnectionsWithBytesOrAtTheirEnd) {
    auto ln = listenTcp("127.0.0.1:0");
    ASSERT_TRUE(ln);
    pair a = connected(**ln), b = connected(**ln), c = connected(**ln);
    auto p = Poller::create();
    ASSERT_TRUE(p) << p.error().msg;
    ASSERT_TRUE((*p)->add(*a.near, 1));
    ASSERT_TRUE((*p)->add(*b.near, 2));
    ASSERT_TRUE((*p)->add(*c.near, 3));

    auto none = (*p)->wait(20ms);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    ASSERT_TRUE(b.far->write(std::string_view("x")));
    c.far->close();
    std::vector<uint64_t> got;
    for (int i = 0; i < 50 && got.size() < 2; i++) {
        auto keys = (*p)->wait(100ms);
        ASSERT_TRUE(keys);
        for (uint64_t k : *keys) {
            if (std::find(got.begin(), got.end(), k) == got.end()) got.push_back(k);
        }
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<uint64_t>{2, 3}));
}

}  // namespace
}  // namespace vq::platform
