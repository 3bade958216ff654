#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>

namespace vq::platform {

TEST(Thread, StartJoinAndMove) {
    std::atomic<int> n{0};
    auto t = Thread::start([&] { n++; });
    ASSERT_TRUE(t);
    Thread moved = std::move(*t);
    EXPECT_TRUE(moved.joinable());
    moved.join();
    EXPECT_FALSE(moved.joinable());
    EXPECT_EQ(n.load(), 1);
    {
        auto scoped = Thread::start([&] { n++; });
    }  // joins on destruction
    EXPECT_EQ(n.load(), 2);
}

}  // namespace vq::platform
