/*
 * Rehearses the relay failure as a fixed sequence: start the processes, measure the daemons, run
 * an echo round, kill and restart the relay, run another round, measure again. Progress is learned
 * from the text the processes write and from UDP announcements caught on a loopback socket, so
 * waits alternate between testing a condition and pump(), which reads that text. drillRun owns the
 * processes and writes into the Report that run() holds. A step that cannot go on records a
 * failure and ends the sequence early; the destructor still kills the processes and gathers their
 * logs.
 */
#include "testing/faultdrill.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "lan/w3gs.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "relayproto/conn.h"
#include "relayproto/protocol.h"
#include "testing/drillplayers.h"

namespace vq::testing::drill {

namespace net = vq::platform;
namespace rp = vq::relayproto;
using namespace std::chrono_literals;

namespace {

const std::string channelName = "drill";
const std::string channelPass = "drill pass";
const std::string gameName = "Velloquin Test";  // the fake game's default
// Stops right after "(Port ", so that what lastLineAfter returns begins with the digits of the
// port.
const std::string offeredText = "wird lokal angeboten (Port ";

double secondsSince(net::Clock::time_point t) {
    return std::chrono::duration<double>(net::Clock::now() - t).count();
}

// Moves on by one character after each hit, so overlapping hits count too: "aa" occurs twice in
// "aaa". Callers compare a count with an earlier one to tell a new message from those already in
// the log.
size_t countOf(const std::string& text, std::string_view needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

// The text after the last occurrence of marker up to the end of its line,
// once the line is complete.
std::optional<std::string> lastLineAfter(const std::string& text, std::string_view marker) {
    const size_t at = text.rfind(marker);
    if (at == std::string::npos) return std::nullopt;
    const size_t from = at + marker.size();
    const size_t nl = text.find('\n', from);
    // Output arrives in pieces, so a line without its newline may be cut short: "6112" could still
    // read "61". An unfinished last occurrence gives nullopt even if an earlier one was complete.
    if (nl == std::string::npos) return std::nullopt;
    return text.substr(from, nl - from);
}

// "socket:[123]" and "pipe:[4]" count by kind; other targets as they are.
std::string kindOf(const std::string& target) {
    for (const char* kind : {"socket:", "pipe:"}) {
        // rfind with position 0 is a prefix test. The cut drops the colon: "socket:" has 7
        // characters, and the first 6 give "socket".
        if (target.rfind(kind, 0) == 0) return std::string(kind).substr(0, std::strlen(kind) - 1);
    }
    return target;
}

// What a process holds beyond what it held before, by kind.
std::string growth(const net::Holdings& before, const net::Holdings& now) {
    std::map<std::string, int> kinds;
    // Counts up for now and down for before, so what remains is the difference: 5 sockets now
    // against 3 before leave +2, and a kind that is unchanged ends at 0 and is not printed.
    for (const auto& f : now.files) kinds[kindOf(f)]++;
    for (const auto& f : before.files) kinds[kindOf(f)]--;
    std::string out = fmt::format("threads {} (before {}), descriptors {} (before {})", now.threads,
                                  before.threads, now.files.size(), before.files.size());
    for (const auto& [kind, n] : kinds) {
        if (n != 0) out += fmt::format("; {:+d} {}", n, kind);
    }
    return out;
}

// One run of the drill. It keeps references to the Settings and the Report, and its destructor
// still writes to the Report, so both must outlive it.
class drillRun {
public:
    drillRun(const Settings& s_, Report& r_)
        : s(s_), r(r_), end(net::Clock::now() + s_.limit), players{s_.patience, end, s_.inFlight} {}
    ~drillRun();
    void go();

private:
    void note(const std::string& line) {
        if (s.note) s.note(line);
    }
    // Only records the failure; whether the drill stops is up to the caller, which returns early
    // where the next step would have nothing to work on.
    void fail(const std::string& what) {
        r.failures.push_back(what);
        note("failed: " + what);
    }
    std::vector<net::Process*> processes() const;
    // Reads every process's output a little, waiting up to about 20 ms.
    void pump();
    // The end of a wait that starts now: the patience, but never past the
    // drill's end.
    net::Clock::time_point until() const { return std::min(net::Clock::now() + s.patience, end); }
    bool waitUntil(const std::function<bool()>& cond);
    std::unique_ptr<net::Process> start(const std::vector<std::string>& args);
    bool startRelay(const std::string& listen);
    bool startGame();
    bool startDaemons();
    std::optional<uint16_t> awaitAnnouncement(std::optional<uint16_t> port);
    void drainAnnouncements();
    bool takeBaseline(std::chrono::milliseconds window);
    bool settled(const net::Process& p, const net::Holdings& before, net::Holdings* now);
    bool cutAndRestart(uint16_t port);
    std::optional<uint16_t> reconnected(net::Clock::time_point restarted);

    const Settings& s;
    Report& r;
    // Must stay declared before players: members are initialized in this order, and players copies
    // end.
    const net::Clock::time_point end;
    const playerLimits players;
    // Null until started, and relay is null again between the kill and the restart; processes()
    // leaves out the null ones.
    std::unique_ptr<net::Process> relay, game, host, watcher;
    std::string relayAddr, gameUdp, oldRelayLog;
    net::UdpSocketPtr receiver;
};

// Ends the processes before it copies their logs, so that the logs hold their last words. A
// sanitizer finding adds a failure here, after go() has returned, which is why the Report is not
// final until this has run.
drillRun::~drillRun() {
    for (net::Process* p : processes()) {
        p->kill();
        p->wait(s.patience);  // and read what it wrote last
    }
    const auto section = [&](const char* name, const std::string& text) {
        r.logs += fmt::format("== {}\n{}", name, text);
        // Under a sanitizer build the processes report races and memory
        // errors on their standard error, and may go on running.
        if (text.find("Sanitizer") != std::string::npos) {
            r.failures.push_back(fmt::format("the {} reported a sanitizer finding", name));
        }
    };
    // A restart replaces the relay's process object, so the killed relay's output comes from the
    // copy cutAndRestart made. It is empty if the drill ended before that.
    if (!oldRelayLog.empty()) section("relay before the kill", oldRelayLog);
    if (relay) section("relay", relay->err());
    if (game) section("fake game", game->err());
    if (host) section("hosting daemon", host->err());
    if (watcher) section("watching daemon", watcher->err());
    if (receiver) receiver->close();
}

std::vector<net::Process*> drillRun::processes() const {
    std::vector<net::Process*> out;
    for (const auto* p : {&relay, &game, &host, &watcher}) {
        if (*p) out.push_back(p->get());
    }
    return out;
}

void drillRun::pump() {
    const auto ps = processes();
    if (ps.empty()) {
        std::this_thread::sleep_for(20ms);
        return;
    }
    // Splits the 20 ms among the processes: with four each gets 5 ms, with three 6 ms. An empty
    // list was handled above, which also keeps this division from dividing by zero.
    for (net::Process* p : ps) p->readFor(std::chrono::milliseconds(20 / ps.size()));
}

// Tests cond before the clock, so a condition that already holds succeeds even past the limit, and
// it is tested once more after the last pump. cond usually searches output that only grows when
// pump reads it.
bool drillRun::waitUntil(const std::function<bool()>& cond) {
    const auto limit = until();
    while (!cond()) {
        if (net::Clock::now() >= limit) return false;
        pump();
    }
    return true;
}

std::unique_ptr<net::Process> drillRun::start(const std::vector<std::string>& args) {
    auto p = net::Process::start(args);
    if (!p) {
        fail(p.error().msg);
        return nullptr;
    }
    return std::move(*p);
}

// Starts a relay on listen and learns its address from its first line. A
// port that is still held a moment after the old relay's end is tried again
// until the patience runs out.
bool drillRun::startRelay(const std::string& listen) {
    const auto limit = until();
    const std::string marker = "relay listening on ";
    for (;;) {
        // On a retry this replaces the process object of the failed attempt, so the searches below
        // see only the new relay's output.
        relay = start({s.bin, "relay", "-listen", listen});
        if (!relay) return false;
        std::optional<std::string> addr;
        waitUntil([&] {
            addr = lastLineAfter(relay->err(), marker);
            // Either outcome ends the wait: the address line, or a listen error, which would
            // otherwise cost the full patience before the retry below.
            return addr || relay->err().find("listen: ") != std::string::npos;
        });
        if (addr) {
            // Holds the port really bound, also when listen asked for port 0. The restart passes
            // this address back in, so that the daemons find the new relay where the old one was.
            relayAddr = *addr;
            return true;
        }
        const bool busy = relay->err().find("address already in use") != std::string::npos;
        if (!busy || net::Clock::now() >= limit) {
            fail("the relay did not start on " + listen + ": " + relay->err());
            return false;
        }
        // Lets the failed process end and pauses before the next try, so that the loop does not
        // start processes in quick succession while the port is held.
        relay->wait(s.patience);
        std::this_thread::sleep_for(100ms);
    }
}

// Starts the fake game on a free loopback UDP port; a port taken between
// choosing and binding it is tried again with another.
bool drillRun::startGame() {
    for (int attempt = 0; attempt < 5; attempt++) {
        // Port 0 lets the system pick a free port. The probe is closed before the game starts,
        // since the game has to bind that same address itself.
        auto probe = net::listenUdp("127.0.0.1:0");
        if (!probe) {
            fail(probe.error().msg);
            return false;
        }
        gameUdp = (*probe)->localAddr().str();
        (*probe)->close();
        game = start({s.bin, "fakegame", "-listen", gameUdp});
        if (!game) return false;
        if (waitUntil([&] { return lastLineAfter(game->err(), "tcp port ").has_value(); })) {
            return true;
        }
        // Only a port that was taken is worth another attempt; other trouble would come back with
        // a new port as well.
        if (game->err().find("address already in use") == std::string::npos) break;
    }
    fail("the fake game did not start: " + (game ? game->err() : ""));
    return false;
}

// Needs relayAddr and gameUdp, so it runs after startRelay and startGame. True means only that
// both processes were started; that they work together shows when awaitAnnouncement sees the game.
bool drillRun::startDaemons() {
    auto rx = net::listenUdp("127.0.0.1:0");
    if (!rx) {
        fail(rx.error().msg);
        return false;
    }
    // Bound before the watcher starts, because its address goes into the watcher's arguments as
    // the target for announcements.
    receiver = *rx;
    host = start({s.bin, "daemon", "-relay", relayAddr, "-channel", channelName, "-pass",
                  channelPass, "-game", gameUdp, "-to", ""});
    watcher = start({s.bin, "daemon", "-relay", relayAddr, "-channel", channelName, "-pass",
                     channelPass, "-offer=false", "-game", "", "-to", receiver->localAddr().str()});
    return host && watcher;
}

// Waits for the watching daemon to announce the game (on the given proxy
// port, or any); returns the port.
std::optional<uint16_t> drillRun::awaitAnnouncement(std::optional<uint16_t> port) {
    const auto limit = until();
    uint8_t buf[2048];
    while (net::Clock::now() < limit) {
        // Short reads of 20 ms alternate with pump(), so the processes' output is still read while
        // no packet comes. A recv that fails counts as no packet yet.
        receiver->setReadDeadline(net::deadlineIn(20ms));
        auto n = receiver->recv(buf);
        if (!n) {
            pump();
            continue;
        }
        const std::span<const uint8_t> pkt(buf, *n);
        // Skips packets that are no game info or that carry another game's name. With a port
        // given, an announcement for a different port is passed over as well, and the wait goes
        // on.
        if (!lan::isGameInfo(pkt) || lan::gameName(pkt) != gameName) continue;
        const uint16_t got = lan::gameInfoPorts(pkt).le;
        if (!port || got == *port) return got;
    }
    return std::nullopt;
}

// Throws away the packets queued before the restart. One left over from the old relay could
// otherwise pass for the new announcement if the proxy port came out the same.
void drillRun::drainAnnouncements() {
    uint8_t buf[2048];
    for (;;) {
        receiver->setReadDeadline(net::deadlineIn(0ms));
        if (!receiver->recv(buf)) return;
    }
}

// The fewest threads and descriptors of each daemon seen over the window:
// the engines open short-lived sockets (the probe of the own game) now and
// then.
bool drillRun::takeBaseline(std::chrono::milliseconds window) {
    const auto windowEnd = net::Clock::now() + window;
    bool first = true;
    // Samples at least once, even if the window is already over, so both baselines are filled
    // whenever this returns true.
    do {
        for (auto [p, best] :
             {std::pair{host.get(), &r.host.before}, std::pair{watcher.get(), &r.watcher.before}}) {
            auto h = net::holdingsOf(p->pid());
            if (!h) {
                fail(h.error().msg);
                return false;
            }
            if (first) {
                *best = *h;
            } else {
                // Threads and descriptors take their minimum separately, so the two may stem from
                // different samples. With 12, 11 and 13 descriptors seen, the list of 11 stays. A
                // baseline taken at a peak would let as many leaked descriptors go unnoticed in
                // settled().
                best->threads = std::min(best->threads, h->threads);
                if (h->files.size() < best->files.size()) best->files = h->files;
            }
        }
        first = false;
        pump();
    } while (net::Clock::now() < windowEnd);
    return true;
}

bool drillRun::settled(const net::Process& p, const net::Holdings& before, net::Holdings* now) {
    auto h = net::holdingsOf(p.pid());
    if (!h) return false;
    *now = *h;
    // Compares totals, not kinds; fewer than before is fine too. *now is filled in even when the
    // answer is no, so that the report and growth() can show the last sample.
    return h->threads <= before.threads && h->files.size() <= before.files.size();
}

// Kills the relay in the middle of traffic and starts it again; true when
// every cut join ended and the engines noticed the loss.
bool drillRun::cutAndRestart(uint16_t port) {
    // Counted before the kill, so that the waits at the end react only to messages that are new
    // since then.
    const size_t hostFailed = countOf(host->err(), "Anbieten fehlgeschlagen");
    const size_t gone = countOf(watcher->err(), "ist weg");
    {
        note(fmt::format("{} players send until the relay is killed", s.players));
        // The offset gives this round a seed of its own, while r.seed alone is enough to repeat
        // the drill's bytes. The block around cut ends its joins and threads before the daemons'
        // messages are awaited.
        cutRound cut(port, s.players, r.seed + 1000003, players);
        // Asks for 64 KiB back per player, or less when the rounds themselves are smaller, so a
        // drill with 1000 bytes per player waits for just 1000.
        const uint64_t flowing = std::min<uint64_t>(64 * 1024, s.bytesPerPlayer);
        const auto pumpFn = [this] { pump(); };
        if (!cut.waitFlowing(flowing, pumpFn)) {
            for (auto& f : cut.failures()) fail(f);
            fail(fmt::format("not every player had {} bytes back within {} ms", flowing,
                             s.patience.count()));
            return false;
        }
        // Must come before the kill: a join that ends before this mark counts as a failure, and
        // the kill ends them at once.
        cut.cutNow();
        relay->kill();
        relay->wait(s.patience);
        note(fmt::format("relay killed after {} bytes echoed", cut.echoed()));
        r.interrupted = s.players;
        const bool ended = cut.waitEnded(pumpFn, &r.killToJoinsEnded);
        r.interruptedEchoed = cut.echoed();
        // Collected before ended is looked at, so that wrong bytes are reported even when some
        // joins are still running.
        for (auto& f : cut.failures()) fail(f);
        if (!ended) {
            fail(fmt::format("joins cut by the kill still ran after {} ms", s.patience.count()));
            return false;
        }
    }
    // Each daemon reports the loss in its own words. A message that does not come is recorded as a
    // failure, and the drill still goes on to the restart.
    if (!waitUntil([&] { return countOf(host->err(), "Anbieten fehlgeschlagen") > hostFailed; })) {
        fail("the hosting daemon did not notice the relay's end");
    }
    if (!waitUntil([&] { return countOf(watcher->err(), "ist weg") > gone; })) {
        fail("the watching daemon did not drop the relay's game");
    }
    // Resetting the process object drops its output, so the text is saved first for the
    // destructor.
    oldRelayLog = relay->err();
    relay.reset();
    return true;
}

// After the restart: the relay lists the game again and the watching daemon
// announces it again; returns the new proxy port.
std::optional<uint16_t> drillRun::reconnected(net::Clock::time_point restarted) {
    // A watcher of the test's own follows the relay's list on a thread,
    // while this thread keeps the processes' output flowing.
    auto dialed = rp::dialRelay(relayAddr, s.patience, "watch", channelName, channelPass, "");
    if (!dialed) {
        fail("watching the restarted relay: " + dialed.error().msg);
        return std::nullopt;
    }
    const net::ConnPtr conn = *dialed;
    // Bounds the lister's reads by the same kind of limit as the waits on this thread, so a silent
    // relay cannot hold it forever.
    conn->setReadDeadline(until());
    std::atomic<bool> listed{false}, over{false};
    double listedAfter = 0;
    std::string listErr;
    // The thread uses this function's locals by reference, so it must be joined before the
    // function returns. listedAfter and listErr are plain variables, read here only after the
    // join.
    auto lister = net::Thread::start([&] {
        rp::LineReader reader(conn);
        for (;;) {
            auto line = reader.readLine();
            if (!line) {
                listErr = line.error().msg;
                break;
            }
            auto msg = rp::parseWatchLine(*line);
            if (!msg) continue;
            for (const auto& g : msg->List.Games) {
                if (g.Info.Name == gameName) listedAfter = secondsSince(restarted);
            }
            if (listedAfter > 0) {
                listed = true;
                break;
            }
        }
        // Set on both ways out of the loop, whether the game was listed or the read failed, so the
        // wait below need not run to its limit after an error.
        over = true;
    });
    if (!lister) {
        conn->close();
        fail(lister.error().msg);
        return std::nullopt;
    }
    const size_t offered = countOf(watcher->err(), offeredText);
    std::optional<uint16_t> port;
    std::optional<std::string> line;
    if (waitUntil([&] {
            // A higher count shows that there is a new offer; the line may still be incomplete, in
            // which case lastLineAfter gives nothing and the wait continues.
            if (countOf(watcher->err(), offeredText) <= offered) return false;
            line = lastLineAfter(watcher->err(), offeredText);
            return line.has_value();
        })) {
        uint16_t want = 0;
        // from_chars stops at the first character that is no digit, so the rest of the line does
        // no harm. If there is no number, port stays empty and the failure below names port 0.
        if (std::from_chars(line->data(), line->data() + line->size(), want).ec == std::errc()) {
            port = awaitAnnouncement(want);
        }
        if (port) {
            r.restartToAnnounced = secondsSince(restarted);
        } else {
            fail("the watching daemon made its advert again but announced no game on port " +
                 std::to_string(want));
        }
    } else {
        fail("the watching daemon did not offer the game again after the restart");
    }
    waitUntil([&] { return over.load(); });
    conn->close();
    lister->join();
    if (listed) {
        r.restartToListed = listedAfter;
    } else {
        fail("the relay did not list the game again after the restart: " + listErr);
    }
    // Both proofs are needed, the relay's list and the daemon's announcement. Where one is
    // lacking, its failure has been recorded above.
    return listed ? port : std::nullopt;
}

void drillRun::go() {
    r.seed = std::random_device()();
    note("starting relay, fake game and two daemons");
    // Stops at the first start that fails. The order matters, since the daemons' arguments hold
    // the addresses the first two calls found out.
    if (!startRelay("127.0.0.1:0") || !startGame() || !startDaemons()) return;
    const auto port = awaitAnnouncement(std::nullopt);
    if (!port) {
        fail("the watching daemon never announced the game");
        return;
    }
    note(fmt::format("game announced on proxy port {}; taking the daemons' holdings", *port));
    // Long enough to see the hosting daemon between two probes of its game.
    const auto window = std::chrono::milliseconds(3000);
    // Taken before any player joins, as the idle state that the daemons must come back to at the
    // end.
    if (!takeBaseline(window)) return;

    const auto pumpFn = [this] { pump(); };
    note(fmt::format("{} players echo {} bytes each", s.players, s.bytesPerPlayer));
    RoundResult first = echoRound(*port, s.players, s.bytesPerPlayer, r.seed, players, pumpFn);
    r.first = {s.players, s.bytesPerPlayer, first.seconds};
    for (auto& f : first.failures) fail("before the kill: " + f);

    if (!cutAndRestart(*port)) return;
    drainAnnouncements();
    note("restarting the relay on " + relayAddr);
    if (!startRelay(relayAddr)) return;
    // The clock starts once the relay has reported its address, so the relay's own start-up is not
    // part of the reconnect figures.
    const auto restarted = net::Clock::now();
    const auto newPort = reconnected(restarted);
    if (!newPort) return;
    note(fmt::format("game listed again after {:.2f} s, announced on port {} after {:.2f} s",
                     r.restartToListed, *newPort, r.restartToAnnounced));

    note(fmt::format("{} new players echo {} bytes each", s.players, s.bytesPerPlayer));
    RoundResult again =
        echoRound(*newPort, s.players, s.bytesPerPlayer, r.seed + 2000006, players, pumpFn);
    r.afterRestart = {s.players, s.bytesPerPlayer, again.seconds};
    for (auto& f : again.failures) fail("after the restart: " + f);

    note("waiting for the daemons to hold what they held before");
    const auto settleFrom = net::Clock::now();
    const bool back = waitUntil([&] {
        // Both are called before the results are combined; a direct && would skip the watcher
        // while the host is still busy and leave its sample old.
        const bool h = settled(*host, r.host.before, &r.host.after);
        const bool w = settled(*watcher, r.watcher.before, &r.watcher.after);
        return h && w;
    });
    r.settleSeconds = secondsSince(settleFrom);
    if (!back) {
        // Measures once more, so that growth() describes a fresh sample and only the daemon that
        // still holds too much is named.
        if (!settled(*host, r.host.before, &r.host.after)) {
            fail("hosting daemon left things behind: " + growth(r.host.before, r.host.after));
        }
        if (!settled(*watcher, r.watcher.before, &r.watcher.after)) {
            fail("watching daemon left things behind: " +
                 growth(r.watcher.before, r.watcher.after));
        }
    }
}

}  // namespace

Report run(const Settings& s) {
    Report r;
    {
        // The inner block makes the destructor run before r is returned; it adds the logs and any
        // sanitizer findings.
        drillRun d(s, r);
        d.go();
    }
    return r;
}

}  // namespace vq::testing::drill
