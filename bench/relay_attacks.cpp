// relay_attacks: one attack on a running relay, and what it does to a
// newcomer who just wants to be served. bench/relay_attacks.sh runs each
// attack against the relay of an earlier commit and against this tree's, in
// a network namespace of its own where every 127.0.0.<n> is a source
// address of its own, and prints the table.
//
// Attacks (-attack):
//   unheaded  30 silent connections from each of 64 addresses, reconnected
//             as the relay closes them; a watcher from another address every
//             2 s for 10 s
//   joins     64 data connections from one address to one game, reconnected
//             as the relay closes them; a player from another address joins
//             and waits for the host's echo
//   passwords 2,000 wrong passwords from one address as fast as it can; the
//             channel's owner from another address watches meanwhile
//   games     50 hosts with 700-byte records in one channel; a watcher counts
//             the games listed and the hosts refused
//   typo      a watcher creates a channel with a mistyped password and leaves;
//             after -wait-ms the right password is tried
//   line      hosts from one address with 6 KB records fill a channel's list
//             line, re-registered as the relay cuts them off; a host from
//             another address announces a game of real size, five times
//   crowd     -crowd watchers from one address (the relay runs with a lower
//             open-file limit), redialled as the relay closes them; a
//             watcher from another address every 2 s for 10 s
//   silent    1,000 host connections from one address that send their
//             header and nothing else, redialled; the relay's threads, and
//             a host from another address announcing, five times
//   threads   -hosts host connections from one address that send the empty
//             record (so they are not silent), registered again as the
//             relay closes them (the relay runs with a low limit on
//             threads); the relay's threads, and a host from another address
//             announcing, five times
//   publish   40 hosts from one address in one channel, each announcing a
//             5 KB record once a second (the most one host may); 20
//             watchers read every list; a host from another address
//             changes its record five times and a watcher times each
// Each prints one table cell on standard output.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/procstat.h"
#include "lan/fakehost.h"
#include "platform/poller.h"
#include "relayhost.h"
#include "relayproto/conn.h"
#include "relayproto/mux/session.h"
#include "relayproto/protocol.h"
#include "util/log.h"
#include "util/options.h"

namespace vq::bench {
namespace {

using namespace std::chrono_literals;
namespace net = vq::platform;
namespace rp = vq::relayproto;
using Clock = std::chrono::steady_clock;

std::string port;  // the relay's, on every 127.0.0.<n>

std::string from(int n) {
    return fmt::format("127.0.0.{}:{}", n, port);
}

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The relay's first line to a header from source n, and how long it took:
// the line, or the read error.
struct Answer {
    std::string line;
    double ms = 0;
    net::ConnPtr conn;
};
Answer ask(int n, const std::string& role, const std::string& channel, const std::string& pass,
           std::chrono::milliseconds wait = 5s) {
    const auto t0 = Clock::now();
    auto c = rp::dialRelay(from(n), 5s, role, channel, pass, "");
    if (!c) return {c.error().msg, msSince(t0), nullptr};
    (*c)->setReadDeadline(net::deadlineIn(wait));
    rp::LineReader r(*c);
    auto line = r.readLine();
    return {line ? *line : line.error().msg, msSince(t0), *c};
}

bool isList(const std::string& line) {
    return line.rfind("{\"games\":", 0) == 0;
}

// A hosting instance from source n whose game echoes every player.
struct Host : relayHost {
    Host(int n, const std::string& channel) : relayHost(from(n), channel) {}
    ~Host() {
        if (sess) sess->close();
        if (echoer.joinable()) echoer.join();
    }
    void echo() {
        echoer = std::thread([this] {
            while (auto st = sess->accept()) {
                net::ConnPtr s = *st;
                std::thread([s] {
                    uint8_t b[4096];
                    while (auto n = s->read(b)) {
                        if (!s->write(std::span<const uint8_t>(b, *n))) break;
                    }
                    s->close();
                }).detach();
            }
        });
    }
    std::thread echoer;
};

lan::gameInfo record(const std::string& name, size_t rawBytes) {
    lan::gameInfo g;
    g.Raw = lan::fakeGameInfo(name, 6112);
    g.Raw.resize(std::max(rawBytes, g.Raw.size()), 0x41);
    g.Port = 6112;
    g.Name = name;
    g.TS = 1;
    return g;
}

// Keeps n connections open, each dialled by dial(i), on one thread and a
// poller, reading and dropping what the relay sends; whichever the relay
// closes is dialled again, until destroyed.
class flood {
public:
    flood(size_t n, std::function<net::TcpConnPtr(size_t)> dialler)
        : dialler(std::move(dialler)), conns(n) {
        auto p = net::Poller::create();
        if (!p) fatalf("relay_attacks: poller: {}", p.error().msg);
        poller = std::move(*p);
        for (size_t i = 0; i < n; i++) dial(i);
        keeper = std::thread([this] { keep(); });
    }
    ~flood() {
        stop = true;
        keeper.join();
        for (auto& c : conns) {
            if (c) c->close();
        }
    }
    size_t held() const { return open.load(); }
    size_t redialled() const { return again.load(); }

private:
    void dial(size_t i) {
        net::TcpConnPtr c = dialler(i);
        if (!c) return;
        if (!poller->add(*c, i)) {
            c->close();
            return;
        }
        c->setReadDeadline(net::Deadline(net::Clock::duration(1)));  // reads never wait
        conns[i] = std::move(c);
        open++;
    }
    void keep() {
        std::vector<uint8_t> b(64 * 1024);
        while (!stop) {
            auto evs = poller->wait(50ms);
            if (evs) {
                for (uint64_t i : *evs) {
                    auto n = conns[i]->read(b);
                    if (n || n.error().isTimeout()) continue;
                    (void)poller->remove(*conns[i]);
                    conns[i]->close();
                    conns[i] = nullptr;
                    open--;
                }
            }
            for (size_t i = 0; i < conns.size() && !stop; i++) {
                if (conns[i]) continue;
                dial(i);
                again++;
            }
        }
    }
    const std::function<net::TcpConnPtr(size_t)> dialler;
    std::vector<net::TcpConnPtr> conns;
    std::unique_ptr<net::Poller> poller;
    std::atomic<bool> stop{false};
    std::atomic<size_t> open{0}, again{0};
    std::thread keeper;
};

// A connection from source n whose first bytes are a header for the role
// and channel, as a flood dials it; none when the relay does not answer.
net::TcpConnPtr dialHeader(int n, const std::string& role, const std::string& channel,
                           const std::string& id = "") {
    auto c = net::dialTcp(from(n), 500ms);
    if (!c) return nullptr;
    const std::string header = rp::toJSON(rp::header{role, channel, "", id}) + "\n";
    if (!(*c)->write(header)) return nullptr;
    return *c;
}

// A newcomer's tries: how often it was served and how fast.
struct tally {
    size_t served = 0, tries = 0;
    std::vector<double> ms;
    void add(bool ok, double took) {
        tries++;
        if (!ok) return;
        served++;
        ms.push_back(took);
    }
    std::string text(const std::string& what) {
        std::string out = fmt::format("newcomer served {} of {} times", served, tries);
        if (ms.empty()) return out;
        std::sort(ms.begin(), ms.end());
        return out + fmt::format(", {} in {:.1f} ms (median), {:.1f} ms (slowest)", what,
                                 ms[ms.size() / 2], ms.back());
    }
};

// A newcomer from source n watches the channel every 2 s for 10 s.
tally newcomerWatches(int n, const std::string& channel) {
    tally newcomer;
    for (int i = 0; i < 5; i++) {
        Answer a = ask(n, "watch", channel, "", 2s);
        newcomer.add(isList(a.line), a.ms);
        std::this_thread::sleep_for(2s);
    }
    return newcomer;
}

std::string unheaded() {
    // 30 from each of 127.0.0.10 to 127.0.0.73.
    flood attacker(64 * 30, [](size_t i) -> net::TcpConnPtr {
        auto c = net::dialTcp(from(10 + static_cast<int>(i / 30)), 5s);
        return c ? *c : nullptr;
    });
    std::this_thread::sleep_for(1s);
    return newcomerWatches(200, "").text("first list") +
           fmt::format("; the attacker redialled {} times", attacker.redialled());
}

std::string joins() {
    Host h(2, "joins");
    h.announce(record("Joins", 0));
    h.echo();
    std::this_thread::sleep_for(200ms);
    const auto dialData = [](int n) -> net::ConnPtr {
        auto c = rp::dialRelay(from(n), 5s, "data", "joins", "", "g1");
        return c ? *c : nullptr;
    };
    flood attacker(64, [](size_t) { return dialHeader(3, "data", "joins", "g1"); });
    std::this_thread::sleep_for(1s);
    tally newcomer;
    for (int i = 0; i < 5; i++) {
        const auto t0 = Clock::now();
        net::ConnPtr p = dialData(4);
        bool echoed = false;
        if (p && p->write(std::string_view("ping"))) {
            p->setReadDeadline(net::deadlineIn(2s));
            uint8_t b[4];
            echoed = static_cast<bool>(net::readFull(*p, b));
            p->close();
        }
        newcomer.add(echoed, msSince(t0));
        std::this_thread::sleep_for(500ms);
    }
    return newcomer.text("echo");
}

std::string passwords() {
    Answer owner = ask(2, "watch", "clan", "richtig");
    if (!isList(owner.line)) return "owner not served: " + owner.line;
    std::atomic<bool> done{false};
    tally owners;
    std::thread user([&] {
        while (!done) {
            Answer a = ask(4, "watch", "clan", "richtig", 2s);
            owners.add(isList(a.line), a.ms);
            std::this_thread::sleep_for(50ms);
        }
    });
    const auto t0 = Clock::now();
    size_t wrong = 0, slowed = 0, other = 0;
    for (int i = 0; i < 2000; i++) {
        Answer a = ask(3, "watch", "clan", fmt::format("guess{}", i), 2s);
        if (a.line.find("too many wrong passwords") != std::string::npos) {
            slowed++;
        } else if (a.line.find("wrong password") != std::string::npos) {
            wrong++;
        } else {
            other++;
        }
    }
    const double s = msSince(t0) / 1000;
    done = true;
    user.join();
    const Answer typo = ask(5, "watch", "clan", "richtg");
    return fmt::format(
        "2000 guesses in {:.2f} s: {} checked (wrong password), {} refused unchecked, {} other; "
        "owner's other address: {}; a typo from a third address answered in {:.1f} ms",
        s, wrong, slowed, other, owners.text("first list"), typo.ms);
}

std::string games() {
    std::vector<std::unique_ptr<Host>> hosts;
    size_t refused = 0;
    for (int i = 0; i < 50; i++) {
        auto h = std::make_unique<Host>(10 + i, "busy");
        // 700 bytes as the relay writes it, as a real record is.
        lan::gameInfo g = record(fmt::format("Game {}", i), 490);
        if (!h->announce(g)) refused++;
        hosts.push_back(std::move(h));
    }
    std::this_thread::sleep_for(1s);
    Answer w = ask(200, "watch", "busy", "");
    auto m = rp::parseListMsg(w.line);
    size_t ended = 0;
    for (auto& h : hosts) ended += h->sess->closed();
    const size_t listed = m ? m->Games.size() : 0;
    return fmt::format(
        "{} of 50 hosts listed ({}-byte records), {} hosts cut off, list line {} "
        "bytes",
        listed, rp::toJSON(record("Game 10", 490)).size(), ended, w.line.size());
}

std::string typo(std::chrono::milliseconds wait) {
    {
        Answer first = ask(2, "watch", "clan", "tippfehler");
        if (!isList(first.line)) return "first watcher not served: " + first.line;
        first.conn->close();
    }
    std::this_thread::sleep_for(wait);
    Answer right = ask(3, "watch", "clan", "richtig");
    if (isList(right.line))
        return fmt::format("the right password {:.0f} s later: served",
                           std::chrono::duration<double>(wait).count());
    std::string line = right.line;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return fmt::format("the right password {:.0f} s later: {}",
                       std::chrono::duration<double>(wait).count(), line);
}

// A game record of about this many bytes as the relay writes it.
lan::gameInfo recordOf(const std::string& name, size_t bytes) {
    size_t raw = bytes * 3 / 4;
    lan::gameInfo g = record(name, raw);
    while (raw > 0 && rp::toJSON(g).size() > bytes) g = record(name, --raw);
    return g;
}

// Whether the list line names the game.
bool lists(const std::string& line, const std::string& name) {
    return line.find("\"name\":\"" + name + "\"") != std::string::npos;
}

// A watcher that reads every list on a thread of its own and can wait for
// one that names a game.
class reader {
public:
    explicit reader(int n, const std::string& channel) {
        auto c = rp::dialRelay(from(n), 5s, "watch", channel, "", "");
        if (!c) return;
        conn = *c;
        t = std::thread([this] {
            rp::LineReader r(conn);
            while (auto line = r.readLine()) {
                std::lock_guard lock(mu);
                count++;
                bytes += line->size();
                last = std::move(*line);
                seen.notify_all();
            }
            std::lock_guard lock(mu);
            ended = true;
            seen.notify_all();
        });
    }
    ~reader() {
        if (conn) conn->close();
        if (t.joinable()) t.join();
    }
    // Waits until a list names the game; how long it took, or a negative
    // figure after the wait.
    double waitFor(const std::string& name, Clock::time_point since,
                   std::chrono::milliseconds wait) {
        std::unique_lock lock(mu);
        if (!seen.wait_for(lock, wait, [&] { return ended || lists(last, name); })) return -1;
        return ended ? -1 : msSince(since);
    }
    std::pair<size_t, size_t> taken() {
        std::lock_guard lock(mu);
        return {count, bytes};
    }

private:
    net::ConnPtr conn;
    std::thread t;
    std::mutex mu;
    std::condition_variable seen;
    std::string last;
    size_t count = 0, bytes = 0;
    bool ended = false;
};

// Five newcomers, hosts from addresses of their own (127.0.0.30 to 34), one
// after the other announce a game of real size (713 bytes) in the channel:
// how soon the watcher sees each listed. after runs after each.
tally newcomerHosts(reader& w, const std::string& channel, const std::function<void()>& after) {
    tally newcomer;
    for (int i = 0; i < 5; i++) {
        const std::string name = fmt::format("Newcomer {}", i);
        Host h(30 + i, channel);
        const auto t0 = Clock::now();
        h.announce(recordOf(name, 713));
        const double ms = w.waitFor(name, t0, 2s);
        newcomer.add(ms >= 0, ms);
        after();
    }
    return newcomer;
}

std::string fills() {
    // The attacker's hosts announce records of 6,000 bytes until the line is
    // full; those the relay cuts off or refuses are registered again.
    constexpr size_t attackers = 50;
    std::vector<std::unique_ptr<Host>> hosts(attackers);
    std::atomic<bool> done{false};
    std::atomic<size_t> cut{0};
    std::mutex mu;
    const auto refill = [&] {
        std::lock_guard lock(mu);
        for (size_t i = 0; i < attackers; i++) {
            if (hosts[i] && hosts[i]->sess && !hosts[i]->sess->closed()) continue;
            if (hosts[i]) cut++;
            hosts[i] = std::make_unique<Host>(2, "busy");
            hosts[i]->announce(recordOf(fmt::format("Flood {}", i), 6000));
        }
    };
    refill();
    cut = 0;
    std::thread keeper([&] {
        while (!done) {
            std::this_thread::sleep_for(100ms);
            refill();
        }
    });
    std::this_thread::sleep_for(1s);
    reader w(200, "busy");
    tally newcomer = newcomerHosts(w, "busy", [] { std::this_thread::sleep_for(500ms); });
    done = true;
    keeper.join();
    Answer a = ask(201, "watch", "busy", "");
    size_t flood = 0;
    for (size_t i = 0; i < attackers; i++) flood += lists(a.line, fmt::format("Flood {}", i));
    return newcomer.text("listed") +
           fmt::format(
               "; the attacker's games listed at the end: {}, its hosts ended (cut off or "
               "refused) and registered again: {}",
               flood, cut.load());
}

std::string crowded(size_t n) {
    flood attacker(n, [](size_t) { return dialHeader(2, "watch", "crowd"); });
    std::this_thread::sleep_for(1s);
    return newcomerWatches(3, "crowd").text("first list") +
           fmt::format("; the attacker held {} of {} watchers and redialled {} times",
                       attacker.held(), n, attacker.redialled());
}

std::string silent(const std::string& pid) {
    const procFigures idle = figuresOf(pid, 100);
    flood attacker(1000, [](size_t) { return dialHeader(2, "host", "quiet"); });
    int64_t most = 0;
    for (int i = 0; i < 20; i++) {
        std::this_thread::sleep_for(100ms);
        most = std::max(most, figuresOf(pid, 100).threads);
    }
    reader w(200, "quiet");
    tally newcomer =
        newcomerHosts(w, "quiet", [&] { most = std::max(most, figuresOf(pid, 100).threads); });
    return newcomer.text("listed") +
           fmt::format(
               "; relay threads {} before, {} at most while the attacker kept 1000 "
               "hosts dialled (redialled {} times)",
               idle.threads, most, attacker.redialled());
}

std::string spoken(const std::string& pid, size_t attackers) {
    // Hosts that have sent the empty record are served like an idle engine;
    // each takes a host's threads on the relay.
    std::vector<std::unique_ptr<relayHost>> hosts(attackers);
    std::atomic<size_t> again{0};
    const auto refill = [&] {
        for (size_t i = 0; i < attackers; i++) {
            if (hosts[i] && hosts[i]->sess && !hosts[i]->sess->closed()) continue;
            if (hosts[i]) again++;
            hosts[i] = std::make_unique<relayHost>(from(2), "spoken");
            hosts[i]->announce(lan::gameInfo{});
        }
    };
    const procFigures idle = figuresOf(pid, 100);
    refill();
    std::atomic<bool> done{false};
    int64_t most = 0;
    std::mutex mu;
    const auto sample = [&] {
        const int64_t t = figuresOf(pid, 100).threads;
        std::lock_guard lock(mu);
        most = std::max(most, t);
    };
    std::thread keeper([&] {
        while (!done) {
            std::this_thread::sleep_for(100ms);
            refill();
            sample();
        }
    });
    std::this_thread::sleep_for(1s);
    reader w(200, "spoken");
    tally newcomer = newcomerHosts(w, "spoken", sample);
    done = true;
    keeper.join();
    size_t held = 0;
    for (auto& h : hosts) held += h->sess && !h->sess->closed();
    std::lock_guard lock(mu);
    return newcomer.text("listed") +
           fmt::format(
               "; relay threads {} before, {} at most; the attacker held {} of {} hosts at the "
               "end and registered {} again",
               idle.threads, most, held, attackers, again.load());
}

std::string publishes(const std::string& pid, int64_t clkTck) {
    constexpr int attackers = 40, watchers = 20;
    std::vector<std::unique_ptr<Host>> hosts;
    for (int i = 0; i < attackers; i++) hosts.push_back(std::make_unique<Host>(2, "pub"));
    std::vector<std::unique_ptr<reader>> rs;
    for (int i = 0; i < watchers; i++) rs.push_back(std::make_unique<reader>(4, "pub"));
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (int i = 0; i < attackers; i++) {
        writers.emplace_back([&, i] {
            lan::gameInfo g = recordOf(fmt::format("Flood {}", i), 5000);
            std::this_thread::sleep_for(std::chrono::milliseconds(1000 * i / attackers));
            while (!done) {
                g.TS++;
                if (!hosts[i]->announce(g)) return;
                std::this_thread::sleep_for(1s);
            }
        });
    }
    std::this_thread::sleep_for(2s);
    reader w(5, "pub");
    const procFigures r0 = figuresOf(pid, clkTck);
    const auto t0 = Clock::now();
    std::vector<std::pair<size_t, size_t>> before;
    for (auto& r : rs) before.push_back(r->taken());
    tally newcomer;
    Host h(3, "pub");
    for (int i = 0; i < 5; i++) {
        const std::string name = fmt::format("Newcomer {}", i);
        const auto sent = Clock::now();
        h.announce(record(name, 490));
        const double ms = w.waitFor(name, sent, 2s);
        newcomer.add(ms >= 0, ms);
        std::this_thread::sleep_for(1s);
    }
    const double s = msSince(t0) / 1000;
    const procFigures r1 = figuresOf(pid, clkTck);
    size_t lists = 0, bytes = 0;
    for (size_t i = 0; i < rs.size(); i++) {
        const auto [c, b] = rs[i]->taken();
        lists += c - before[i].first;
        bytes += b - before[i].second;
    }
    done = true;
    for (auto& t : writers) t.join();
    return newcomer.text("its change seen") +
           fmt::format("; each watcher got {:.1f} lists/s ({:.1f} MB/s); relay CPU {:.0f}%",
                       double(lists) / watchers / s, double(bytes) / watchers / s / 1e6,
                       100 * (r1.cpuSeconds - r0.cpuSeconds) / s);
}

int run(const std::vector<std::string>& args) {
    FlagSet fs("relay_attacks");
    const std::string* relayPort = fs.String("port", "7112", "the relay's port on 127.0.0.<n>");
    const std::string* attack = fs.String("attack", "unheaded", "the attack");
    const int64_t* waitMs = fs.Int("wait-ms", 3000, "typo: the wait before the right password");
    const int64_t* crowdSize = fs.Int("crowd", 19100, "crowd: the attacker's watchers");
    const int64_t* pid = fs.Int("pid", 0, "the relay's process id (silent, threads, publish)");
    const int64_t* spokenHosts = fs.Int("hosts", 400, "threads: the attacker's hosts");
    const int64_t* clk = fs.Int("clktck", 100, "clock ticks per second of /proc/<pid>/stat");
    fs.parse(args);
    port = *relayPort;
    std::string cell;
    if (*attack == "unheaded") {
        cell = unheaded();
    } else if (*attack == "joins") {
        cell = joins();
    } else if (*attack == "passwords") {
        cell = passwords();
    } else if (*attack == "games") {
        cell = games();
    } else if (*attack == "typo") {
        cell = typo(std::chrono::milliseconds(*waitMs));
    } else if (*attack == "line") {
        cell = fills();
    } else if (*attack == "crowd") {
        cell = crowded(static_cast<size_t>(std::max<int64_t>(1, *crowdSize)));
    } else if (*attack == "silent") {
        cell = silent(std::to_string(*pid));
    } else if (*attack == "threads") {
        cell =
            spoken(std::to_string(*pid), static_cast<size_t>(std::max<int64_t>(1, *spokenHosts)));
    } else if (*attack == "publish") {
        cell = publishes(std::to_string(*pid), std::max<int64_t>(1, *clk));
    } else {
        fatalf("relay_attacks: unknown attack {}", *attack);
    }
    fmt::print("{}\n", cell);
    return 0;
}

}  // namespace
}  // namespace vq::bench

int main(int argc, char** argv) {
    return vq::bench::run(std::vector<std::string>(argv + 1, argv + argc));
}
