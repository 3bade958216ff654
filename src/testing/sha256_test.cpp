/*
 * Checks sha256 in two ways. One test hashes whole inputs and compares the hex text with fixed
 * digests; the other feeds a single input in pieces and compares the result with the digest of the
 * whole. The second shows only that splitting changes nothing, so the correctness of the values
 * rests on the first.
 */
#include "testing/sha256.h"

#include <gtest/gtest.h>

#include <random>

#include "util/bytes.h"

namespace vq::testing {
namespace {

// The published test vectors, and lengths around the padding's edges (one
// 'x' per byte) where the length field does or does not fit the last block.
TEST(Sha256, KnownDigests) {
    struct Case {
        std::string name;
        std::string input;
        const char* want;
    };
    // Padding takes at least nine bytes, a marker byte and the 8-byte length. So 55 + 9 = 64 fills
    // one block exactly and 56 needs a second, while 119 + 9 = 128 fills two and 120 needs a
    // third.
    const Case cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"896 bits",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
         "lmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"a million a", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"55 x", std::string(55, 'x'),
         "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
        {"56 x", std::string(56, 'x'),
         "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
        {"63 x", std::string(63, 'x'),
         "75220b47218278e656f2013bb8f0c455a25eaf01e86c64924e9d48d89776d6f2"},
        {"64 x", std::string(64, 'x'),
         "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
        {"65 x", std::string(65, 'x'),
         "9537c5fdf120482f7d58d25e9ed583f52c02b4e304ea814db1633ad565aed7e9"},
        {"119 x", std::string(119, 'x'),
         "000b48d4edf0fa7bee3c6236ecd2785baa5db4eeb8bb54341b029e0d9fa5fb0c"},
        {"120 x", std::string(120, 'x'),
         "13f05a0b594787f5ecd315edc96141bd3243203d1b7d4f0836f37308b276ba98"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(hex(sha256::of(toBytes(tc.input))), tc.want);
    }
}

// Fed in two pieces split anywhere, or in odd-sized pieces, the digest is
// the one of the whole.
TEST(Sha256, SplitInputGivesTheSameDigest) {
    // The fixed seed gives the same bytes on every run, so a failing cut can be reproduced.
    std::mt19937 rng(15);
    Bytes data(300);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const auto whole = sha256::of(data);
    // The bound is inclusive: cuts at 0 and 300 feed an empty piece first or last.
    for (size_t cut = 0; cut <= data.size(); cut++) {
        SCOPED_TRACE(cut);
        sha256 s;
        s.update(std::span(data).first(cut));
        s.update(std::span(data).subspan(cut));
        EXPECT_EQ(s.finish(), whole);
    }
    sha256 s;
    // The steps run 1, 4, 13, 40, 50 and so on, and the + 1 keeps a step from being 0, which would
    // loop forever.
    for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 % 71 + 1) {
        s.update(std::span(data).subspan(at, std::min(step, data.size() - at)));
    }
    EXPECT_EQ(s.finish(), whole);
}

}  // namespace
}  // namespace vq::testing
