#include "relayproto/mux/frame.h"

#include <gtest/gtest.h>

namespace vq::mux {
namespace {

TEST(Frame, HeaderLayout) {
    struct Case {
        const char* name;
        header h;
        headerBytes wire;
    };
    const Case cases[] = {
        {"syn", {0, typeWindowUpdate, flagSYN, 1, 0}, {0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}},
        {"data", {0, typeData, 0, 0x01020304, 0x00040000}, {0, 0, 0, 0, 1, 2, 3, 4, 0, 4, 0, 0}},
        {"ping ack",
         {0, typePing, flagACK, 0, 0xFFFFFFFF},
         {0, 2, 0, 2, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"go away", {0, typeGoAway, 0, 0, goAwayProtoErr}, {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"all flags",
         {0, typeWindowUpdate, 0x800F, 0xFFFFFFFE, 131072},
         {0, 1, 0x80, 0x0F, 0xFF, 0xFF, 0xFF, 0xFE, 0, 2, 0, 0}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(encodeHeader(tc.h), tc.wire);
        EXPECT_EQ(decodeHeader(tc.wire.data()), tc.h);
    }
}

}  // namespace
}  // namespace vq::mux
