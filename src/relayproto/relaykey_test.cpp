/*
 * Exercises loadRelayKey on real files in a scratch folder: the first call creates the key, later
 * calls read the same one, and malformed or too widely accessible files are refused.
 */
#include "relayproto/relaykey.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files.h"
#include "testing/testing.h"

namespace vq::relayproto {
namespace {

namespace fs = std::filesystem;

TEST(RelayKey, CreatedOnceThenRead) {
    testing::ScratchDir dir;
    const std::string path = dir / "relay.key";
    auto first = loadRelayKey(path);
    ASSERT_TRUE(first) << first.error().msg;
    EXPECT_TRUE(first->created);
    EXPECT_TRUE(testing::hasMode(path, fs::perms(0600)));
    auto text = platform::readFile(path);
    ASSERT_TRUE(text);
    ASSERT_EQ(text->size(), 45u);
    EXPECT_EQ(text->back(), '\n');
    // Ties the file to the returned pair: its first 44 characters must encode the very private key
    // that was handed out.
    EXPECT_EQ(toString(*text).substr(0, 44), noise::keyToBase64(first->pair->priv.bytes()));
    auto again = loadRelayKey(path);
    ASSERT_TRUE(again) << again.error().msg;
    EXPECT_FALSE(again->created);
    EXPECT_EQ(again->pair->pub, first->pair->pub);
}

TEST(RelayKey, MalformedFilesAreRefused) {
    testing::ScratchDir dir;
    auto k = noise::generateKeyPair();
    const std::string good = noise::keyToBase64(k->priv.bytes());
    // The first five texts have 0, 44, 46, 44 and 46 bytes and fail on length. The last has 45
    // with the final line feed, so it gets as far as the base64 decoding.
    std::vector<std::string> cases;
    cases.push_back("");
    cases.push_back(good);  // no line feed
    cases.push_back(good + "\r\n");
    cases.push_back(good.substr(1) + "\n");  // 43 characters
    cases.push_back(good + "\n\n");
    cases.push_back(std::string(44, '!'));  // no base64
    cases.back().push_back('\n');
    int i = 0;
    for (const std::string& c : cases) {
        SCOPED_TRACE(c);
        const std::string path = dir / ("key" + std::to_string(i++));
        ASSERT_TRUE(platform::createSecretFile(path, toBytes(c)));
        auto r = loadRelayKey(path);
        ASSERT_FALSE(r);
        // Both refusals must name the path, whichever step fails.
        EXPECT_NE(r.error().msg.find(path), std::string::npos) << r.error().msg;
        EXPECT_EQ(toString(*platform::readFile(path)), c) << "the file is left as it was";
    }
}

#ifndef _WIN32
// As ssh does: a key that others can read or change is no secret.
TEST(RelayKey, OpenPermissionsAreRefused) {
    testing::ScratchDir dir;
    const std::string path = dir / "relay.key";
    ASSERT_TRUE(loadRelayKey(path));
    // One extra bit each time: read for the group, read for others, write for the group, write for
    // others.
    for (auto mode : {fs::perms(0640), fs::perms(0604), fs::perms(0620), fs::perms(0602)}) {
        SCOPED_TRACE(int(mode));
        fs::permissions(path, mode);
        auto r = loadRelayKey(path);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().msg.find("are too open"), std::string::npos) << r.error().msg;
    }
    // The same file loads again once its mode is narrow, so the refusals above did not replace or
    // damage it.
    fs::permissions(path, fs::perms(0400));
    EXPECT_TRUE(loadRelayKey(path)) << "read-only for its owner is fine";
}
#endif

}  // namespace
}  // namespace vq::relayproto
