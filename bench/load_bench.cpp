// load_bench: the tunnel under the load real games make, side by side with
// the game directly and with a chain of three haproxy forwarders, every path
// measured in each round (bench/README.md):
//   hol     head-of-line blocking on loopback: player A echoes bulk data
//           while player B sends 64-byte pings 1 ms apart;
//   upload  the same over a modelled home upload at the host (FIFO and
//           fair-queueing router): A receives a map, B pings every 10 ms;
//   lobby   12 players, each sending 64 bytes every 50 ms: each
//           forwarding process's CPU per second of play;
//   joins   join setup, connect to the first echoed byte.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>

#include "bench/loadpaths.h"
#include "bench/loadrounds.h"
#include "util/log.h"
#include "util/options.h"

namespace vq::bench {
namespace {

// A base of zero, which median returns for an empty list, prints "-" instead of dividing by it.
// Otherwise 3 against a base of 2 prints "1.50x".
std::string ratio(double v, double base) {
    return base > 0 ? fmt::format("{:.2f}x", v / base) : "-";
}

// Folds a path's rounds into one table row. Median and p99 are medians of the per-round figures,
// so one disturbed round hardly moves them: round medians of 1, 9 and 2 ms give 2 ms. The maximum
// and the counts cover all rounds, so a single stall still shows there. The base rounds serve only
// the two ratio columns.
std::string pingRow(const std::string& name, const std::vector<pingStats>& rounds,
                    const std::vector<pingStats>& base) {
    std::vector<double> med, p99, bmed, bp99;
    double mx = 0;
    size_t o10 = 0, o30 = 0, n = 0, failed = 0;
    for (const auto& s : rounds) {
        med.push_back(s.median);
        p99.push_back(s.p99);
        mx = std::max(mx, s.max);
        o10 += s.over10;
        o30 += s.over30;
        n += s.count;
        failed += s.failed;
    }
    for (const auto& s : base) {
        bmed.push_back(s.median);
        bp99.push_back(s.p99);
    }
    // The failure note is appended to the count and appears only when a ping failed, so the
    // columns line up in the normal case. The field widths match pingHeader; change both together.
    return fmt::format(
        "| {:<12} | {:>9.3f} | {:>9.3f} | {:>9.2f} | {:>7} | {:>7} | {:>6}{} | {:>7} "
        "| {:>7} |\n",
        name, median(med), median(p99), mx, o10, o30, n,
        failed ? fmt::format(" ({} failed)", failed) : "", ratio(median(med), median(bmed)),
        ratio(median(p99), median(bp99)));
}

const char* pingHeader =
    "| path         | median ms |    p99 ms |    max ms |  >10 ms |  >30 ms |  count | "
    "median÷ |   p99÷ |\n"
    "|--------------|----------:|----------:|----------:|--------:|--------:|-------:|--------:|"
    "-------:|\n";

// Results are kept as r[path][round].
void runHol(loadPaths& lp, int rounds, int pings) {
    const auto& paths = lp.paths();
    std::vector<std::vector<pingStats>> r(paths.size());
    for (int round = 0; round < rounds; round++) {
        // Each round visits every path once instead of finishing one path first, so a slow change
        // in the machine's load touches all paths alike and the ratios stay comparable.
        for (size_t i = 0; i < paths.size(); i++) r[i].push_back(holRound(paths[i], pings));
        lp.pump();
    }
    std::string out = fmt::format(
        "\n(1) head-of-line on loopback: A echoes bulk data, B sends {} pings of 64 bytes 1 ms "
        "apart; medians of {} rounds (max and counts over all rounds); ÷: to haproxy x3\n\n",
        pings, rounds);
    out += pingHeader;
    // r[1] is the haproxy chain, because loadPaths::start adds direct, haproxy x3 and tunnel in
    // that order. Another order there would silently change what the ratios are relative to.
    for (size_t i = 0; i < paths.size(); i++) out += pingRow(paths[i].name, r[i], r[1]);
    writeStdout(out);
}

// Needs the shaped paths, which exist only when loadPaths::start was asked for them; run asks for
// them exactly when "upload" is selected.
void runUpload(loadPaths& lp, int rounds, size_t mapBytes, const shaperSettings& link) {
    const auto& paths = lp.shapedPaths();
    std::string out = fmt::format(
        "\n(2) modelled home upload at the host: {:g} Mbit/s, {} KiB router queue; A receives a "
        "{} MiB map, B pings every 10 ms meanwhile; medians of {} rounds; ÷: to haproxy x3 "
        "behind the same router\n",
        link.bitsPerSecond / 1e6, link.queueBytes >> 10, mapBytes >> 20, rounds);
    // Both queue kinds use the same shapers, switched by uploadRound at the start of each
    // measurement. The result lists are created anew for each kind, so the two tables do not mix.
    for (bool fair : {false, true}) {
        std::vector<std::vector<pingStats>> r(paths.size());
        std::vector<std::vector<double>> secs(paths.size());
        for (int round = 0; round < rounds; round++) {
            for (size_t i = 0; i < paths.size(); i++) {
                // uploadRound fills this in, with 0 for a map that did not arrive completely.
                double s = 0;
                r[i].push_back(uploadRound(paths[i], fair, mapBytes, &s));
                secs[i].push_back(s);
            }
            lp.pump();
        }
        out += fmt::format("\n{} router queue:\n\n", fair ? "fair-queueing" : "FIFO");
        out += pingHeader;
        for (size_t i = 0; i < paths.size(); i++) out += pingRow(paths[i].name, r[i], r[1]);
        out += "\nmap time: ";
        for (size_t i = 0; i < paths.size(); i++)
            out += fmt::format("{}{} {:.2f} s", i ? ", " : "", paths[i].name, median(secs[i]));
        out += "\n";
    }
    writeStdout(out);
}

void runLobby(loadPaths& lp, int rounds, int players, std::chrono::milliseconds duration) {
    const auto& paths = lp.paths();
    // The figures of one path: cpu[k] and switches[k] hold one value per round for forwarding
    // process k, total and rttMed one value per round for the whole path.
    struct acc {
        std::vector<std::vector<double>> cpu, switches;
        std::vector<size_t> threads;
        std::vector<double> total, rttMed;
    };
    std::vector<acc> a(paths.size());
    for (int round = 0; round < rounds; round++) {
        for (size_t i = 0; i < paths.size(); i++) {
            const lobbyResult r = lobbyRound(paths[i], players, duration);
            acc& x = a[i];
            // Only the first round changes the sizes, since a path keeps its processes for the
            // whole run. The direct path has none, so its lists stay empty and its total is 0.
            x.cpu.resize(r.procs.size());
            x.switches.resize(r.procs.size());
            x.threads.resize(r.procs.size());
            double total = 0;
            // A round trip is two messages, one each way. With 2400 round trips there are 4800
            // messages, so 9600 switches count as 2.00 per message. The lower bound of 1 avoids a
            // division by zero when nothing came back.
            const double messages = 2.0 * double(std::max<size_t>(r.roundTrips, 1));
            for (size_t k = 0; k < r.procs.size(); k++) {
                x.cpu[k].push_back(r.procs[k].cpuMs / r.seconds);
                x.switches[k].push_back(double(r.procs[k].switches) / messages);
                // Overwritten each time, so the table shows the thread count of the last round.
                x.threads[k] = r.procs[k].threads;
                total += r.procs[k].cpuMs / r.seconds;
            }
            x.total.push_back(total);
            x.rttMed.push_back(r.rtt.median);
        }
        lp.pump();
    }
    std::string out = fmt::format(
        "\n(3) lobby: {} players, each sending 64 bytes every 50 ms (echoed), {} s measured per "
        "round; medians of {} rounds. CPU in ms per second of play; switches: context switches "
        "per message (each way counts) and process\n\n",
        players, duration.count() / 1000.0, rounds);
    out +=
        "| path         | process     | CPU ms/s | threads | switches/msg |\n"
        "|--------------|-------------|---------:|--------:|-------------:|\n";
    // Starts at 1 because the direct path has no forwarding process to list.
    for (size_t i = 1; i < paths.size(); i++) {
        for (size_t k = 0; k < paths[i].procs.size(); k++) {
            out += fmt::format("| {:<12} | {:<11} | {:>8.2f} | {:>7} | {:>12.2f} |\n",
                               k == 0 ? paths[i].name : "", paths[i].procs[k].first,
                               median(a[i].cpu[k]), a[i].threads[k], median(a[i].switches[k]));
        }
        // This is the median of the per-round sums, not the sum of the medians above it. Two
        // processes with 1, 2, 9 and 9, 2, 1 have medians of 2 each, but their sums 10, 4, 10 have
        // the median 10.
        out += fmt::format("| {:<12} | {:<11} | {:>8.2f} |         |              |\n", "", "all",
                           median(a[i].total));
    }
    out += fmt::format("\nplayers' round trip, median: ");
    for (size_t i = 0; i < paths.size(); i++)
        out += fmt::format("{}{} {:.3f} ms", i ? ", " : "", paths[i].name, median(a[i].rttMed));
    // Index 2 is the tunnel and index 1 the haproxy chain, by the order in which loadPaths::start
    // adds them.
    out += fmt::format("\ntunnel CPU / haproxy x3 CPU: {}\n",
                       ratio(median(a[2].total), median(a[1].total)));
    writeStdout(out);
}

void runJoins(loadPaths& lp, int rounds, int joins) {
    const auto& paths = lp.paths();
    std::vector<std::vector<double>> med(paths.size()), p99(paths.size());
    std::vector<size_t> failed(paths.size());
    for (int round = 0; round < rounds; round++) {
        for (size_t i = 0; i < paths.size(); i++) {
            auto us = joinRound(paths[i], joins, lp);
            // joinRound returns times for successful joins only, so the shortfall is the number of
            // failures: 197 times out of 200 joins count as 3 failed.
            failed[i] += size_t(joins) - us.size();
            std::sort(us.begin(), us.end());
            // A round without any success adds to the failures but gives no time; the index
            // computation below needs at least one element.
            if (us.empty()) continue;
            med[i].push_back(us[us.size() / 2]);
            // With 200 times this picks index 198, the second largest; with a single time it picks
            // index 0.
            p99[i].push_back(us[std::min(us.size() - 1, us.size() * 99 / 100)]);
        }
        lp.pump();
    }
    std::string out = fmt::format(
        "\n(4) join setup: connect to the first echoed byte, {} joins one after another per "
        "round; medians of {} rounds; ÷: to haproxy x3\n\n",
        joins, rounds);
    out +=
        "| path         | median µs |    p99 µs | failed | median÷ |   p99÷ |\n"
        "|--------------|----------:|----------:|-------:|--------:|-------:|\n";
    for (size_t i = 0; i < paths.size(); i++) {
        out += fmt::format("| {:<12} | {:>9.1f} | {:>9.1f} | {:>6} | {:>7} | {:>6} |\n",
                           paths[i].name, median(med[i]), median(p99[i]), failed[i],
                           ratio(median(med[i]), median(med[1])),
                           ratio(median(p99[i]), median(p99[1])));
    }
    writeStdout(out);
}

int run(int argc, char** argv) {
    FlagSet fs("load_bench");
    const std::string* only =
        fs.String("only", "hol,upload,lobby,joins", "scenarios to run, comma-separated");
    const int64_t* rounds = fs.Int("rounds", 5, "rounds; each measures every path once");
    const int64_t* pings = fs.Int("pings", 2000, "B's pings per round in hol");
    const double* mbit = fs.Float("mbit", 10, "upload rate in Mbit/s");
    const int64_t* queueKiB = fs.Int("queue", 64, "router queue in KiB");
    const int64_t* mapMiB = fs.Int("map", 4, "map size in MiB");
    const int64_t* players = fs.Int("players", 12, "players in the lobby");
    const int64_t* lobbySecs = fs.Int("seconds", 10, "seconds measured per lobby round");
    const int64_t* joins = fs.Int("joins", 200, "joins per round");
    fs.parse(std::vector<std::string>(argv + 1, argv + argc));
    // A set, so a repeated name runs its scenario once, and the order given in -only does not
    // matter: the calls below fix it.
    std::set<std::string> want;
    std::stringstream ss(*only);
    for (std::string item; std::getline(ss, item, ',');) want.insert(item);

    shaperSettings link;
    link.bitsPerSecond = *mbit * 1e6;
    link.queueBytes = size_t(*queueKiB) << 10;
    // The shaped paths need their own processes and shapers, so they are started only if the
    // upload scenario will use them.
    auto lp = loadPaths::start(want.contains("upload"), link);
    if (!lp) fatalf("load_bench: {}", lp.error().msg);
    // Anything below 1 becomes one round, so that the tables have figures to take medians of.
    const int n = int(std::max<int64_t>(1, *rounds));
    if (want.contains("hol")) runHol(**lp, n, int(*pings));
    if (want.contains("upload")) runUpload(**lp, n, size_t(*mapMiB) << 20, link);
    if (want.contains("lobby")) runLobby(**lp, n, int(*players), std::chrono::seconds(*lobbySecs));
    if (want.contains("joins")) runJoins(**lp, n, int(*joins));
    return 0;
}

}  // namespace
}  // namespace vq::bench

// childMain has to come first. The tunnel's processes are this same binary started with "--child",
// and for them childMain does not return; in any other order a child would reach the benchmark's
// own option parsing.
int main(int argc, char** argv) {
    vq::bench::childMain(argc, argv);
    return vq::bench::run(argc, argv);
}
