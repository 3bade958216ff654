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

// The limits on threads as Linux writes them: the least one known counts,
// "max" is none, and the control group's pids.max files are those of the
// process's group and every group above it but the root.
TEST(Usage, ThreadLimitsFromTheSystemsFigures) {
    EXPECT_EQ(parseTaskLimit("4915\n"), 4915u);
    EXPECT_EQ(parseTaskLimit("max\n"), std::nullopt);
    EXPECT_EQ(parseTaskLimit(""), std::nullopt);
    EXPECT_EQ(parseTaskLimit("12x"), std::nullopt);

    ThreadLimits l;
    EXPECT_EQ(l.least(), std::nullopt);
    l.threadsMax = 192666;
    l.pidMax = 32768;
    EXPECT_EQ(l.least(), 32768u);
    l.groupTasks = 4915;
    l.userTasks = 96333;
    EXPECT_EQ(l.least(), 4915u);
    l.userTasks = 100;
    EXPECT_EQ(l.least(), 100u);

    using files = std::vector<std::string>;
    EXPECT_EQ(pidsMaxFiles("0::/system.slice/velloquin-relay.service\n"),
              (files{"/sys/fs/cgroup/system.slice/velloquin-relay.service/pids.max",
                     "/sys/fs/cgroup/system.slice/pids.max"}));
    EXPECT_EQ(pidsMaxFiles("0::/\n"), files{});
    // cgroup v1: the pids hierarchy's path, whatever the other lines say.
    EXPECT_EQ(pidsMaxFiles("9:name=systemd:/x\n8:pids:/user.slice/u\n4:memory:/m\n0::/y\n"),
              (files{"/sys/fs/cgroup/pids/user.slice/u/pids.max",
                     "/sys/fs/cgroup/pids/user.slice/pids.max"}));
    EXPECT_EQ(pidsMaxFiles("3:cpu,pids:/a\n"), files{"/sys/fs/cgroup/pids/a/pids.max"});
    EXPECT_EQ(pidsMaxFiles("garbage\n1:cpu:/a\n"), files{});
}

}  // namespace
}  // namespace vq::platform
