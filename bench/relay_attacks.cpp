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
// Each prints one table cell on standard output.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "lan/fakehost.h"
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

// Keeps n connections open, each dialled by dial(); whichever the relay
// closes is dialled again, until stop.
class flood {
public:
    flood(size_t n, std::function<net::ConnPtr(size_t)> dial) : dial(std::move(dial)) {
        conns.resize(n);
        for (size_t i = 0; i < n; i++) conns[i] = this->dial(i);
        keeper = std::thread([this] { keep(); });
    }
    ~flood() {
        stop = true;
        keeper.join();
        for (auto& c : conns) {
            if (c) c->close();
        }
    }
    size_t redialled() const { return again.load(); }

private:
    void keep() {
        uint8_t b[512];
        while (!stop) {
            for (size_t i = 0; i < conns.size() && !stop; i++) {
                if (!conns[i]) {
                    conns[i] = dial(i);
                    continue;
                }
                conns[i]->setReadDeadline(net::deadlineIn(1ms));
                auto n = conns[i]->read(b);
                if (!n && !n.error().isTimeout()) {
                    conns[i]->close();
                    conns[i] = dial(i);
                    again++;
                }
            }
        }
    }
    std::function<net::ConnPtr(size_t)> dial;
    std::vector<net::ConnPtr> conns;
    std::atomic<bool> stop{false};
    std::atomic<size_t> again{0};
    std::thread keeper;
};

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

std::string unheaded() {
    std::vector<std::unique_ptr<flood>> floods;
    for (int a = 0; a < 64; a++) {
        floods.push_back(std::make_unique<flood>(30, [a](size_t) -> net::ConnPtr {
            auto c = net::dialTcp(from(10 + a), 5s);
            return c ? net::ConnPtr(*c) : nullptr;
        }));
    }
    std::this_thread::sleep_for(1s);
    tally newcomer;
    for (int i = 0; i < 5; i++) {
        Answer a = ask(200, "watch", "", "", 2s);
        newcomer.add(isList(a.line), a.ms);
        std::this_thread::sleep_for(2s);
    }
    size_t again = 0;
    for (auto& f : floods) again += f->redialled();
    return newcomer.text("first list") + fmt::format("; the attacker redialled {} times", again);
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
    flood attacker(64, [&](size_t) { return dialData(3); });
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

int run(const std::vector<std::string>& args) {
    FlagSet fs("relay_attacks");
    const std::string* relayPort = fs.String("port", "7112", "the relay's port on 127.0.0.<n>");
    const std::string* attack = fs.String("attack", "unheaded", "the attack");
    const int64_t* waitMs = fs.Int("wait-ms", 3000, "typo: the wait before the right password");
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
