// Faults survived, through the real binary: the relay is killed in the
// middle of traffic and started again, and the engines carry on.
#include <gtest/gtest.h>

#include "testing/drillplayers.h"
#include "testing/faultdrill.h"
#include "util/bytes.h"

namespace vq::cmd {
namespace {

using namespace std::chrono_literals;
namespace drill = vq::testing::drill;

TEST(RelayFault, EnginesSurviveTheRelayKilledMidTraffic) {
    drill::Settings s;
    s.bin = VELLOQUIN_BIN;
    s.players = 50;
    s.bytesPerPlayer = 512 * 1024;
    // Generous for a loaded machine and a sanitizer build; the whole drill
    // ends in time for its report to be seen.
    s.patience = 90s;
    s.limit = 480s;
    const drill::Report r = drill::run(s);
    std::string failures;
    for (const auto& f : r.failures) failures += f + "\n";
    EXPECT_TRUE(r.failures.empty()) << failures << "players' bytes from seed " << r.seed << "\n"
                                    << r.logs;
}

// The players' bytes: the reader regenerates what the writer sent, in
// whatever pieces the connection hands it.
TEST(RelayFault, NoiseIsTheSameHoweverItIsTaken) {
    drill::noise whole(7);
    Bytes want(1000);
    whole.fill(want);
    for (size_t step : {1, 3, 8, 13, 999}) {
        SCOPED_TRACE(step);
        drill::noise pieces(7);
        Bytes got(want.size());
        for (size_t at = 0; at < got.size(); at += step) {
            pieces.fill(std::span(got).subspan(at, std::min(step, got.size() - at)));
        }
        EXPECT_EQ(got, want);
    }
    drill::noise other(8);
    Bytes different(want.size());
    other.fill(different);
    EXPECT_NE(different, want);
}

}  // namespace
}  // namespace vq::cmd
