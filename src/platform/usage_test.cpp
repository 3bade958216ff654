#include "platform/usage.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/net.h"
#include "platform/thread.h"
#include "testing/testing.h"

namespace vq::platform {
namespace {

// A thread and a socket more show in the counts while they live: exactly on
// Linux, at least under Windows, where the system's own threads and handles
// come and go (and Wine counts no handles). The counts are compared with
// those after both are gone, once a sanitizer's own threads have started.
TEST(Usage, CountsThreadsAndDescriptors) {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false, done = false;
    auto t = Thread::start([&] {
        std::unique_lock lock(mu);
        started = true;
        cv.notify_all();
        cv.wait(lock, [&] { return done; });
    });
    ASSERT_TRUE(t);
    {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return started; });
    }
    auto ln = listenTcp("127.0.0.1:0");
    ASSERT_TRUE(ln);
    const ProcessUsage during = ownUsage();
    (*ln)->close();
    ln->reset();
    {
        std::lock_guard lock(mu);
        done = true;
        cv.notify_all();
    }
    t->join();
    ASSERT_TRUE(during.threads);
    ProcessUsage after;
#ifdef _WIN32
    after = ownUsage();
    ASSERT_TRUE(after.threads);
    EXPECT_GE(*during.threads, 2u);
    if (during.descriptors && after.descriptors) {
        EXPECT_GT(*during.descriptors, 0u);
    }
    EXPECT_FALSE(during.descriptorLimit);
#else
    // A thread that was joined can still be listed for a moment.
    EXPECT_TRUE(testing::eventually([&] {
        after = ownUsage();
        return after.threads && *after.threads + 1 == *during.threads;
    })) << *during.threads
        << " threads, then " << after.threads.value_or(0);
    ASSERT_TRUE(during.descriptors && after.descriptors);
    EXPECT_EQ(*during.descriptors, *after.descriptors + 1);
    ASSERT_TRUE(during.descriptorLimit);
    EXPECT_GE(*during.descriptorLimit, *during.descriptors);
#endif
}

}  // namespace
}  // namespace vq::platform
