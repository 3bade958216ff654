// Grouping addresses into sources, and what each source holds.
#include "relay/relay_source.h"

#include <gtest/gtest.h>

namespace vq::relay {
namespace {

TEST(RelaySource, AddressesGroupAsAnOperatorWould) {
    struct Case {
        std::string addr, want;
    };
    const Case cases[] = {
        {"192.0.2.7:50000", "192.0.2.7"},
        {"[2001:db8:1:2:aaaa:bbbb:cccc:dddd]:7112", "2001:db8:1:2::/64"},
        {"[2001:db8:1:2::1]:1", "2001:db8:1:2::/64"},
        {"[2001:db8:1:3::1]:1", "2001:db8:1:3::/64"},  // the next /64 is another source
        {"[2001:0DB8:0001:0002:0:0:0:9]:1", "2001:db8:1:2::/64"},
        {"[::1]:7112", "0:0:0:0::/64"},
        {"[::ffff:192.0.2.7]:1", "192.0.2.7"},  // IPv4-mapped: the IPv4 address
        {"[::ffff:c000:207]:1", "192.0.2.7"},
        {"[::192.0.2.7]:1", "0:0:0:0::/64"},  // not mapped
        {"[fe80::1%eth0]:1", "fe80:0:0:0::/64"},
        {"[1:2:3:4:5:6:7:8]:1", "1:2:3:4::/64"},
        {"[1:2:3:4:5:6:7:8:9]:1", "1:2:3:4:5:6:7:8:9"},  // no address: itself
        {"[1::2::3]:1", "1::2::3"},
        {"[12345::]:1", "12345::"},
        {"[1:2:3:4:5:6:7:]:1", "1:2:3:4:5:6:7:"},
        {"pipe", "pipe"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.addr);
        EXPECT_EQ(sourceOf(tc.addr), tc.want);
    }
}

TEST(RelaySource, TheSourceHoldingTheMostGivesWayWithItsOldest) {
    holdings h;
    EXPECT_FALSE(h.most());
    auto a1 = h.add("a", 1);
    auto b2 = h.add("b", 2);
    auto a3 = h.add("a", 3);
    h.add("c", 4);
    EXPECT_EQ(h.size(), 4u);
    EXPECT_EQ(h.of("a"), 2u);
    EXPECT_EQ(h.most(), std::make_pair(std::string("a"), size_t{2}));
    EXPECT_EQ(h.oldestOf("a"), 1u);
    h.remove(a1);
    EXPECT_EQ(h.oldestOf("a"), 3u);
    h.remove(a3);
    EXPECT_EQ(h.of("a"), 0u);
    EXPECT_FALSE(h.oldestOf("a"));
    h.add("b", 5);
    EXPECT_EQ(h.most(), std::make_pair(std::string("b"), size_t{2}));
    h.remove(b2);
    EXPECT_EQ(h.oldestOf("b"), 5u);
    EXPECT_EQ(h.size(), 2u);
    EXPECT_EQ(h.most()->second, 1u);
}

// Things measured (bytes of a list line) weigh what they measure: the
// source holding the most is the one holding the most bytes, and a thing
// that changes its weight keeps its age.
TEST(RelaySource, WeightsCountWhatEachHolds) {
    holdings h;
    auto a1 = h.add("a", 1, 100);
    h.add("b", 2, 30);
    h.add("b", 3, 30);
    EXPECT_EQ(h.size(), 160u);
    EXPECT_EQ(h.most(), std::make_pair(std::string("a"), size_t{100}));
    h.reweigh(a1, 10);
    EXPECT_EQ(h.of("a"), 10u);
    EXPECT_EQ(h.size(), 70u);
    EXPECT_EQ(h.most(), std::make_pair(std::string("b"), size_t{60}));
    h.add("a", 4, 5);
    EXPECT_EQ(h.oldestOf("a"), 1u);
    h.remove(a1);
    EXPECT_EQ(h.of("a"), 5u);
    EXPECT_EQ(h.oldestOf("a"), 4u);
    EXPECT_EQ(h.size(), 65u);
}

}  // namespace
}  // namespace vq::relay
