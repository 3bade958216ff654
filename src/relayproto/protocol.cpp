/*
 * Encodes and decodes the JSON lines exchanged with the relay, dials the relay, and joins two
 * connections into a two-way byte pipe. Each parser decodes its text to a JSON value first and
 * then fills a struct through a field table, handing back the first error it meets. Dialing runs
 * in a fixed order: connect, tune the socket, do the handshake if the address holds a key, then
 * send the header line. The pipe wraps both destinations in counting connections and shares one
 * run-once shutdown between its two directions. Nothing here keeps state between calls.
 */
#include "relayproto/protocol.h"

#include <atomic>
#include <mutex>

#include "platform/thread.h"
#include "relayproto/noiseconn.h"
#include "util/json.h"

namespace vq::relayproto {

namespace net = vq::platform;

namespace {

// Writes into the caller's writer, so one encoding serves both as a whole line and nested as
// "info" in a list entry. An empty Name drops its key, while the other four keys appear even when
// their value is zero or false.
void writeGameInfo(json::Writer& w, const lan::gameInfo& g) {
    w.beginObject();
    w.key("raw").bytes(g.Raw);
    w.key("port").number(g.Port);
    w.key("be").boolean(g.BE);
    if (!g.Name.empty()) w.key("name").string(g.Name);
    w.key("ts").number(g.TS);
    w.endObject();
}

void writeListEntry(json::Writer& w, const listEntry& e) {
    w.beginObject();
    w.key("id").string(e.ID);
    w.key("info");
    writeGameInfo(w, e.Info);
    w.endObject();
}

Status readGameInfo(const json::Value& v, lan::gameInfo& g) {
    return json::Fields()
        .add("raw", json::setBytes(g.Raw))
        .add("port", json::setU16(g.Port))
        .add("be", json::setBool(g.BE))
        .add("name", json::setString(g.Name))
        .add("ts", json::setI64(g.TS))
        .apply(v, "game record");
}

// The nested reader has to answer with a bool, so the inner Status is reduced to success or
// failure here and its own error is not passed on.
Status readListEntry(const json::Value& v, listEntry& e) {
    return json::Fields()
        .add("id", json::setString(e.ID))
        .add("info", [&e](const json::Value& iv) { return bool(readGameInfo(iv, e.Info)); })
        .apply(v, "list entry");
}

// Entries are appended as they decode, so a failure at the third leaves the first two in m. The
// parsers above this helper return the error instead of that half-filled list.
Status readListMsg(const json::Value& v, listMsg& m) {
    return json::Fields()
        .add("games",
             [&m](const json::Value& gv) {
                 if (!gv.is_array()) return false;
                 for (const json::Value& ev : gv) {
                     listEntry e;
                     if (!readListEntry(ev, e)) return false;
                     m.Games.push_back(std::move(e));
                 }
                 return true;
             })
        .apply(v, "list");
}

Status readErrorMsg(const json::Value& v, errorMsg& e) {
    return json::Fields().add("error", json::setString(e.Error)).apply(v, "error line");
}

}  // namespace

// An empty Channel is still written, unlike Pass and ID. For example, role "data", channel "abc",
// no pass and ID "g7" give {"role":"data","channel":"abc","id":"g7"}.
std::string toJSON(const header& h) {
    json::Writer w;
    w.beginObject();
    w.key("role").string(h.Role);
    w.key("channel").string(h.Channel);
    if (!h.Pass.empty()) w.key("pass").string(h.Pass);
    if (!h.ID.empty()) w.key("id").string(h.ID);
    w.endObject();
    return w.take();
}

std::string toJSON(const lan::gameInfo& g) {
    json::Writer w;
    writeGameInfo(w, g);
    return w.take();
}

std::string toJSON(const listEntry& e) {
    json::Writer w;
    writeListEntry(w, e);
    return w.take();
}

// With no games the result is {"games":[]}: the key stays and holds an array, the only kind of
// value readListMsg accepts for it.
std::string toJSON(const listMsg& m) {
    json::Writer w;
    w.beginObject();
    w.key("games").beginArray();
    for (const listEntry& e : m.Games) writeListEntry(w, e);
    w.endArray();
    w.endObject();
    return w.take();
}

std::string toJSON(const errorMsg& e) {
    json::Writer w;
    w.beginObject();
    w.key("error").string(e.Error);
    w.endObject();
    return w.take();
}

// Role is returned as read, without comparing it to the known roles.
Result<header> parseHeader(std::string_view line) {
    auto v = json::parse(line);
    if (!v) return v.error();
    header h;
    Status st = json::Fields()
                    .add("role", json::setString(h.Role))
                    .add("channel", json::setString(h.Channel))
                    .add("pass", json::setString(h.Pass))
                    .add("id", json::setString(h.ID))
                    .apply(*v, "header");
    if (!st) return st.error();
    return h;
}

Result<lan::gameInfo> parseGameInfo(std::string_view line) {
    auto v = json::parse(line);
    if (!v) return v.error();
    lan::gameInfo g;
    if (Status st = readGameInfo(*v, g); !st) return st.error();
    return g;
}

Result<listMsg> parseListMsg(std::string_view line) {
    auto v = json::parse(line);
    if (!v) return v.error();
    listMsg m;
    if (Status st = readListMsg(*v, m); !st) return st.error();
    return m;
}

Result<errorMsg> parseErrorMsg(std::string_view line) {
    auto v = json::parse(line);
    if (!v) return v.error();
    errorMsg e;
    if (Status st = readErrorMsg(*v, e); !st) return st.error();
    return e;
}

Result<watchLine> parseWatchLine(std::string_view line) {
    auto v = json::parse(line);
    if (!v) return v.error();
    watchLine w;
    // The error reading is tried first, into a temporary. {"error":"full"} returns with List
    // empty, while {"error":"","games":[]} falls through and is read as a list from the same
    // parsed value.
    if (errorMsg e; readErrorMsg(*v, e) && !e.Error.empty()) {
        w.Error = std::move(e.Error);
        return w;
    }
    if (Status st = readListMsg(*v, w.List); !st) return st.error();
    return w;
}

Status writeLine(net::Conn& w, std::string_view line) {
    return w.write(line);
}

void tuneRelayConn(net::TcpConn& c) {
    (void)c.setNoDelay(true);
    (void)c.setKeepAlive(relayKeepAlive);
    (void)c.setUserTimeout(relayAckLimit);
}

void tuneGameConn(net::TcpConn& c) {
    (void)c.setNoDelay(true);
}

Result<net::ConnPtr> dialRelay(std::string_view addr, std::chrono::milliseconds timeout,
                               const std::string& role, const std::string& channel,
                               const std::string& pass, const std::string& id) {
    auto to = parseRelayAddr(addr);
    if (!to) return to.error();
    auto c = net::dialTcp(to->addr, timeout);
    if (!c) return c.error();
    // Socket options are set while the connection is still at hand as a TcpConn; below, conn may
    // be the encrypted wrapper instead.
    tuneRelayConn(**c);
    net::ConnPtr conn = *c;
    if (to->key) {
        auto enc = noiseClient(*c, *to->key, timeout);
        if (!enc) {
            (*c)->close();
            return enc.error();
        }
        conn = *enc;
    }
    // Goes through conn, not *c, so that with a key the header and its pass travel encrypted.
    if (Status st = writeJSONLine(*conn, header{role, channel, pass, id}); !st) {
        conn->close();
        return st.error();
    }
    return conn;
}

namespace {

net::CopyOptions pipeOptions(std::chrono::milliseconds writeLimit) {
    net::CopyOptions o;
    o.writeLimit = writeLimit;
    return o;
}

// The destination of one direction of a pipe, counting what it takes, and
// adding it to the caller's counter as it goes.
class countingConn final : public forwardingConn {
public:
    countingConn(platform::ConnPtr inner, std::array<std::atomic<uint64_t>*, 2> live)
        : forwardingConn(std::move(inner)), live_(live) {}
    using forwardingConn::write;
    // Counts a write only if it succeeded as a whole; a failed one adds nothing.
    Status write(std::span<const uint8_t> data) override {
        Status st = inner_->write(data);
        if (st) count(data.size());
        return st;
    }
    using forwardingConn::tryWrite;
    // May take less than offered, so the count is the returned size, not the sum of the parts.
    Result<size_t> tryWrite(std::span<const std::span<const uint8_t>> parts) override {
        auto n = inner_->tryWrite(parts);
        if (n && *n > 0) count(*n);
        return n;
    }
    // Written by the copy's threads, read once both have stopped.
    std::atomic<uint64_t> taken{0};

private:
    void count(uint64_t n) {
        // Relaxed order is enough because these are plain sums that publish no other data.
        taken.fetch_add(n, std::memory_order_relaxed);
        for (std::atomic<uint64_t>* c : live_) {
            if (c) c->fetch_add(n, std::memory_order_relaxed);
        }
    }
    // Not owned: the counters must outlive the pipe call. Null slots are skipped.
    const std::array<std::atomic<uint64_t>*, 2> live_;
};

}  // namespace

piped pipe(const net::ConnPtr& a, const net::ConnPtr& b, std::chrono::milliseconds writeLimit,
           pipeCounters live, const std::function<void()>& started) {
    // Whichever copy ends first ends the join: both connections are closed,
    // and a passed deadline wakes a closed stream that still waits for its
    // peer's end, so that the other copy fails at once.
    auto ended = std::make_shared<std::once_flag>();
    // Copies of this closure run on both threads. They share one once_flag through the pointer, so
    // the shutdown happens once, whichever copy gets there first.
    const auto end = [a, b, ended] {
        std::call_once(*ended, [&] {
            a->close();
            b->close();
            const auto past = net::Clock::now() - std::chrono::seconds(1);
            a->setDeadline(past);
            b->setDeadline(past);
        });
    };
    const net::CopyOptions o = pipeOptions(writeLimit);
    auto toB = std::make_shared<countingConn>(b, live.aToB);
    auto toA = std::make_shared<countingConn>(a, live.bToA);
    // What a holds already goes on before anything else: a join's first
    // bytes (the game's join request) wait for no thread to start.
    bool failed = false;
    {
        // The buffer lives only in this block and is released before the long copies begin.
        net::CopyBuffer first(o);
        if (const size_t n = a->tryRead(first.space()); n > 0) {
            // This write happens outside copyTo, so the limit is applied by hand. A writeLimit of
            // zero sets no deadline.
            if (o.writeLimit.count() > 0) toB->setWriteDeadline(net::deadlineIn(o.writeLimit));
            // Written through toB, so these bytes are counted too. A failure skips both copies,
            // but started and the shutdown still run.
            failed = !toB->write(first.space().first(n));
        }
    }
    if (started) started();
    // One copy on a thread of its own, the other on the caller's: a join
    // starts one thread, not two.
    net::Thread ba;
    if (!failed) {
        // The thread holds its own references to b, toA and the shutdown. It calls end whatever
        // the copy's result, which makes the caller's copy from a fail and return.
        auto t = net::Thread::start([b, toA, o, end] {
            (void)b->copyTo(*toA, o);
            end();
        });
        if (t) ba = std::move(*t);
    }
    // Without the second thread the join could run only one way, so a thread that did not start
    // means no copy at all, just the shutdown.
    if (ba.joinable()) (void)a->copyTo(*toB, o);
    // Must come before the join: the other thread may be waiting on a silent b, and only the
    // shutdown wakes it.
    end();
    if (ba.joinable()) ba.join();
    // Read after the join, so both totals are final. If 40 first bytes went to b and the thread
    // then failed to start, the result is 40 and 0.
    return piped{toB->taken.load(), toA->taken.load()};
}

}  // namespace vq::relayproto
