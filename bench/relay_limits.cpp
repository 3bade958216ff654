// The relay's limits against the attacks they answer: each attack runs
// against a relay with the limits lifted (as the relay was before them) and
// against one with its default limits, side by side in one run.
#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "lan/fakehost.h"
#include "relay/relay.h"
#include "relayhost.h"
#include "relayproto/conn.h"
#include "relayproto/mux/session.h"
#include "relayproto/protocol.h"

namespace vq::bench {
namespace {

using namespace std::chrono_literals;
namespace net = vq::platform;
namespace rp = vq::relayproto;

// A variable that is set but holds no number counts as 0, since atoll returns 0 there; def applies
// only when the variable is unset.
size_t envSize(const char* name, size_t def) {
    const char* v = std::getenv(name);
    return v != nullptr ? static_cast<size_t>(std::atoll(v)) : def;
}

// Resident memory of this process, in bytes.
size_t residentBytes() {
    // The relays and the clients of this benchmark run in one process, so the figure covers both
    // sides. The second number in statm is the resident size in pages, taken here as 4096 bytes
    // each; if the file can't be read, the result is 0.
    std::ifstream f("/proc/self/statm");
    size_t pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * 4096;
}

// Works on its own copy of s: log and mux are replaced, while each limit the caller set stays as
// it was.
relay::relaySettings quiet(relay::relaySettings s) {
    s.log = [](const std::string&) {};
    s.mux = quietMux();
    return s;
}

// The relay without the limits this benchmark looks at.
relay::relaySettings unbounded() {
    relay::relaySettings s;
    // Half of the largest size_t, so adding an ordinary length or count to this limit does not
    // wrap round.
    const size_t none = std::numeric_limits<size_t>::max() / 2;
    s.maxPassword = none;
    // Not lifted entirely: a record still has to fit into one protocol line, so the cap sits one
    // below maxLineSize.
    s.maxRecord = rp::maxLineSize - 1;
    s.maxListLine = none;
    s.publishInterval = 0ms;
    s.maxJoins = none;
    return quiet(s);
}

struct Relay {
    // Port 0 lets the system pick a free port, which addr() then reports. The serving thread
    // starts in the body, once ln and r both exist, because its lambda uses them.
    explicit Relay(relay::relaySettings s)
        : ln(*net::listenTcp("127.0.0.1:0")), r(relay::relay::create(s)) {
        thread = std::thread([this] { (void)r->serve(ln); });
    }
    // The order matters: closing the listener ends serve, without which the join would wait on.
    // Only then are the remaining connections closed and given up to 5 s (500 steps of 10 ms) to
    // go.
    ~Relay() {
        ln->close();
        thread.join();
        r->closeConnectionsForTest();
        for (int i = 0; i < 500 && r->connectionsForTest() > 0; i++)
            std::this_thread::sleep_for(10ms);
    }
    std::string addr() const { return ln->addr().str(); }
    net::ListenerPtr ln;
    std::shared_ptr<relay::relay> r;
    std::thread thread;
};

// The relay's first answer to a header: a line, or the read error.
std::string answer(const Relay& r, const std::string& role, const std::string& channel,
                   const std::string& pass) {
    auto c = rp::dialRelay(r.addr(), 5s, role, channel, pass, "");
    if (!c) return c.error().msg;
    (*c)->setReadDeadline(net::deadlineIn(5s));
    rp::LineReader lines(*c);
    // The line keeps its trailing newline, which fullTable relies on when it compares the answer.
    auto line = lines.readLine();
    (*c)->close();
    return line ? *line : line.error().msg;
}

// Channels made by headers of an unknown role, which the relay closes.
void makeChannels(const Relay& r, size_t n, size_t nameLen, const std::string& pass) {
    for (size_t i = 0; i < n; i++) {
        // Pads the number with zeros to nameLen, so 7 with a length of 8 becomes "00000007". Each
        // i gives a different name and so a channel of its own.
        std::string name = fmt::format("{:0{}}", i, std::max<size_t>(nameLen, 1));
        auto c = rp::dialRelay(r.addr(), 5s, "x", name, pass, "");
        if (!c) continue;
        (*c)->setReadDeadline(net::deadlineIn(5s));
        // Waits for the relay to close the connection, at most 5 s, so the headers go in one after
        // another.
        uint8_t b[1];
        (void)(*c)->read(b);
        (*c)->close();
    }
    // Waits up to 5 s for the relay's connections to end, so that a memory reading taken
    // afterwards shows what outlives them.
    for (int i = 0; i < 500 && r.r->connectionsForTest() > 0; i++)
        std::this_thread::sleep_for(10ms);
}

struct Host : relayHost {
    Host(const Relay& r, const std::string& channel) : relayHost(r.addr(), channel) {}
};

lan::gameInfo record(size_t rawBytes) {
    lan::gameInfo g;
    g.Raw = lan::fakeGameInfo("Bench", 6112);
    // Pads up to rawBytes but never cuts: record(0) keeps the fake game info at its own size.
    g.Raw.resize(std::max(rawBytes, g.Raw.size()), 0x41);
    g.Port = 6112;
    g.Name = "Bench";
    g.TS = 1;
    return g;
}

// Passwords of 255 KiB (the header line's limit is 256 KiB): memory the
// relay keeps for n channels.
std::string longPasswords(relay::relaySettings s, size_t n) {
    Relay r(s);
    const std::string refusal = answer(r, "watch", "probe", std::string(255 << 10, 'p'));
    // Taken after the probe, so that whatever the relay keeps for the probe is not counted among
    // the n channels. With 400 channels, one kept copy of each password would come to 400 * 255
    // KiB, about 100 MiB.
    const size_t before = residentBytes();
    makeChannels(r, n, 8, std::string(255 << 10, 'p'));
    const double mib =
        static_cast<double>(residentBytes() - std::min(before, residentBytes())) / (1 << 20);
    if (refusal.find("error") != std::string::npos)
        return fmt::format("refused: {}", refusal.substr(0, refusal.size() - 1));
    return fmt::format("{:.0f} MiB kept for {} channels", mib, n);
}

// The largest channels the limits allow, filling a table of n.
std::string largestTable(size_t n) {
    Relay r(quiet({}));
    const size_t before = residentBytes();
    makeChannels(r, n, relay::relayMaxChannelName, std::string(relay::relayMaxPassword, 'p'));
    // Measured over n channels, then scaled to relayMaxChannels below, so the full table's size is
    // an extrapolation unless n equals that limit.
    const double per = static_cast<double>(residentBytes() - std::min(before, residentBytes())) / n;
    return fmt::format("{:.0f} bytes per channel, {:.0f} MiB for a full table of {}", per,
                       per * relay::relayMaxChannels / (1 << 20), relay::relayMaxChannels);
}

// A table full of unused password channels: is a new channel served?
std::string fullTable(size_t n) {
    relay::relaySettings s = quiet({});
    // The limit equals the number of channels made next, so "fresh", a name not among them, needs
    // a place in a table already filled.
    s.maxChannels = n;
    Relay r(s);
    makeChannels(r, n, 8, "geheim");
    const std::string got = answer(r, "watch", "fresh", "");
    return got == "{\"games\":[]}\n" ? "new channel served" : "new channel refused: " + got;
}

// Two hosts whose records make the list longer than a reader takes.
std::string largeRecords(relay::relaySettings s) {
    Relay r(s);
    auto w = rp::dialRelay(r.addr(), 5s, "watch", "big", "", "");
    if (!w) return w.error().msg;
    rp::LineReader lines(*w);
    (*w)->setReadDeadline(net::deadlineIn(5s));
    (void)lines.readLine();
    // The watcher has read its first line by now, so the lists judged below come after the hosts
    // join. All hosts stay connected until the function returns.
    Host a(r, "big"), b(r, "big");
    (void)rp::writeJSONLine(*a.control, record(100 << 10));
    (void)rp::writeJSONLine(*b.control, record(100 << 10));
    // A third, small record follows the two large ones, to show whether a modest change still
    // reaches the watcher.
    Host c(r, "big");
    (void)rp::writeJSONLine(*c.control, record(0));
    std::string outcome = "no list";
    (*w)->setReadDeadline(net::deadlineIn(2s));
    for (;;) {
        auto line = lines.readLine();
        if (!line) {
            // The 2 s deadline covers the whole loop, not each line. Running into it is the normal
            // end and keeps the outcome of the last list parsed; another read error replaces that
            // outcome.
            if (!line.error().isTimeout())
                outcome = "watcher: " + line.error().msg + ", channel blacked out";
            break;
        }
        auto m = rp::parseListMsg(*line);
        if (m)
            outcome = fmt::format("watcher served, list of {} game(s) in {} bytes", m->Games.size(),
                                  line->size());
    }
    (*w)->close();
    return outcome;
}

// One host writing small lines as fast as it can for a second: lists a
// prompt watcher receives.
std::string lineFlood(relay::relaySettings s) {
    Relay r(s);
    auto w = rp::dialRelay(r.addr(), 5s, "watch", "flood", "", "");
    if (!w) return w.error().msg;
    Host h(r, "flood");
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::string line = rp::toJSON(record(0)) + "\n";
        std::string many;
        // Batches 64 lines into one write, so the flood is not held back by a call per line.
        for (int i = 0; i < 64; i++) many += line;
        while (!stop && h.control->write(many)) {
        }
    });
    rp::LineReader lines(*w);
    size_t lists = 0;
    const auto end = net::Clock::now() + 1s;
    (*w)->setReadDeadline(end);
    while (lines.readLine()) lists++;
    stop = true;
    // The writer may be inside a write and not looking at stop, so the session is closed before
    // the join. The join must come before return, as the thread uses locals by reference.
    h.sess->close();
    writer.join();
    (*w)->close();
    return fmt::format("{} lists in 1 s", lists);
}

// n data connections to one game at once: streams the host is handed.
std::string joinFlood(relay::relaySettings s, size_t n) {
    Relay r(s);
    Host h(r, "joins");
    (void)rp::writeJSONLine(*h.control, record(0));
    // Gives the relay time to take in the record, since the joins below ask for game "g1".
    std::this_thread::sleep_for(100ms);
    std::atomic<size_t> streams{0};
    std::vector<net::ConnPtr> held;
    std::thread acceptor([&] {
        while (auto st = h.sess->accept()) {
            streams++;
            // Keeps the accepted streams open while they are counted. Only the acceptor thread
            // touches held; the main thread reads just the atomic counter.
            held.push_back(*st);
        }
    });
    std::vector<net::ConnPtr> players;
    for (size_t i = 0; i < n; i++) {
        auto c = rp::dialRelay(r.addr(), 5s, "data", "joins", "", "g1");
        if (c) players.push_back(*c);
    }
    size_t last = 0;
    for (int i = 0; i < 100; i++) {
        std::this_thread::sleep_for(20ms);
        // Stops once a 20 ms step brings no new stream, but not before the twelfth step (i = 11,
        // about 240 ms), so a slow start isn't taken for the end. The loop gives up after 100
        // steps, about 2 s.
        if (streams == last && i > 10) break;
        last = streams;
    }
    for (auto& p : players) p->close();
    // Makes accept fail, which ends the acceptor's loop and lets the join return.
    h.sess->close();
    acceptor.join();
    return fmt::format("{} streams opened at the host for {} joins", streams.load(), n);
}

int run() {
    const size_t channels = envSize("CHANNELS", 400);
    const size_t table = envSize("TABLE", 20000);
    const size_t joins = envSize("JOINS", 200);
    struct Row {
        std::string attack, before, now;
    };
    std::vector<Row> rows;
    // Braced initialisers are evaluated left to right, so the relay with lifted limits has been
    // torn down before the one with default limits starts.
    rows.push_back({fmt::format("{} channels with 255 KiB passwords", channels),
                    longPasswords(unbounded(), channels), longPasswords(quiet({}), channels)});
    rows.push_back({fmt::format("largest channels allowed ({} measured)", table), "unbounded",
                    largestTable(table)});
    // The middle column is fixed text here, as in the row above; only the default limits are
    // measured. The 1000 is not adjustable from the environment.
    rows.push_back(
        {"table full of unused password channels (1000)", "(kept for good)", fullTable(1000)});
    rows.push_back(
        {"two hosts with 133 KiB records", largeRecords(unbounded()), largeRecords(quiet({}))});
    rows.push_back(
        {"one host's lines as fast as it can", lineFlood(unbounded()), lineFlood(quiet({}))});
    rows.push_back({fmt::format("{} joins to one game at once", joins),
                    joinFlood(unbounded(), joins), joinFlood(quiet({}), joins)});
    // Printed as a Markdown table once every attack has run, so nothing appears until the end.
    fmt::print("| attack | limits lifted | default limits |\n|---|---|---|\n");
    for (const Row& r : rows) fmt::print("| {} | {} | {} |\n", r.attack, r.before, r.now);
    return 0;
}

}  // namespace
}  // namespace vq::bench

int main() {
    return vq::bench::run();
}
