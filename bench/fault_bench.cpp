// fault_bench: the relay failure drill at full volume, with figures. Runs
// the same drill as the fault test (testing/faultdrill.h): a relay, a fake game
// and two daemons as separate processes; players echo random bytes through
// them all at once; the relay is killed with SIGKILL in the middle of
// traffic and started again on the same port. Prints the figures as a table
// and every failure; exits with status 1 when a check failed.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "testing/faultdrill.h"
#include "util/options.h"

namespace {

using namespace vq;
namespace drill = vq::testing::drill;

// Divides by 2^20, so 4194304 bytes print as "4.00 MiB".
std::string mib(uint64_t bytes) {
    return fmt::format("{:.2f} MiB", double(bytes) / (1 << 20));
}

// The rate counts one direction only: players times bytesEach, over the round's seconds. For
// example, 50 players with 4 MiB each in 10 s give 200 / 10 = 20.0 MiB/s. A round with no measured
// time prints 0.0 instead of dividing by zero.
std::string throughput(const drill::Round& r) {
    const double total = double(r.players) * double(r.bytesEach);
    return fmt::format("{:.2f} s, {:.1f} MiB/s each way ({} players x {})", r.seconds,
                       r.seconds > 0 ? total / (1 << 20) / r.seconds : 0.0, r.players,
                       mib(r.bytesEach));
}

// Only the number of open descriptors is printed, taken from the size of each files list.
std::string holdings(const drill::Holdings& h) {
    return fmt::format("{} threads, {} descriptors before; {} threads, {} descriptors after",
                       h.before.threads, h.before.files.size(), h.after.threads,
                       h.after.files.size());
}

}  // namespace

int main(int argc, char** argv) {
    FlagSet fs("fault_bench");
    const std::string* bin = fs.String("bin", "", "the velloquin binary");
    const int64_t* players = fs.Int("players", 50, "players joining at once");
    const double* mibEach = fs.Float("mib", 4, "MiB each player sends and gets back");
    const int64_t* patience = fs.Int("patience", 120, "seconds any one wait may take");
    const int64_t* inFlight = fs.Int("inflight", 64, "KiB a player keeps on the way at most");
    const bool* logs = fs.Bool("logs", false, "print every process's output at the end");
    fs.parse(std::vector<std::string>(argv + 1, argv + argc));
    // The limits are checked before the casts below, so a negative count never turns into a huge
    // size_t. The binary has no usable default and must be given. Status 2 keeps wrong usage apart
    // from status 1, which stands for failed checks.
    if (bin->empty() || *players < 1 || *mibEach <= 0 || *patience < 1 || *inFlight < 1) {
        std::fputs(fs.usage().c_str(), stderr);
        return 2;
    }

    drill::Settings s;
    s.bin = *bin;
    s.players = int(*players);
    // The multiplication happens in floating point and is cut to whole bytes afterwards, so
    // fractions work: 0.5 MiB becomes 524288 bytes.
    s.bytesPerPlayer = size_t(*mibEach * (1 << 20));
    s.patience = std::chrono::seconds(*patience);
    // The overall limit follows the single-wait limit: the default patience of 120 s gives 960 s.
    s.limit = 8 * s.patience;
    s.inFlight = size_t(*inFlight) << 10;
    const auto t0 = std::chrono::steady_clock::now();
    // The start time is captured by value. Progress goes to stderr, so that stdout carries just
    // the report and can be redirected as a table.
    s.note = [t0](const std::string& line) {
        const double at =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::fputs(fmt::format("{:7.2f} s  {}\n", at, line).c_str(), stderr);
    };
    const drill::Report r = drill::run(s);
    if (*logs) std::fputs(r.logs.c_str(), stderr);

    // Shifting right by 10 undoes the conversion above and shows KiB again: 65536 bytes print as
    // 64.
    std::fputs(fmt::format("\nRelay killed mid-traffic and restarted, {} players x {} each, "
                           "at most {} KiB each on the way\n\n"
                           "| figure | value |\n|---|---|\n",
                           s.players, mib(s.bytesPerPlayer), s.inFlight >> 10)
                   .c_str(),
               stdout);
    const auto row = [](const std::string& k, const std::string& v) {
        std::fputs(fmt::format("| {} | {} |\n", k, v).c_str(), stdout);
    };
    row("echo round before the kill", throughput(r.first));
    row("cut joins", fmt::format("{} players, {} back before the kill", r.interrupted,
                                 mib(r.interruptedEchoed)));
    row("kill to the last cut join ended", fmt::format("{:.3f} s", r.killToJoinsEnded));
    row("restart to the game listed at the relay", fmt::format("{:.2f} s", r.restartToListed));
    row("restart to the game announced by the watching daemon",
        fmt::format("{:.2f} s", r.restartToAnnounced));
    row("echo round after the restart", throughput(r.afterRestart));
    row("last round to holdings back", fmt::format("{:.2f} s", r.settleSeconds));
    row("hosting daemon", holdings(r.host));
    row("watching daemon", holdings(r.watcher));
    if (r.failures.empty()) {
        std::fputs("\nall checks held\n", stdout);
        return 0;
    }
    std::fputs(fmt::format("\n{} checks failed (players' bytes from seed {}):\n", r.failures.size(),
                           r.seed)
                   .c_str(),
               stdout);
    for (const auto& f : r.failures) std::fputs(("  " + f + "\n").c_str(), stdout);
    // With -logs the output was already printed before the table; this prints it once for a failed
    // run without that option.
    if (!*logs) std::fputs(r.logs.c_str(), stderr);
    return 1;
}
