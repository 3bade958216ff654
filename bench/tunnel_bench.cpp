// The whole tunnel: a client on a watching instance's proxy port, through
// the relay and the hosting instance, to an echo server, plain and with
// encrypted relay connections; side by side with the same client on the echo
// server directly and through chains of three socat and three haproxy TCP
// forwarders. The relay runs as a process of its own ("velloquin relay"
// with a key, serving both forms), so that its CPU time per MB relayed is
// its own.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "bench/benchutil.h"
#include "engine/engine.h"
#include "lan/fakehost.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "relay/relay.h"

namespace vq::bench {
namespace {

using namespace std::chrono_literals;
namespace net = vq::platform;

// A variable that is unset gives def. One that is set but does not begin with a number gives 0,
// because atoi reports no error.
int envInt(const char* name, int def) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::atoi(v) : def;
}

// Binding to port 0 makes the kernel pick an unused port. The listener is closed again before
// returning, so that a forwarder started afterwards can bind the number itself.
uint16_t freeTcpPort() {
    auto ln = net::listenTcp("127.0.0.1:0");
    const uint16_t p = (*ln)->addr().port;
    (*ln)->close();
    return p;
}

struct Row {
    std::string path;
    RoundTrips rtt;
    double mbps;
    double relayCpuMsPerMB = -1;  // when the path crosses the relay
};

// The CPU time a process has used, from /proc (in USER_HZ, 100 a second).
double cpuMs(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
        if (i == 14) utime = std::atof(field.c_str());
        if (i == 15) stime = std::atof(field.c_str());
    }
    return (utime + stime) * 10.0;
}

Row measure(const std::string& path, const std::string& addr, int iterations, size_t bulk,
            long relayPid = 0) {
    Row r{path, {}, 0};
    auto c = net::dialTcp(addr, 5s);
    if (!c) {
        fmt::print(stderr, "{}: {}\n", path, c.error().msg);
        return r;
    }
    (void)(*c)->setNoDelay(true);
    r.rtt = roundTrips(**c, iterations);
    (*c)->close();
    auto b = net::dialTcp(addr, 5s);
    if (b) {
        (void)(*b)->setNoDelay(true);
        const double before = relayPid ? cpuMs(relayPid) : 0;
        r.mbps = echoThroughput(**b, bulk);
        // Both directions cross the relay.
        if (relayPid) r.relayCpuMsPerMB = (cpuMs(relayPid) - before) / (2.0 * double(bulk) / 1e6);
        (*b)->close();
    }
    return r;
}

// One haproxy process in TCP mode with one thread, listening on 127.0.0.1 at
// port and forwarding to next. Its configuration goes to dir.
Result<std::unique_ptr<net::Process>> startHaproxy(const std::filesystem::path& dir, uint16_t port,
                                                   const std::string& next) {
    const auto cfg = dir / fmt::format("haproxy-{}.cfg", port);
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before haproxy is started to read it.
    std::ofstream(cfg) << fmt::format(
        "global\n"
        "  nbthread 1\n"
        "  maxconn 100\n"
        "defaults\n"
        "  mode tcp\n"
        "  timeout connect 5s\n"
        "  timeout client 5m\n"
        "  timeout server 5m\n"
        "frontend in\n"
        "  bind 127.0.0.1:{}\n"
        "  default_backend out\n"
        "backend out\n"
        "  server next {}\n",
        port, next);
    // -db keeps haproxy in the foreground, so the returned handle stands for the process that does
    // the forwarding and killing it ends the forwarder.
    return net::Process::start({"/usr/sbin/haproxy", "-db", "-f", cfg.string()});
}

int run() {
    const int rounds = std::max(1, envInt("ROUNDS", 5));
    const int iterations = envInt("ITERATIONS", 2000);
    const size_t bulk = static_cast<size_t>(envInt("BULK_MIB", 64)) << 20;

    auto game = lan::FakeGame::start("Bench Game");
    if (!game) return fmt::print(stderr, "fake game: {}\n", game.error().msg), 1;
    const std::string echoAddr = "127.0.0.1:" + std::to_string((*game)->tcpPort());

    // Three socat forwarders in a chain in front of the echo server.
    std::vector<std::unique_ptr<net::Process>> socats;
    std::string next = echoAddr;
    for (int i = 0; i < 3; i++) {
        const uint16_t port = freeTcpPort();
        auto p = net::Process::start(
            {"/usr/bin/socat",
             fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork,nodelay", port),
             "TCP:" + next + ",nodelay"});
        if (!p) return fmt::print(stderr, "socat: {}\n", p.error().msg), 1;
        socats.push_back(std::move(*p));
        next = "127.0.0.1:" + std::to_string(port);
    }
    const std::string socatAddr = next;

    // Three haproxy forwarders in a chain in front of the echo server.
    const auto tmp =
        std::filesystem::temp_directory_path() / fmt::format("tunnel_bench_{}", freeTcpPort());
    std::filesystem::create_directories(tmp);
    std::vector<std::unique_ptr<net::Process>> haproxies;
    next = echoAddr;
    for (int i = 0; i < 3; i++) {
        const uint16_t port = freeTcpPort();
        auto p = startHaproxy(tmp, port, next);
        if (!p) return fmt::print(stderr, "haproxy: {}\n", p.error().msg), 1;
        haproxies.push_back(std::move(*p));
        next = "127.0.0.1:" + std::to_string(port);
    }
    const std::string haproxyAddr = next;

    // The relay as a process of its own, with a key; two engines for each
    // form of relay connection in this process.
    const std::string keyFile = (tmp / "relay.key").string();
    auto relayProc =
        net::Process::start({VELLOQUIN_BIN, "relay", "-listen", "127.0.0.1:0", "-key", keyFile});
    if (!relayProc) return fmt::print(stderr, "relay: {}\n", relayProc.error().msg), 1;
    if (!(*relayProc)->waitForOutput("relay serves", 10s))
        return fmt::print(stderr, "relay did not start: {}\n", (*relayProc)->err()), 1;
    const std::string relayLog = (*relayProc)->err();
    const size_t at = relayLog.find("relay listening on ");
    const std::string keyed =
        relayLog.substr(at + 19, relayLog.find('\n', at) - (at + 19));  // host:port#KEY
    const std::string plainRelay = keyed.substr(0, keyed.find('#'));
    // Where the watching engines announce the relay's games (an empty
    // address would make them open no proxy port); nobody reads it.
    auto announced = net::listenUdp("127.0.0.1:0");
    if (!announced) return fmt::print(stderr, "udp: {}\n", announced.error().msg), 1;
    const auto tunnel = [&](const std::string& relayAddr, const std::string& channel)
        -> std::pair<int, std::vector<std::shared_ptr<engine::Engine>>> {
        engine::Config host = engine::defaultConfig();
        host.Relay = relayAddr;
        host.Channel = channel;
        host.GameAddr = (*game)->udpAddr();
        host.AdvertiseTo = "";
        auto hostEngine = engine::Engine::create(host);
        hostEngine->Start();
        engine::Config watch = host;
        watch.Offer = false;
        watch.GameAddr = "";
        watch.AdvertiseTo = (*announced)->localAddr().str();
        auto watchEngine = engine::Engine::create(watch);
        watchEngine->Start();
        int port = 0;
        for (int i = 0; i < 300 && port == 0; i++) {
            std::this_thread::sleep_for(100ms);
            const auto s = watchEngine->State();
            if (!s.Games.empty()) port = s.Games[0].Port;
        }
        return {port, {hostEngine, watchEngine}};
    };
    auto plainTunnel = tunnel(plainRelay, "bench");
    auto encTunnel = tunnel(keyed, "bench-encrypted");
    const int proxyPort = plainTunnel.first, encPort = encTunnel.first;
    if (proxyPort == 0 || encPort == 0)
        return fmt::print(stderr, "the watching engines never listed the game\n"), 1;
    const long relayPid = (*relayProc)->pid();
    std::this_thread::sleep_for(200ms);  // let the forwarders' listeners settle too

    // The machine is often shared: every path is measured in each round,
    // and each figure is the median over the rounds.
    const std::pair<std::string, std::string> paths[] = {
        {"direct to the echo server", echoAddr},
        {"three socat forwarders", socatAddr},
        {"three haproxy forwarders", haproxyAddr},
        {"velloquin tunnel", "127.0.0.1:" + std::to_string(proxyPort)},
        {"velloquin tunnel, encrypted", "127.0.0.1:" + std::to_string(encPort)},
    };
    constexpr size_t numPaths = std::size(paths);
    std::vector<Row> runs[numPaths];
    for (int round = 0; round < rounds; round++) {
        for (size_t i = 0; i < numPaths; i++) {
            runs[i].push_back(
                measure(paths[i].first, paths[i].second, iterations, bulk, i >= 3 ? relayPid : 0));
        }
    }
    std::vector<Row> rows;
    for (size_t i = 0; i < numPaths; i++) {
        const auto& rs = runs[i];
        rows.push_back(Row{paths[i].first,
                           {medianOf(rs, [](const Row& r) { return r.rtt.medianUs; }),
                            medianOf(rs, [](const Row& r) { return r.rtt.p99Us; })},
                           medianOf(rs, [](const Row& r) { return r.mbps; }),
                           medianOf(rs, [](const Row& r) { return r.relayCpuMsPerMB; })});
    }
    fmt::print("{:<30} {:>14} {:>14} {:>14} {:>20}\n", "path", "rtt median us", "rtt p99 us",
               "bulk MB/s", "relay CPU ms per MB");
    for (const Row& r : rows) {
        fmt::print(
            "{:<30} {:>14.1f} {:>14.1f} {:>14.1f} {:>20}\n", r.path, r.rtt.medianUs, r.rtt.p99Us,
            r.mbps,
            r.relayCpuMsPerMB < 0 ? std::string("") : fmt::format("{:.2f}", r.relayCpuMsPerMB));
    }
    fmt::print(
        "\nmedians of {} rounds; per round and path {} round trips of 64 bytes, {} MiB echoed\n",
        rounds, iterations, bulk >> 20);
    const Row& tunnelRow = rows[3];
    const Row& encRow = rows[4];
    const Row& haproxy = rows[2];
    if (haproxy.rtt.medianUs > 0 && haproxy.mbps > 0) {
        fmt::print("tunnel / haproxy chain: rtt median {:.2f}x, bulk {:.2f}x\n",
                   tunnelRow.rtt.medianUs / haproxy.rtt.medianUs, tunnelRow.mbps / haproxy.mbps);
    }
    if (tunnelRow.rtt.medianUs > 0 && tunnelRow.mbps > 0) {
        fmt::print(
            "encrypted / plain tunnel: rtt median {:.2f}x (goal at most 1.1x), bulk {:.2f}x "
            "(goal at least 0.5x)\n",
            encRow.rtt.medianUs / tunnelRow.rtt.medianUs, encRow.mbps / tunnelRow.mbps);
    }
    (*relayProc)->kill();
    for (auto& p : socats) p->kill();
    for (auto& p : haproxies) p->kill();
    std::filesystem::remove_all(tmp);
    return 0;
}

}  // namespace
}  // namespace vq::bench

int main() {
    return vq::bench::run();
}
