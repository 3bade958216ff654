#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "testing/testing.h"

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

TEST(Spawn, RunsEveryFnAtOnceAndLetsItsCapturesGo) {
    // Fifty at once, each waiting until all have started: none waits for
    // another's thread to come free.
    constexpr int n = 50;
    std::mutex mu;
    std::condition_variable cv;
    int started = 0, finished = 0;
    for (int i = 0; i < n; i++) {
        ASSERT_TRUE(spawn([&] {
            std::unique_lock lock(mu);
            started++;
            cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(10), [&] { return started == n; });
            finished++;
            cv.notify_all();
        }));
    }
    {
        std::unique_lock lock(mu);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return finished == n; }));
    }
    // A thread that waits for more work holds nothing of its last fn; the
    // next spawn of the same stack size may run on it.
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    std::atomic<bool> ran{false};
    ASSERT_TRUE(spawn([held = std::move(held), &ran] { ran = (*held == 1); }));
    EXPECT_TRUE(testing::eventually([&] { return watch.expired(); }));
    EXPECT_TRUE(ran.load());
}

}  // namespace vq::platform
