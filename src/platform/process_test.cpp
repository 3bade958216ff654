#include "platform/process.h"

#include <gtest/gtest.h>

namespace vq::platform {
namespace {

using namespace std::chrono_literals;

// A freshly started program holds one thread and the three standard
// descriptors the start gave it: empty input, and a pipe for each output.
TEST(Process, HoldingsOfAStartedProgram) {
    auto p = Process::start({"/bin/sleep", "30"});
    ASSERT_TRUE(p) << p.error().msg;
    auto h = holdingsOf((*p)->pid());
    ASSERT_TRUE(h) << h.error().msg;
    EXPECT_EQ(h->threads, 1u);
    ASSERT_GE(h->files.size(), 3u);
    EXPECT_EQ(h->files[0], "/dev/null");
    EXPECT_EQ(h->files[1].rfind("pipe:[", 0), 0u) << h->files[1];
    EXPECT_EQ(h->files[2].rfind("pipe:[", 0), 0u) << h->files[2];
    EXPECT_NE(h->files[1], h->files[2]);

    (*p)->kill();
    EXPECT_EQ((*p)->wait(10s).status, 128 + 9);
    EXPECT_FALSE(holdingsOf((*p)->pid()));
}

}  // namespace
}  // namespace vq::platform
