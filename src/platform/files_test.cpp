#include "platform/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

namespace vq::platform {
namespace {

namespace fs = std::filesystem;

// A folder of this test's own: two test runs on one machine never share it.
fs::path scratchDir() {
    return fs::temp_directory_path() / ("vq-files-" + std::to_string(std::random_device()()));
}

TEST(Files, AtomicWriteKeepsModeAndLeavesNoTemporary) {
    const fs::path dir = scratchDir();
    fs::remove_all(dir);
    const std::string sub = (dir / "a" / "b").string();
    ASSERT_TRUE(mkdirAll(sub, 0755));
    const std::string path = sub + "/f.json";
    ASSERT_TRUE(writeFileAtomic(path, toBytes("one"), 0600));
    ASSERT_TRUE(writeFileAtomic(path, toBytes("two"), 0600));
    EXPECT_EQ(*readFile(path), toBytes("two"));
#ifndef _WIN32  // Windows files have no such modes
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
#endif
    EXPECT_EQ(std::distance(fs::directory_iterator(sub), fs::directory_iterator()), 1);
    auto missing = readFile(sub + "/none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().msg, "open " + sub + "/none: no such file or directory");
    fs::remove_all(dir);
}

// Another reader of the file at the moment it is replaced (a virus scanner,
// the user's editor, the program itself) never makes a save fail: Windows
// refuses to replace a file while it is open.
TEST(Files, AtomicWriteWhileTheFileIsRead) {
    const fs::path dir = scratchDir();
    ASSERT_TRUE(mkdirAll(dir.string(), 0755));
    const std::string path = (dir / "f.json").string();
    ASSERT_TRUE(writeFileAtomic(path, toBytes("0"), 0600));
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    // Reads the file again and again, as a program that looks at it
    // whenever it changes does.
    std::thread reader([&] {
        while (!done) {
            reads += readFile(path) ? 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int i = 1; i <= 100; i++) {
        Status st = writeFileAtomic(path, toBytes(std::to_string(i)), 0600);
        EXPECT_TRUE(st) << st.error().msg;
    }
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(*readFile(path), toBytes("100"));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vq::platform
