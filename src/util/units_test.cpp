/*
 * Pins the rounding and unit changes of formatSpan and formatBytes with tables of values and exact
 * texts; formatDuration is reached only through formatSpan.
 */
#include "util/units.h"

#include <gtest/gtest.h>

namespace vq {

using namespace std::chrono_literals;

TEST(Units, SpansInLogLines) {
    // 999400us and 999600us lie on either side of the point where milliseconds round up to a full
    // second. 100h shows that hours do not roll over into days.
    const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
        {0s, "0s"},        {1ns, "0s"},      {250ms, "250ms"},   {999400us, "999ms"},
        {999600us, "1s"},  {4600ms, "5s"},   {59499ms, "59s"},   {90s, "1m30s"},
        {3723s, "1h2m3s"}, {-2600ms, "-3s"}, {100h, "100h0m0s"},
    };
    for (const auto& [d, want] : cases) {
        SCOPED_TRACE(want);
        EXPECT_EQ(formatSpan(d), want);
    }
}

TEST(Units, Bytes) {
    // UINT64_MAX is just under 2^64, or 16 times 2^60, and stays in the last unit.
    const std::pair<uint64_t, std::string> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1024 * 1024 - 1, "1.0 MiB"},  // not "1024.0 KiB"
        {12900000, "12.3 MiB"},
        {uint64_t(5) << 30, "5.0 GiB"},
        {uint64_t(3) << 40, "3.0 TiB"},
        {UINT64_MAX, "16.0 EiB"},
    };
    for (const auto& [n, want] : cases) {
        SCOPED_TRACE(n);
        EXPECT_EQ(formatBytes(n), want);
    }
}

}  // namespace vq
