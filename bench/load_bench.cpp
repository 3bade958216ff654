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
#include <atomic>
#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "bench/loadpaths.h"
#include "bench/procstat.h"
#include "platform/net.h"
#include "util/log.h"
#include "util/options.h"

namespace vq::bench {
namespace {

using namespace std::chrono_literals;
namespace net = vq::platform;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

net::TcpConnPtr dial(const std::string& addr) {
    auto c = net::dialTcp(addr, 5s);
    if (!c) fatalf("load_bench: {}", c.error().msg);
    (void)(*c)->setNoDelay(true);
    return *c;
}

// One round trip of a small message; milliseconds, or a negative value when
// the path failed.
double ping(net::Conn& c, size_t size = 64) {
    uint8_t buf[256] = {};
    const auto t0 = Clock::now();
    c.setDeadline(net::deadlineIn(10s));
    if (!c.write(std::span<const uint8_t>(buf, size)) ||
        !net::readFull(c, std::span<uint8_t>(buf, size))) {
        return -1;
    }
    return msSince(t0);
}

struct pingStats {
    double median = 0, p99 = 0, max = 0;
    size_t over10 = 0, over30 = 0, count = 0, failed = 0;
};

pingStats statsOf(std::vector<double> ms, size_t failed) {
    pingStats s;
    s.failed = failed;
    s.count = ms.size();
    if (ms.empty()) return s;
    std::sort(ms.begin(), ms.end());
    s.median = ms[ms.size() / 2];
    s.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    s.max = ms.back();
    for (double v : ms) {
        s.over10 += v > 10;
        s.over30 += v > 30;
    }
    return s;
}

// Player A: writes bulk bytes and reads them back until stopped, or until
// total bytes are back (0: no end).
class bulkPlayer {
public:
    bulkPlayer(const std::string& addr, size_t total) : c(dial(addr)), total(total) {
        writer = std::thread([this] {
            std::vector<uint8_t> buf(64 * 1024, 0xA5);
            for (size_t sent = 0; !stop && (this->total == 0 || sent < this->total);) {
                const size_t n =
                    this->total == 0 ? buf.size() : std::min(buf.size(), this->total - sent);
                if (!c->write(std::span(buf.data(), n))) return;
                sent += n;
            }
        });
        reader = std::thread([this] {
            std::vector<uint8_t> buf(64 * 1024);
            while (this->total == 0 || got < this->total) {
                auto n = c->read(buf);
                if (!n) return;
                got += *n;
            }
            doneAt = Clock::now();
            done = true;
        });
    }
    ~bulkPlayer() {
        stop = true;
        c->close();
        writer.join();
        reader.join();
    }
    bool finished() const { return done; }
    Clock::time_point finishedAt() const { return doneAt; }

private:
    net::TcpConnPtr c;
    const size_t total;
    std::atomic<bool> stop{false}, done{false};
    std::atomic<size_t> got{0};
    Clock::time_point doneAt{};
    std::thread writer, reader;
};

// (1): B's pings while A echoes bulk data.
pingStats holRound(const loadPath& p, int pings) {
    bulkPlayer a(p.addr, 0);
    auto b = dial(p.addr);
    std::this_thread::sleep_for(200ms);  // A's bytes fill the path
    std::vector<double> ms;
    size_t failed = 0;
    for (int i = 0; i < pings; i++) {
        const double v = ping(*b);
        if (v < 0) {
            failed++;
            break;
        }
        ms.push_back(v);
        std::this_thread::sleep_for(1ms);
    }
    b->close();
    return statsOf(std::move(ms), failed);
}

// (2): B's pings every 10 ms while A receives map bytes through the
// shaped upload.
pingStats uploadRound(const loadPath& p, bool fair, size_t mapBytes, double* mapSeconds) {
    p.shaper->setFair(fair);
    auto b = dial(p.addr);
    (void)ping(*b);
    std::vector<double> ms;
    size_t failed = 0;
    const auto t0 = Clock::now();
    {
        bulkPlayer a(p.addr, mapBytes);
        auto next = Clock::now();
        while (!a.finished()) {
            const double v = ping(*b);
            if (v < 0) {
                failed++;
                break;
            }
            ms.push_back(v);
            next += 10ms;
            std::this_thread::sleep_until(std::max(next, Clock::now()));
            if (msSince(t0) > 120000) break;
        }
        *mapSeconds = a.finished() ? std::chrono::duration<double>(a.finishedAt() - t0).count() : 0;
    }
    b->close();
    return statsOf(std::move(ms), failed);
}

struct lobbyResult {
    std::vector<procCost> procs;
    double seconds = 0;
    size_t roundTrips = 0;
    pingStats rtt;
};

// (3): players each sending 64 bytes every 50 ms for the duration.
lobbyResult lobbyRound(const loadPath& p, int players, std::chrono::milliseconds duration) {
    std::vector<net::TcpConnPtr> conns;
    for (int i = 0; i < players; i++) conns.push_back(dial(p.addr));
    std::atomic<bool> stop{false}, measuring{false};
    std::vector<std::vector<double>> samples(players);
    std::vector<size_t> counted(players, 0);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < players; i++) {
        threads.emplace_back([&, i] {
            auto next = start + i * 50ms / players;
            while (!stop) {
                std::this_thread::sleep_until(next);
                next += 50ms;
                const double v = ping(*conns[i]);
                if (v < 0) return;
                if (measuring) {
                    samples[i].push_back(v);
                    counted[i]++;
                }
            }
        });
    }
    std::this_thread::sleep_for(1s);  // every player joined and sending
    std::vector<procSample> before;
    for (const auto& [name, proc] : p.procs) before.push_back(sampleProcess(proc->pid()));
    measuring = true;
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(duration);
    measuring = false;
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    lobbyResult r;
    r.seconds = secs;
    for (size_t i = 0; i < p.procs.size(); i++) {
        r.procs.push_back(costBetween(before[i], sampleProcess(p.procs[i].second->pid())));
    }
    stop = true;
    for (auto& t : threads) t.join();
    for (auto& c : conns) c->close();
    std::vector<double> all;
    for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
    for (size_t n : counted) r.roundTrips += n;
    r.rtt = statsOf(std::move(all), 0);
    return r;
}

// (4): connect to first echoed byte, joins one after another; in
// microseconds.
std::vector<double> joinRound(const loadPath& p, int joins, loadPaths& lp) {
    std::vector<double> us;
    for (int i = 0; i < joins; i++) {
        const auto t0 = Clock::now();
        auto c = net::dialTcp(p.addr, 5s);
        if (!c) continue;
        (void)(*c)->setNoDelay(true);
        uint8_t b = 1;
        (*c)->setDeadline(net::deadlineIn(10s));
        if ((*c)->write(std::span<const uint8_t>(&b, 1)) &&
            net::readFull(**c, std::span<uint8_t>(&b, 1))) {
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        (*c)->close();
        if (i % 20 == 19) lp.pump();
    }
    return us;
}

std::string ratio(double v, double base) {
    return base > 0 ? fmt::format("{:.2f}x", v / base) : "-";
}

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

void runHol(loadPaths& lp, int rounds, int pings) {
    const auto& paths = lp.paths();
    std::vector<std::vector<pingStats>> r(paths.size());
    for (int round = 0; round < rounds; round++) {
        for (size_t i = 0; i < paths.size(); i++) r[i].push_back(holRound(paths[i], pings));
        lp.pump();
    }
    std::string out = fmt::format(
        "\n(1) head-of-line on loopback: A echoes bulk data, B sends {} pings of 64 bytes 1 ms "
        "apart; medians of {} rounds (max and counts over all rounds); ÷: to haproxy x3\n\n",
        pings, rounds);
    out += pingHeader;
    for (size_t i = 0; i < paths.size(); i++) out += pingRow(paths[i].name, r[i], r[1]);
    writeStdout(out);
}

void runUpload(loadPaths& lp, int rounds, size_t mapBytes, const shaperSettings& link) {
    const auto& paths = lp.shapedPaths();
    std::string out = fmt::format(
        "\n(2) modelled home upload at the host: {:g} Mbit/s, {} KiB router queue; A receives a "
        "{} MiB map, B pings every 10 ms meanwhile; medians of {} rounds; ÷: to haproxy x3 "
        "behind the same router\n",
        link.bitsPerSecond / 1e6, link.queueBytes >> 10, mapBytes >> 20, rounds);
    for (bool fair : {false, true}) {
        std::vector<std::vector<pingStats>> r(paths.size());
        std::vector<std::vector<double>> secs(paths.size());
        for (int round = 0; round < rounds; round++) {
            for (size_t i = 0; i < paths.size(); i++) {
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
            x.cpu.resize(r.procs.size());
            x.switches.resize(r.procs.size());
            x.threads.resize(r.procs.size());
            double total = 0;
            const double messages = 2.0 * double(std::max<size_t>(r.roundTrips, 1));
            for (size_t k = 0; k < r.procs.size(); k++) {
                x.cpu[k].push_back(r.procs[k].cpuMs / r.seconds);
                x.switches[k].push_back(double(r.procs[k].switches) / messages);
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
    for (size_t i = 1; i < paths.size(); i++) {
        for (size_t k = 0; k < paths[i].procs.size(); k++) {
            out += fmt::format("| {:<12} | {:<11} | {:>8.2f} | {:>7} | {:>12.2f} |\n",
                               k == 0 ? paths[i].name : "", paths[i].procs[k].first,
                               median(a[i].cpu[k]), a[i].threads[k], median(a[i].switches[k]));
        }
        out += fmt::format("| {:<12} | {:<11} | {:>8.2f} |         |              |\n", "", "all",
                           median(a[i].total));
    }
    out += fmt::format("\nplayers' round trip, median: ");
    for (size_t i = 0; i < paths.size(); i++)
        out += fmt::format("{}{} {:.3f} ms", i ? ", " : "", paths[i].name, median(a[i].rttMed));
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
            failed[i] += size_t(joins) - us.size();
            std::sort(us.begin(), us.end());
            if (us.empty()) continue;
            med[i].push_back(us[us.size() / 2]);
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
    std::set<std::string> want;
    std::stringstream ss(*only);
    for (std::string item; std::getline(ss, item, ',');) want.insert(item);

    shaperSettings link;
    link.bitsPerSecond = *mbit * 1e6;
    link.queueBytes = size_t(*queueKiB) << 10;
    auto lp = loadPaths::start(want.contains("upload"), link);
    if (!lp) fatalf("load_bench: {}", lp.error().msg);
    const int n = int(std::max<int64_t>(1, *rounds));
    if (want.contains("hol")) runHol(**lp, n, int(*pings));
    if (want.contains("upload")) runUpload(**lp, n, size_t(*mapMiB) << 20, link);
    if (want.contains("lobby")) runLobby(**lp, n, int(*players), std::chrono::seconds(*lobbySecs));
    if (want.contains("joins")) runJoins(**lp, n, int(*joins));
    return 0;
}

}  // namespace
}  // namespace vq::bench

int main(int argc, char** argv) {
    vq::bench::childMain(argc, argv);
    return vq::bench::run(argc, argv);
}
