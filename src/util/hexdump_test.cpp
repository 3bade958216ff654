/*
 * Checks hexDump against a fixed two-line dump whose second line holds only four bytes, so padding
 * is covered, and against empty input.
 */
#include "util/hexdump.h"

#include <gtest/gtest.h>

#include "util/bytes.h"

namespace vq {

TEST(HexDump, CanonicalLayout) {
    Bytes data;
    for (int i = 0; i < 20; i++) data.push_back(static_cast<uint8_t>(0x2e + i * 5));
    const std::string want =
        "00000000  2e 33 38 3d 42 47 4c 51  56 5b 60 65 6a 6f 74 79  |.38=BGLQV[`ejoty|\n"
        "00000010  7e 83 88 8d                                       |~...|\n";
    EXPECT_EQ(hexDump(data), want);
    EXPECT_EQ(hexDump({}), "");
}

}  // namespace vq
