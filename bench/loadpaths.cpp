/*
 * Builds the chains of processes that the load rounds connect to and takes them down again. Each
 * chain is started from its far end, because a process needs the address of the next one:
 * forwarders are told ports picked beforehand, while the relay and the watching daemon report
 * theirs in their output, which awaitLine reads. The tunnel's processes are this executable run
 * again, and childMain turns such a run into the wanted role. Processes and shapers are owned by
 * the loadPaths object; the finished paths hold plain pointers to them and must not outlive it.
 */
#include "bench/loadpaths.h"

#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/commands.h"
#include "cmd/daemon.h"
#include "engine/engine.h"
#include "platform/net.h"

namespace vq::bench {

namespace net = vq::platform;
using namespace std::chrono_literals;

namespace {

// How long awaitLine waits for a process to write its marker.
constexpr auto startLimit = 30s;
// Both daemons of a tunnel are given this channel. The plain and the shaped tunnel can share the
// name because each has a relay of its own.
const std::string channel = "loadbench";
// The watching engine's proxy ports: away from 6113 to 6199, which tests on
// the same machine rely on, and below the system's ephemeral ports.
constexpr uint16_t firstProxyPort = 26113, lastProxyPort = 26199;

// The watching daemon, as the daemon command runs it, with other proxy
// ports.
[[noreturn]] void watchChild(const cmd::Args& args) {
    const engine::Config c = cmd::daemonConfig(args);
    engine::engineTimings t;
    t.firstProxyPort = firstProxyPort;
    t.lastProxyPort = lastProxyPort;
    auto e = engine::Engine::create(c, t);
    auto printer = std::make_shared<cmd::LogPrinter>(*e);
    // Registered before Start, so that no change goes unprinted; startTunnel reads the proxy port
    // from this process's output.
    e->OnChange([printer] { (*printer)(); });
    e->Start();
    // The function must not return, and the engine works as long as the process lives. The parent
    // ends it with a kill.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Lets the system choose a port by binding to port 0, notes the number and closes the listener
// again so that another process can bind it.
uint16_t freeTcpPort() {
    auto ln = net::listenTcp("127.0.0.1:0");
    const uint16_t p = (*ln)->addr().port;
    (*ln)->close();
    return p;
}

// The path of the running executable, from Linux's /proc; empty if the link cannot be read.
std::string selfExe() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

}  // namespace

void childMain(int argc, char** argv) {
    // The count is checked first, because both argv[1] and the role in argv[2] are read.
    if (argc < 3 || std::string(argv[1]) != "--child") return;
    const std::string role = argv[2];
    // Drops the program name, "--child" and the role, so the command sees only its own options:
    // for the relay that leaves "-listen" and the address.
    const cmd::Args args(argv + 3, argv + argc);
    if (role == "relay") {
        cmd::relayCmd(args);
    } else if (role == "host") {
        cmd::daemonCmd(args);
    } else if (role == "watch") {
        watchChild(args);
    } else {
        fmt::print(stderr, "unknown child role {}\n", role);
        std::exit(2);
    }
    // A command that returns must end the process here, or the child would go on in main as a
    // second benchmark.
    std::exit(0);
}

loadPaths::~loadPaths() {
    // The processes go first, while the shapers they connect through and the configuration files
    // still exist. After a start that failed halfway, the members not yet set are empty or null,
    // hence the checks below.
    for (auto& p : processes) p->kill();
    if (announced) announced->close();
    shapers.clear();
    if (!scratch.empty()) std::filesystem::remove_all(scratch);
}

// The returned pointer stays valid while this object lives: the vector holds unique_ptrs, so its
// growth moves the pointers but not the processes.
Result<const net::Process*> loadPaths::startProcess(const std::vector<std::string>& argv) {
    auto p = net::Process::start(argv);
    if (!p) return wrap("start " + argv[0], p.error());
    processes.push_back(std::move(*p));
    return processes.back().get();
}

void loadPaths::pump() {
    for (auto& p : processes) p->readFor(0ms);
}

// The rest of the line after the marker, once the process wrote it.
std::optional<std::string> loadPaths::awaitLine(const net::Process& cp, const std::string& marker) {
    // Callers hold const pointers, but waiting and reading change the process, so the owned entry
    // with the same address is looked up.
    net::Process* p = nullptr;
    for (auto& q : processes) {
        if (q.get() == &cp) p = q.get();
    }
    if (p == nullptr || !p->waitForOutput(marker, startLimit)) return std::nullopt;
    for (const std::string* text : {&p->err(), &p->out()}) {
        const size_t at = text->find(marker);
        if (at == std::string::npos) continue;
        size_t nl = text->find('\n', at);
        // The marker can arrive before the rest of its line. Up to 100 reads of 10 ms wait for the
        // newline; without them a port could be cut short, such as "261" for "26113".
        for (int i = 0; nl == std::string::npos && i < 100; i++) {
            p->readFor(10ms);
            nl = text->find('\n', at);
        }
        if (nl == std::string::npos) return std::nullopt;
        return text->substr(at + marker.size(), nl - at - marker.size());
    }
    return std::nullopt;
}

// Three haproxy processes in TCP mode with one thread each; with a shaper,
// the host's upload lies between the second and the third.
Status loadPaths::startHaproxyChain(const std::string& name, bool withShaper,
                                    const shaperSettings& link, std::vector<loadPath>& into) {
    loadPath path{name, "", {}, nullptr};
    std::string next = echoAddr;
    // Runs from the game back to the player: forwarder 3 points at the game, 2 at 3, and 1 at 2.
    // After the loop, next is the address of forwarder 1, where players connect.
    for (int i = 3; i >= 1; i--) {
        const uint16_t port = freeTcpPort();
        const auto cfg = std::filesystem::path(scratch) / fmt::format("haproxy-{}.cfg", port);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before haproxy is started to read it.
        std::ofstream(cfg) << fmt::format(
            "global\n  nbthread 1\n  maxconn 1000\n"
            "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 5m\n"
            "  timeout server 5m\n"
            "frontend in\n  bind 127.0.0.1:{}\n  default_backend out\n"
            "backend out\n  server next {}\n",
            port, next);
        auto p = startProcess({"/usr/sbin/haproxy", "-db", "-f", cfg.string()});
        if (!p) return p.error();
        // Inserted at the front, because the processes start in the order 3, 2, 1 but are listed
        // from the player's side.
        path.procs.insert(path.procs.begin(), {fmt::format("haproxy {}", i), *p});
        next = fmt::format("127.0.0.1:{}", port);
        if (i == 3 && withShaper) {
            shaperSettings s = link;
            s.shapeToTarget = false;  // the third forwarder is dialled
            auto sh = Shaper::start(next, s);
            if (!sh) return sh.error();
            path.shaper = sh->get();
            // Forwarder 2 is now pointed at the shaper instead of at forwarder 3.
            next = (*sh)->addr();
            shapers.push_back(std::move(*sh));
        }
    }
    // haproxy has no line that says it listens: wait until it answers.
    for (int i = 0; i < 300; i++) {
        // Tries up to 300 times with a 20 ms pause after each failure. The path is added only once
        // a connection succeeds.
        if (auto c = net::dialTcp(next, 1s)) {
            (*c)->close();
            path.addr = next;
            into.push_back(path);
            return ok();
        }
        std::this_thread::sleep_for(20ms);
    }
    return errorf("{}: haproxy does not answer at {}", name, next);
}

// A relay, a hosting daemon for the fake game and a watching daemon, each a
// process; with a shaper, the hosting daemon reaches the relay through it.
Status loadPaths::startTunnel(const std::string& name, bool withShaper, const shaperSettings& link,
                              std::vector<loadPath>& into) {
    const std::string self = selfExe();
    auto relay = startProcess({self, "--child", "relay", "-listen", "127.0.0.1:0"});
    if (!relay) return relay.error();
    auto relayAddr = awaitLine(**relay, "relay listening on ");
    if (!relayAddr) return errorf("{}: the relay did not start", name);
    // Only the hosting daemon gets the shaper's address; the watching daemon below dials the relay
    // directly, so just the host's side is slowed.
    std::string hostRelay = *relayAddr;
    Shaper* sh = nullptr;
    if (withShaper) {
        auto s = Shaper::start(*relayAddr, link);
        if (!s) return s.error();
        sh = s->get();
        hostRelay = (*s)->addr();
        shapers.push_back(std::move(*s));
    }
    auto host = startProcess({self, "--child", "host", "-relay", hostRelay, "-channel", channel,
                              "-game", game->udpAddr(), "-to", ""});
    if (!host) return host.error();
    auto watch = startProcess({self, "--child", "watch", "-relay", *relayAddr, "-channel", channel,
                               "-offer=false", "-game", "", "-to", announced->localAddr().str()});
    if (!watch) return watch.error();
    // Has to match the daemon's own output word for word; otherwise the wait runs into startLimit
    // and the tunnel counts as not started.
    auto port = awaitLine(**watch, "wird lokal angeboten (Port ");
    int p = 0;
    // Parsing stops at the first character that is not a digit. Without a line or a number p stays
    // 0, which is treated as failure.
    if (port) std::from_chars(port->data(), port->data() + port->size(), p);
    if (p == 0) return errorf("{}: the watching daemon did not offer the game", name);
    into.push_back(loadPath{name,
                            fmt::format("127.0.0.1:{}", p),
                            {{"watching", *watch}, {"relay", *relay}, {"hosting", *host}},
                            sh});
    return ok();
}

// Any early return destroys lp, and its destructor ends whatever was already started. The fake
// game comes first because every path leads to its address.
Result<std::unique_ptr<loadPaths>> loadPaths::start(bool withShaped, shaperSettings link) {
    std::unique_ptr<loadPaths> lp(new loadPaths());
    auto g = lan::FakeGame::start("Load Bench");
    if (!g) return wrap("fake game", g.error());
    lp->game = std::move(*g);
    lp->echoAddr = fmt::format("127.0.0.1:{}", lp->game->tcpPort());
    auto udp = net::listenUdp("127.0.0.1:0");
    if (!udp) return wrap("announcement socket", udp.error());
    lp->announced = *udp;
    lp->scratch =
        (std::filesystem::temp_directory_path() / fmt::format("load_bench_{}", freeTcpPort()))
            .string();
    std::filesystem::create_directories(lp->scratch);

    // The order direct, haproxy x3, tunnel is relied on elsewhere: direct() takes index 0, and
    // load_bench compares with index 1 and reads the tunnel at index 2. The shaped list keeps the
    // same order.
    lp->plain.push_back(loadPath{"direct", lp->echoAddr, {}, nullptr});
    if (Status st = lp->startHaproxyChain("haproxy x3", false, link, lp->plain); !st)
        return st.error();
    if (Status st = lp->startTunnel("tunnel", false, link, lp->plain); !st) return st.error();
    if (withShaped) {
        // A copy, because startTunnel needs link as it came: there the hosting daemon dials out
        // through the shaper instead of being dialled.
        shaperSettings s = link;
        s.shapeToTarget = false;  // the game is dialled
        auto sh = Shaper::start(lp->echoAddr, s);
        if (!sh) return sh.error();
        lp->shaped.push_back(loadPath{"direct", (*sh)->addr(), {}, sh->get()});
        lp->shapers.push_back(std::move(*sh));
        if (Status st = lp->startHaproxyChain("haproxy x3", true, link, lp->shaped); !st)
            return st.error();
        if (Status st = lp->startTunnel("tunnel", true, link, lp->shaped); !st) return st.error();
    }
    std::this_thread::sleep_for(300ms);  // the host's first announcement lines
    lp->pump();
    return lp;
}

}  // namespace vq::bench
