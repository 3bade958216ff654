#include "platform/instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "testing/testing.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/files.h"
#endif

namespace vq::platform {
namespace {

using namespace std::chrono_literals;

// A name of this test's own, so that a velloquin running here is not met.
std::string testName() {
    return "instance-test-" + std::to_string(std::random_device{}());
}

#ifndef _WIN32
// The runtime folder: a scratch one, as a session has it (mode 0700).
std::string madeFolder(const std::string& path) {
    EXPECT_TRUE(mkdirAll(path, 0700));
    return path;
}
struct RuntimeDir {
    testing::ScratchDir dir;
    std::string path = madeFolder(dir / "run");
    testing::ScopedEnv env{"XDG_RUNTIME_DIR", path};
};
#endif

// A second start reaches the first one and ends; once the first has let go
// (as when it ends, however it ends), the next start holds it.
TEST(Instance, TheSecondStartTellsTheFirst) {
#ifndef _WIN32
    RuntimeDir run;
#endif
    const std::string name = testName();
    std::atomic<int> told{0};
    auto first = claimInstance(
        name, [&] { told++; }, 2s);
    ASSERT_TRUE(first) << first.error().msg;
    ASSERT_TRUE(first->lock);
    for (int i = 1; i <= 2; i++) {
        auto second = claimInstance(
            name, [] { ADD_FAILURE() << "the second start was told"; }, 2s);
        ASSERT_TRUE(second) << second.error().msg;
        EXPECT_FALSE(second->lock);
        EXPECT_EQ(told.load(), i);
    }
#ifndef _WIN32
    // Only this user may reach it.
    struct stat st {};
    ASSERT_EQ(::stat((run.path + "/" + name + ".sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    first->lock.reset();
    auto again = claimInstance(
        name, [] {}, 2s);
    ASSERT_TRUE(again) << again.error().msg;
    EXPECT_TRUE(again->lock);
}

#ifndef _WIN32
// A holder that crashed leaves its lock file and socket behind: neither
// blocks the next start.
TEST(Instance, WhatACrashLeftDoesNotBlock) {
    RuntimeDir run;
    const std::string name = testName();
    ASSERT_TRUE(writeFile(run.path + "/" + name + ".lock", {}, 0600));
    const std::string sock = run.path + "/" + name + ".sock";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    ::close(fd);  // bound and never served, as a crash leaves it
    std::atomic<int> told{0};
    auto first = claimInstance(
        name, [&] { told++; }, 2s);
    ASSERT_TRUE(first) << first.error().msg;
    EXPECT_TRUE(first->lock);
    auto second = claimInstance(
        name, [] {}, 2s);
    ASSERT_TRUE(second) << second.error().msg;
    EXPECT_FALSE(second->lock);
    EXPECT_EQ(told.load(), 1);
}

// A runtime folder that others may enter is not used.
TEST(Instance, ARuntimeFolderOthersMayEnterIsRefused) {
    testing::ScratchDir dir;
    const std::string open = dir / "open";
    ASSERT_TRUE(mkdirAll(open, 0700));
    ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
    testing::ScopedEnv env("XDG_RUNTIME_DIR", open);
    auto c = claimInstance(
        testName(), [] {}, 100ms);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().msg, "runtime folder " + open + " is not this user's own");
}
#endif

}  // namespace
}  // namespace vq::platform
