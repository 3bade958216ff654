#include "platform/files.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace vq::platform {
namespace {

namespace fs = std::filesystem;

TEST(Files, AtomicWriteKeepsModeAndLeavesNoTemporary) {
    const fs::path dir =
        fs::temp_directory_path() /
        ("vq-files-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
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

}  // namespace
}  // namespace vq::platform
