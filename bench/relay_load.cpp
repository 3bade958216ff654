// relay_load: a load generator for a running relay. It registers hosts that
// announce on a fixed schedule over the real multiplexer, follows every
// channel with watchers that read each list as it comes, and can join one
// player to one host to measure data throughput and round trips. It prints
// table rows, "load | ..." and "pair | ..." (bench/relay_capacity.sh starts
// the relay and prints the tables).
//
// Each host's record carries its number and the count of its lines in `ts`
// (number << 32 | count), so a list tells which publications it reflects.
// Since every publication raises exactly one host's count by one, the sum of
// the counts in a list is the channel's publication number: a watcher whose
// next list skips numbers has missed lists. A publication's latency is the
// time from the host's write until the last watcher of its channel holds a
// list that reflects it.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/procstat.h"
#include "lan/fakehost.h"
#include "platform/files.h"
#include "platform/poller.h"
#include "platform/thread.h"
#include "relayproto/conn.h"
#include "relayproto/mux/session.h"
#include "relayproto/noiseconn.h"
#include "relayproto/protocol.h"
#include "util/log.h"
#include "util/options.h"

namespace vq::bench {
namespace {

using namespace std::chrono_literals;
namespace net = vq::platform;
namespace rp = vq::relayproto;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct options {
    std::string relay, label;
    int64_t pid = 0, clkTck = 100;
    int64_t channels = 0, hosts = 0, watchers = 0, readers = 2;
    milliseconds interval{2000}, warmup{5000}, duration{20000};
    bool pair = true;
    int64_t pairMiB = 64, rtts = 2000;
    bool held = false;            // only hold the watchers for the duration and count them
    bool hostSources = false;     // each host from a source of its own
    bool watcherSources = false;  // each watcher from a source of its own
};

const Clock::time_point epoch = Clock::now();
int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - epoch).count();
}

[[noreturn]] void die(const std::string& what, const Error& e) {
    fatalf("relay_load: {}: {}", what, e.msg);
}

// ---- publications: when each host line was written and who has seen it ----

class ledger {
public:
    ledger(size_t hosts, size_t maxSeq)
        : maxSeq(maxSeq), sent(hosts * maxSeq), last(hosts * maxSeq), seen(hosts * maxSeq) {}
    size_t capacity() const { return maxSeq; }
    void sentAt(size_t host, uint32_t seq, int64_t t) { sent[host * maxSeq + seq].store(t); }
    void seenAt(size_t host, uint32_t seq, int64_t t) {
        if (seq >= maxSeq) return;
        const size_t i = host * maxSeq + seq;
        seen[i].fetch_add(1);
        int64_t prev = last[i].load();
        while (prev < t && !last[i].compare_exchange_weak(prev, t)) {
        }
    }
    // Latencies of the publications written within [from, to) that every
    // one of `watchers` saw; incomplete counts the others.
    std::vector<int64_t> latencies(size_t hosts, int64_t from, int64_t to, int64_t watchers,
                                   int64_t& incomplete) const {
        std::vector<int64_t> out;
        for (size_t h = 0; h < hosts; h++) {
            for (size_t s = 1; s < maxSeq; s++) {
                const size_t i = h * maxSeq + s;
                const int64_t t = sent[i].load();
                if (t < from || t >= to || t == 0) continue;
                if (seen[i].load() >= watchers) {
                    out.push_back(last[i].load() - t);
                } else {
                    incomplete++;
                }
            }
        }
        return out;
    }

private:
    const size_t maxSeq;
    std::vector<std::atomic<int64_t>> sent, last;
    std::vector<std::atomic<int64_t>> seen;
};

// ---- hosts ----

struct benchHost {
    // The host's number over all channels, not within its own; it becomes the upper half of `ts`
    // and picks the ledger's slots.
    size_t index = 0;
    std::shared_ptr<mux::Session> sess;
    net::ConnPtr control;
    lan::gameInfo info;
    // The count last announced; 0 means none yet.
    uint32_t seq = 0;
};

std::string channelName(int64_t c) {
    return fmt::format("bench-{}", c);
}

// The relay's address as a host dials it: with -host-sources each host
// from a source of its own, the relay's port (and key) on
// 127.0.<1 + index / 200>.<10 + index % 200>, which only a network
// namespace whose loopback answers from the address dialled makes a source
// address (relay_capacity.sh); otherwise the relay's address.
std::string hostAddr(const options& o, size_t index) {
    if (!o.hostSources) return o.relay;
    return fmt::format("127.0.{}.{}", 1 + index / 200, 10 + index % 200) +
           o.relay.substr(o.relay.find(':'));
}
// Likewise for watchers with -watcher-sources: 127.<1 + index / 40000>.
// <index / 200 % 200>.<10 + index % 200>.
std::string watcherAddr(const options& o, size_t index) {
    if (!o.watcherSources) return o.relay;
    return fmt::format("127.{}.{}.{}", 1 + index / 40000, index / 200 % 200, 10 + index % 200) +
           o.relay.substr(o.relay.find(':'));
}

benchHost connectHost(const options& o, size_t index, const std::string& channel) {
    benchHost h;
    h.index = index;
    auto conn = rp::dialRelay(hostAddr(o, index), 10s, "host", channel, "", "");
    if (!conn) die("host " + std::to_string(index), conn.error());
    auto s = mux::Session::server(*conn, mux::defaultConfig());
    if (!s) die("host session", s.error());
    h.sess = *s;
    auto c = h.sess->open();
    if (!c) die("control stream", c.error());
    h.control = *c;
    // An engine writes its first line at once, the empty record while it
    // has no game: so does the host here, long before its announcements.
    if (auto st = rp::writeJSONLine(*h.control, lan::gameInfo{}); !st)
        die("first line", st.error());
    const std::string name = fmt::format("bench host {}", index);
    h.info.Raw = lan::fakeGameInfo(name, 6112);
    h.info.Port = 6112;
    h.info.Name = name;
    return h;
}

Status announce(benchHost& h, ledger& l) {
    // Raised before use, so the first publication has count 1. It stays raised when the write
    // fails.
    h.seq++;
    // Host 3 with count 5 gives 3 * 2^32 + 5 = 12,884,901,893; takeList splits it again.
    h.info.TS = static_cast<int64_t>((uint64_t(h.index) << 32) | h.seq);
    // The time is taken before the write, so no watcher can hold the list earlier than its
    // recorded start, and the latency includes the write itself.
    if (h.seq < l.capacity()) l.sentAt(h.index, h.seq, nowNs());
    return rp::writeJSONLine(*h.control, h.info);
}

// ---- watchers ----

struct benchWatcher {
    size_t channel = 0, firstHost = 0, hosts = 0;  // the channel's hosts by index
    net::ConnPtr conn;                             // none when the relay could not be reached
    net::TcpConnPtr tcp;                           // the socket under it, for the poller
    bool encrypted = false;            // conn decrypts: it may hold more than one read takes
    std::string pending;               // bytes of a list line still incomplete
    std::vector<uint32_t> last;        // latest count seen per host of the channel
    std::atomic<uint64_t> version{0};  // the latest publication number held
    bool started = false, done = false;
    std::atomic<bool> refused{false}, dropped{false};  // ended before or after the first list
    uint64_t lists = 0, missed = 0, disorder = 0;      // within the measurement window
    uint64_t listsElse = 0, missedElse = 0;            // before and after it
};

// The measurement window, set by the main thread.
std::atomic<int64_t> windowFrom{INT64_MAX}, windowTo{INT64_MAX};

// Takes one list line: counts it, checks its publication number and marks
// the publications it reflects as seen now.
void takeList(benchWatcher& w, std::string_view line, int64_t now, ledger& l) {
    static constexpr std::string_view key = "\"ts\":";
    std::vector<std::pair<size_t, uint32_t>> entries;
    uint64_t version = 0;
    for (size_t at = line.find(key); at != std::string_view::npos; at = line.find(key, at + 1)) {
        const char* p = line.data() + at + key.size();
        int64_t ts = 0;
        std::from_chars(p, line.data() + line.size(), ts);
        const size_t host = size_t(uint64_t(ts) >> 32);
        const uint32_t seq = uint32_t(ts);
        if (host < w.firstHost || host >= w.firstHost + w.hosts) continue;
        entries.emplace_back(host - w.firstHost, seq);
        version += seq;
    }
    if (!w.started) {
        w.started = true;
        w.version = version;
        for (auto [k, seq] : entries) w.last[k] = seq;
        return;
    }
    const bool inWindow = now >= windowFrom.load() && now < windowTo.load();
    (inWindow ? w.lists : w.listsElse)++;
    const uint64_t had = w.version.load();
    // A list that reflects nothing new repeats the last (a host's empty
    // record is published too); one that reflects less is out of order.
    if (version < had) {
        w.disorder++;
    } else if (version > had) {
        (inWindow ? w.missed : w.missedElse) += version - had - 1;
        w.version = version;
    }
    for (auto [k, seq] : entries) {
        for (uint32_t s = w.last[k] + 1; s <= seq; s++) l.seenAt(w.firstHost + k, s, now);
        w.last[k] = std::max(w.last[k], seq);
    }
}

// Follows its watchers with one poller: reads whatever arrived, with the
// time it was read, and takes each complete line. Ends when told to stop.
void readLoop(std::vector<benchWatcher*> ws, ledger& l, const std::atomic<bool>& draining,
              const std::atomic<bool>& stop, std::atomic<int64_t>& started,
              std::atomic<int64_t>& failures) {
    auto poller = net::Poller::create();
    if (!poller) die("poller", poller.error());
    for (size_t i = 0; i < ws.size(); i++) {
        if (!ws[i]->conn) continue;
        ws[i]->conn->setReadDeadline(net::Deadline(net::Clock::duration(1)));  // reads never wait
        if (auto st = (*poller)->add(*ws[i]->tcp, i); !st) die("poller", st.error());
    }
    std::vector<uint8_t> buf(256 * 1024);
    while (!stop.load()) {
        auto ready = (*poller)->wait(50ms);
        if (!ready) die("poller", ready.error());
        for (uint64_t k : *ready) {
            benchWatcher& w = *ws[k];
            // Decrypted messages may wait behind the first with nothing more
            // on the socket to wake the poller: an encrypted watcher is read
            // until nothing is left.
            for (bool again = true; again && !w.done;) {
                again = w.encrypted;
                auto n = w.conn->read(buf);
                if (!n) {
                    if (n.error().isTimeout()) break;
                    if (!w.started) {
                        w.refused = true;
                        started++;  // it will not start: nobody waits for it
                    } else if (!draining.load()) {
                        w.dropped = true;
                        failures++;
                    }
                    w.done = true;
                    break;
                }
                const int64_t now = nowNs();
                w.pending.append(reinterpret_cast<const char*>(buf.data()), *n);
                size_t from = 0;
                for (size_t nl; (nl = w.pending.find('\n', from)) != std::string::npos;
                     from = nl + 1) {
                    const bool first = !w.started;
                    takeList(w, std::string_view(w.pending).substr(from, nl + 1 - from), now, l);
                    if (first) started++;
                }
                w.pending.erase(0, from);
            }
        }
    }
}

// ---- the joined pair ----

// Host side of the pair: each stream starts with a mode byte. 'E' echoes,
// 'U' takes a length and that many bytes and answers one byte, 'D' takes a
// length and sends that many bytes.
void servePairStream(net::ConnPtr st) {
    uint8_t mode;
    if (!net::readFull(*st, std::span(&mode, 1))) return;
    std::vector<uint8_t> buf(64 * 1024);
    if (mode == 'E') {
        for (;;) {
            auto n = st->read(buf);
            if (!n || !st->write(std::span(buf.data(), *n))) break;
        }
    } else {
        uint64_t len = 0;
        if (!net::readFull(*st, std::span(reinterpret_cast<uint8_t*>(&len), 8))) return;
        if (mode == 'U') {
            for (uint64_t got = 0; got < len;) {
                auto n = st->read(buf);
                if (!n) return;
                got += *n;
            }
            (void)st->write(std::string_view("k"));
        } else {
            for (uint64_t sent = 0; sent < len; sent += buf.size()) {
                if (!st->write(std::span(buf.data(), std::min<uint64_t>(buf.size(), len - sent))))
                    return;
            }
        }
    }
    st->close();
}

struct pairFigures {
    double upMiBs = 0, downMiBs = 0;
    double rttP50us = 0, rttP99us = 0;
};

// Sorts the caller's vector in place and takes the entry at p times the size: for 2,000 values and
// p = 0.5 that is index 1,000. The min holds p = 1 on the last entry, and an empty vector gives 0.
double pct(std::vector<int64_t>& v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return double(v[std::min(v.size() - 1, size_t(p * double(v.size())))]);
}

pairFigures measurePair(const options& o) {
    const std::string channel = "bench-pair";
    benchHost h = connectHost(o, 0, channel);
    h.info.TS = 1;
    if (!rp::writeJSONLine(*h.control, h.info)) die("pair host", errorf("announce failed"));
    // The pair's channel is new, so its host is g1; a watcher shows when it
    // is registered.
    auto w = rp::dialRelay(o.relay, 10s, "watch", channel, "", "");
    if (!w) die("pair watcher", w.error());
    rp::LineReader wl(*w);
    (*w)->setReadDeadline(net::deadlineIn(10s));
    for (;;) {
        auto line = wl.readLine();
        if (!line) die("pair watcher", line.error());
        auto m = rp::parseListMsg(*line);
        if (m && !m->Games.empty()) break;
    }
    (*w)->close();
    auto sess = h.sess;
    std::thread acceptor([sess] {
        for (;;) {
            auto st = sess->accept();
            if (!st) return;
            net::ConnPtr c = *st;
            (void)net::spawn([c] { servePairStream(c); });
        }
    });
    const auto join = [&](char mode) {
        auto c = rp::dialRelay(o.relay, 10s, "data", channel, "", "g1");
        if (!c) die("pair data", c.error());
        if (!(*c)->write(std::string_view(&mode, 1))) die("pair data", errorf("write failed"));
        (*c)->setReadDeadline(net::deadlineIn(60s));
        return *c;
    };
    pairFigures f;
    {
        net::ConnPtr c = join('E');
        std::vector<int64_t> rtts;
        uint8_t msg[64] = {}, back[64];
        const auto until = Clock::now() + 10s;
        for (int64_t i = 0; i < o.rtts && Clock::now() < until; i++) {
            const int64_t t0 = nowNs();
            if (!c->write(std::span<const uint8_t>(msg)) || !net::readFull(*c, back))
                die("pair echo", errorf("failed"));
            rtts.push_back(nowNs() - t0);
        }
        f.rttP50us = pct(rtts, 0.50) / 1e3;
        f.rttP99us = pct(rtts, 0.99) / 1e3;
        c->close();
    }
    const uint64_t len = uint64_t(o.pairMiB) << 20;
    {
        net::ConnPtr c = join('U');
        std::vector<uint8_t> buf(64 * 1024, 'u');
        const int64_t t0 = nowNs();
        if (!c->write(std::span(reinterpret_cast<const uint8_t*>(&len), 8)))
            die("pair up", errorf("failed"));
        for (uint64_t sent = 0; sent < len; sent += buf.size()) {
            if (!c->write(std::span(buf.data(), std::min<uint64_t>(buf.size(), len - sent))))
                die("pair up", errorf("write failed"));
        }
        uint8_t k;
        if (!net::readFull(*c, std::span(&k, 1))) die("pair up", errorf("no answer"));
        f.upMiBs = double(o.pairMiB) / (double(nowNs() - t0) / 1e9);
        c->close();
    }
    {
        net::ConnPtr c = join('D');
        std::vector<uint8_t> buf(64 * 1024);
        const int64_t t0 = nowNs();
        if (!c->write(std::span(reinterpret_cast<const uint8_t*>(&len), 8)))
            die("pair down", errorf("failed"));
        for (uint64_t got = 0; got < len;) {
            auto n = c->read(buf);
            if (!n) die("pair down", n.error());
            got += *n;
        }
        f.downMiBs = double(o.pairMiB) / (double(nowNs() - t0) / 1e9);
        c->close();
    }
    h.sess->close();
    acceptor.join();
    return f;
}

// ---- the run ----

std::string problems(int64_t refused, int64_t failures, int64_t disorder, int64_t unseen,
                     int64_t behind) {
    std::string out;
    const auto add = [&](int64_t n, const char* what) {
        if (n == 0) return;
        out += fmt::format("{}{} {}", out.empty() ? "" : ", ", n, what);
    };
    add(refused, "watchers refused");
    add(failures, "failed connections or writes");
    add(disorder, "lists out of order");
    add(unseen, "publications not seen by every watcher");
    add(behind, "watchers without the last list");
    return out.empty() ? "none" : out;
}

// Holds the watchers (all dialled and, as far as the relay let them in,
// holding their first list) for the duration, then counts how many the relay
// held, refused and dropped, with its threads and memory: "held | ..." rows.
int holdRun(const options& o, std::vector<benchWatcher>& watchers, const procFigures& before,
            std::atomic<bool>& draining, std::atomic<bool>& stopReading,
            std::vector<net::Thread>& readers) {
    const std::string pid = std::to_string(o.pid);
    const procFigures r0 = figuresOf(pid, o.clkTck);
    std::this_thread::sleep_for(o.duration);
    const procFigures r1 = figuresOf(pid, o.clkTck);
    int64_t held = 0, refused = 0, dropped = 0;
    for (const benchWatcher& w : watchers) {
        refused += w.refused.load() || !w.started;
        dropped += w.dropped.load();
        held += w.started && !w.refused.load() && !w.dropped.load();
    }
    draining = true;
    for (auto& w : watchers) {
        if (w.conn) w.conn->close();
    }
    stopReading = true;
    for (auto& t : readers) t.join();
    const double secs = std::chrono::duration<double>(o.duration).count();
    const double perWatcher = held > 0 ? double(r1.rssKiB - before.rssKiB) / double(held) : 0;
    writeStdout(fmt::format(
        "held | {} | {} | {} | {} | {} | {} | {:.0f} MiB (peak {:.0f}) | {:.1f} KiB | {:.0f}% |\n",
        o.label, watchers.size(), held, refused, dropped, r1.threads, double(r1.rssKiB) / 1024,
        double(r1.hwmKiB) / 1024, perWatcher, 100 * (r1.cpuSeconds - r0.cpuSeconds) / secs));
    return 0;
}

// Runs fn(i) for i in [0, n) on a few threads.
void parallelFor(int64_t n, const std::function<void(int64_t)>& fn) {
    // Each thread draws its next index from the shared counter, so an index is run once and a slow
    // call does not hold up the others. fn runs on several threads at a time, and the function
    // returns when all calls have ended.
    std::atomic<int64_t> next{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++) {
        ts.emplace_back([&] {
            for (int64_t i; (i = next++) < n;) fn(i);
        });
    }
    for (auto& t : ts) t.join();
}

int run(const options& o) {
    if (auto lim = net::raiseOpenFileLimit(); !lim) {
        die("raise open file limit", lim.error());
    } else if (*lim < o.channels * (o.hosts + o.watchers) + 100) {
        die("open file limit", errorf("{} is too low for this run", *lim));
    }
    if (auto st = net::prepareForThreads(size_t(o.channels * o.hosts * 3 + o.readers) + 64); !st) {
        die("threads", st.error());
    }
    const std::string pid = std::to_string(o.pid);
    const procFigures before = figuresOf(pid, o.clkTck);
    const size_t hostsTotal = size_t(o.channels * o.hosts);
    const auto total = o.warmup + o.duration + 60s;
    ledger led(hostsTotal, size_t(total / o.interval) + 8);

    std::vector<benchHost> hosts(hostsTotal);
    parallelFor(int64_t(hostsTotal), [&](int64_t i) {
        hosts[size_t(i)] = connectHost(o, size_t(i), channelName(i / o.hosts));
    });
    std::vector<benchWatcher> watchers(size_t(o.channels * o.watchers));
    parallelFor(int64_t(watchers.size()), [&](int64_t i) {
        benchWatcher& w = watchers[size_t(i)];
        const int64_t c = i / o.watchers;
        w.channel = size_t(c);
        w.firstHost = size_t(c * o.hosts);
        w.hosts = size_t(o.hosts);
        w.last.assign(w.hosts, 0);
        auto conn = rp::dialRelay(watcherAddr(o, size_t(i)), 10s, "watch", channelName(c), "", "");
        if (!conn) {
            w.refused = true;  // the relay could not take it
            return;
        }
        w.conn = *conn;
        w.tcp = std::dynamic_pointer_cast<net::TcpConn>(*conn);
        if (auto enc = std::dynamic_pointer_cast<rp::noiseConn>(*conn)) {
            w.tcp = std::dynamic_pointer_cast<net::TcpConn>(enc->raw());
            w.encrypted = true;
        }
    });

    std::atomic<bool> draining{false}, stop{false}, stopReading{false};
    std::atomic<int64_t> started{0}, failures{0};
    std::vector<net::Thread> readers;
    for (int64_t r = 0; r < o.readers && !watchers.empty(); r++) {
        std::vector<benchWatcher*> set;
        for (size_t i = size_t(r); i < watchers.size(); i += size_t(o.readers))
            set.push_back(&watchers[i]);
        auto t = net::Thread::start([set, &led, &draining, &stopReading, &started, &failures] {
            readLoop(set, led, draining, stopReading, started, failures);
        });
        if (!t) die("reader thread", t.error());
        readers.push_back(std::move(*t));
    }
    int64_t unreached = 0;
    for (const benchWatcher& w : watchers) unreached += !w.conn;
    const auto startBy = Clock::now() + 120s;
    while (started.load() + unreached < int64_t(watchers.size()) && Clock::now() < startBy) {
        std::this_thread::sleep_for(10ms);
    }
    if (o.held) return holdRun(o, watchers, before, draining, stopReading, readers);

    // Hosts announce every interval, their phases spread evenly, also
    // within each channel: the k-th hosts of all channels come first, then
    // the next ones.
    std::vector<size_t> order;
    for (int64_t k = 0; k < o.hosts; k++) {
        for (int64_t c = 0; c < o.channels; c++) order.push_back(size_t(c * o.hosts + k));
    }
    std::thread announcer([&] {
        const auto start = Clock::now();
        for (int64_t round = 0; !stop.load(); round++) {
            for (size_t j = 0; j < hostsTotal && !stop.load(); j++) {
                const size_t i = order[j];
                const auto due =
                    start + round * o.interval + o.interval * int64_t(j) / int64_t(hostsTotal);
                std::this_thread::sleep_until(due);
                if (hosts[i].seq + 1 >= led.capacity()) return;
                if (!announce(hosts[i], led)) failures++;
            }
            if (hostsTotal == 0) return;
        }
    });

    std::this_thread::sleep_for(o.warmup);
    const procFigures r0 = figuresOf(pid, o.clkTck), g0 = figuresOf("self", o.clkTck);
    const int64_t from = nowNs();
    windowFrom = from;
    std::this_thread::sleep_for(o.duration);
    const int64_t to = nowNs();
    windowTo = to;
    const procFigures r1 = figuresOf(pid, o.clkTck), g1 = figuresOf("self", o.clkTck);
    pairFigures pf;
    if (o.pair) pf = measurePair(o);
    stop = true;
    announcer.join();

    // Every watcher should come to hold its channel's last publication.
    std::vector<uint64_t> finalVersion(size_t(o.channels), 0);
    for (const benchHost& h : hosts) finalVersion[h.index / size_t(o.hosts)] += h.seq;
    int64_t behind = 0;
    const auto waitUntil = Clock::now() + 15s;
    int64_t refused = 0;
    for (const benchWatcher& w : watchers) {
        if (!w.conn || w.refused.load()) {
            refused++;
            continue;
        }
        while (w.version.load() < finalVersion[w.channel] && Clock::now() < waitUntil) {
            std::this_thread::sleep_for(5ms);
        }
        behind += w.version.load() < finalVersion[w.channel];
    }
    draining = true;
    for (auto& w : watchers) {
        if (w.conn) w.conn->close();
    }
    stopReading = true;
    for (auto& t : readers) t.join();

    int64_t incomplete = 0;
    std::vector<int64_t> lat = led.latencies(hostsTotal, from, to, o.watchers, incomplete);
    uint64_t lists = 0, missed = 0, disorder = 0, listsElse = 0, missedElse = 0;
    for (const benchWatcher& w : watchers) {
        lists += w.lists;
        missed += w.missed;
        listsElse += w.listsElse;
        missedElse += w.missedElse;
        disorder += w.disorder;
    }
    const double secs = double(to - from) / 1e9;
    const std::string conns = fmt::format("{}", o.channels * (o.hosts + o.watchers));
    const std::string relayCpu =
        o.pid ? fmt::format("{:.0f}%", 100 * (r1.cpuSeconds - r0.cpuSeconds) / secs) : "-";
    const std::string genCpu = fmt::format("{:.0f}%", 100 * (g1.cpuSeconds - g0.cpuSeconds) / secs);
    if (o.channels > 0) {
        writeStdout(fmt::format(
            "load | {} | {} | {} | {:.0f} MiB (peak {:.0f}) | {} | {} | {:.0f} | {:.1f} ms | "
            "{:.1f} ms | {:.1f} ms | {} of {} | {} of {} | {} |\n",
            o.label, conns, r1.threads, double(r1.rssKiB) / 1024, double(r1.hwmKiB) / 1024,
            relayCpu, genCpu, double(lat.size()) / secs, pct(lat, 0.5) / 1e6, pct(lat, 0.99) / 1e6,
            lat.empty() ? 0.0 : double(*std::max_element(lat.begin(), lat.end())) / 1e6, missed,
            lists + missed, missedElse, listsElse + missedElse,
            problems(refused, failures.load(), int64_t(disorder), incomplete, behind)));
    }
    if (o.pair) {
        writeStdout(
            fmt::format("pair | {} | {:.0f} MiB/s | {:.0f} MiB/s | {:.0f} µs | {:.0f} µs |\n",
                        o.label, pf.upMiBs, pf.downMiBs, pf.rttP50us, pf.rttP99us));
    }
    return 0;
}

}  // namespace
}  // namespace vq::bench

int main(int argc, char** argv) {
    using namespace vq;
    FlagSet fs("relay_load");
    const std::string* relayAddr = fs.String("relay", "127.0.0.1:7112", "relay address");
    const std::string* label = fs.String("label", "run", "first column of the printed rows");
    const int64_t* pid = fs.Int("pid", 0, "the relay's process id, for its memory and CPU figures");
    const int64_t* clk = fs.Int("clktck", 100, "clock ticks per second of /proc/<pid>/stat");
    const int64_t* channels = fs.Int("channels", 100, "channels");
    const int64_t* hosts = fs.Int("hosts", 5, "hosts per channel");
    const int64_t* watchers = fs.Int("watchers", 100, "watchers per channel");
    const int64_t* readers = fs.Int("readers", 2, "threads that read the watchers");
    const int64_t* interval = fs.Int("interval-ms", 2000, "pause between a host's announcements");
    const int64_t* warmup = fs.Int("warmup-ms", 5000, "announcing before the measurement");
    const int64_t* duration = fs.Int("duration-ms", 20000, "length of the measurement");
    const bool* pair = fs.Bool("pair", true, "measure one joined pair after the load window");
    const int64_t* pairMiB = fs.Int("pair-mib", 64, "MiB sent each way through the pair");
    const int64_t* rtts = fs.Int("rtts", 2000, "round trips of 64 bytes through the pair");
    const bool* held =
        fs.Bool("held", false, "only hold the watchers for the duration and count them");
    const bool* hostSources = fs.Bool(
        "host-sources", false, "each host from a source of its own (127.0.<n>.<m>, see hostAddr)");
    const bool* watcherSources =
        fs.Bool("watcher-sources", false,
                "each watcher from a source of its own (127.<k>.<n>.<m>, see watcherAddr)");
    fs.parse(std::vector<std::string>(argv + 1, argv + argc));
    bench::options o;
    o.relay = *relayAddr;
    o.label = *label;
    o.pid = *pid;
    o.clkTck = std::max<int64_t>(1, *clk);
    o.channels = *channels;
    o.hosts = std::max<int64_t>(0, *hosts);
    o.watchers = std::max<int64_t>(0, *watchers);
    o.readers = std::max<int64_t>(1, *readers);
    o.interval = std::chrono::milliseconds(std::max<int64_t>(1, *interval));
    o.warmup = std::chrono::milliseconds(*warmup);
    o.duration = std::chrono::milliseconds(std::max<int64_t>(1, *duration));
    o.pair = *pair;
    o.pairMiB = std::max<int64_t>(1, *pairMiB);
    o.rtts = *rtts;
    o.held = *held;
    o.hostSources = *hostSources;
    o.watcherSources = *watcherSources;
    if (o.held) o.pair = false;
    exitProcess(bench::run(o));
}
