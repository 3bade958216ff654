// The metrics server: an accept thread, and one thread per connection that
// reads one request within the read limit, writes one answer within the
// write limit and closes. Blocking I/O with deadlines throughout.
#include <fmt/format.h>

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "platform/thread.h"
#include "relay/metrics.h"
#include "relay/metrics_text.h"
#include "relayproto/conn.h"
#include "util/log.h"

namespace vq::relay {

namespace net = vq::platform;

// Shared by the metricsServer, the accept thread and each connection thread, so it lives until the
// last of them lets go.
struct metricsServer::state : std::enable_shared_from_this<state> {
    net::ListenerPtr ln;
    std::function<std::string()> page;
    metricsSettings cfg;
    net::Thread acceptor;

    // Guarded by mu.
    std::mutex mu;
    std::condition_variable ended;
    std::list<net::TcpConnPtr> open;  // being answered, the oldest first
    // Can exceed open.size(): a connection closed to make room leaves the list at once, but its
    // thread counts until it ends.
    size_t running = 0;               // connection threads
    bool stopping = false;

    void say(const std::string& line) {
        if (cfg.log) {
            cfg.log(line);
        } else {
            logLine(line);
        }
    }
    void acceptLoop();
    void serve(const net::TcpConnPtr& c);
    void answer(net::TcpConn& c, std::string_view request);
};

namespace {

// Where the request line and headers end, or npos.
size_t headerEnd(std::string_view s, size_t from) {
    // The blank line may be split between two reads, so the search backs up a little. If 20 bytes
    // ended in "\r\n\r" and the next is "\n", from is 20, the search starts at 17, finds the line
    // break at 18 and returns 21.
    from = from >= 3 ? from - 3 : 0;
    for (size_t i = s.find('\n', from); i != std::string_view::npos; i = s.find('\n', i + 1)) {
        // Bare line feeds end the headers as well as CR LF does; the result is the index just past
        // the blank line.
        if (i + 1 < s.size() && s[i + 1] == '\n') return i + 2;
        if (i + 2 < s.size() && s[i + 1] == '\r' && s[i + 2] == '\n') return i + 3;
    }
    return std::string_view::npos;
}

// extra is empty or whole header lines, each with its own CR LF, as the blank line follows it
// directly.
std::string response(std::string_view status, std::string_view type, std::string_view body,
                     std::string_view extra = {}) {
    return fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}",
        status, type, body.size(), extra, body);
}

std::string plain(std::string_view status, std::string_view body, std::string_view extra = {}) {
    return response(status, "text/plain; charset=utf-8", body, extra);
}

}  // namespace

Result<std::unique_ptr<metricsServer>> metricsServer::start(net::ListenerPtr ln,
                                                            std::function<std::string()> page,
                                                            metricsSettings s) {
    auto st = std::make_shared<state>();
    st->ln = std::move(ln);
    st->page = std::move(page);
    st->cfg = std::move(s);
    auto t = net::Thread::start([st] { st->acceptLoop(); });
    if (!t) {
        // The listener already belongs to the server, so a failed start has to close it.
        st->ln->close();
        return wrap("metrics", t.error());
    }
    // The accept thread may already be running here; acceptLoop must therefore not touch acceptor.
    st->acceptor = std::move(*t);
    std::unique_ptr<metricsServer> m(new metricsServer());
    m->st = std::move(st);
    return m;
}

metricsServer::~metricsServer() {
    {
        std::lock_guard lock(st->mu);
        // The order matters. stopping is set first so that the accept loop ends without logging;
        // closing the listener ends accept(); after the join no connection can be added to open,
        // so the loop below reaches all that are left.
        st->stopping = true;
    }
    st->ln->close();
    st->acceptor.join();
    std::unique_lock lock(st->mu);
    for (const auto& c : st->open) c->close();
    // The wait releases mu, which the connection threads need to sign off.
    st->ended.wait(lock, [&] { return st->running == 0; });
}

std::string metricsServer::addr() const {
    return st->ln->addr().str();
}

void metricsServer::state::acceptLoop() {
    bool failing = false;  // logged once per burst of failures that pass
    for (;;) {
        auto c = ln->accept();
        if (!c) {
            if (c.error().code == Error::Temporary) {
                if (!failing) say(fmt::format("metrics: accept: {}", c.error().msg));
                failing = true;
                std::this_thread::sleep_for(cfg.acceptBackoff);
                continue;
            }
            std::lock_guard lock(mu);
            if (!stopping) say(fmt::format("metrics: accept: {}; no more metrics", c.error().msg));
            return;
        }
        failing = false;
        const net::TcpConnPtr conn = *c;
        net::TcpConnPtr oldest;
        {
            std::lock_guard lock(mu);
            // With maxConns 4 and four open, a fifth pushes out the first and the list stays at
            // four.
            if (open.size() >= cfg.maxConns) {
                oldest = open.front();
                open.pop_front();
            }
            open.push_back(conn);
            // Counted before the thread exists, so that done() has something to take back whether
            // or not it starts.
            running++;
        }
        if (oldest) oldest->close();  // its thread ends at once
        // Runs once per accepted connection, at the end of its thread or below when none started.
        // Removing a connection that was already pushed out does nothing.
        const auto done = [self = shared_from_this(), conn] {
            std::lock_guard lock(self->mu);
            self->open.remove(conn);
            self->running--;
            self->ended.notify_all();
        };
        Status started = net::spawn([self = shared_from_this(), conn, done] {
            self->serve(conn);
            done();
        });
        if (!started) {
            conn->close();
            done();
        }
    }
}

void metricsServer::state::serve(const net::TcpConnPtr& c) {
    // Set once, not per read, so a client that sends a byte now and then gains no extra time.
    c->setReadDeadline(net::deadlineIn(cfg.readLimit));
    std::string req;
    uint8_t buf[2048];
    for (;;) {
        // One byte beyond the bound tells a request that is too long.
        const size_t room = cfg.maxRequest + 1 - req.size();
        // room is at least 1, because the loop ends once req is longer than maxRequest. With a
        // bound of 8192 and 8192 bytes read, one more byte is asked for.
        auto n = c->read(std::span(buf, std::min(sizeof buf, room)));
        if (!n) {
            c->close();  // gone, or silent for too long: nobody to answer
            return;
        }
        const size_t from = req.size();
        req.append(reinterpret_cast<const char*>(buf), *n);
        const size_t end = headerEnd(req, from);
        // Headers that end on the extra byte, at 8193 of 8192, are too long as well and fall
        // through to the check below.
        if (end != std::string::npos && end <= cfg.maxRequest) {
            answer(*c, std::string_view(req).substr(0, end));
            return;
        }
        if (req.size() > cfg.maxRequest) {
            // An empty request stands for one that is too long; a real one holds at least its
            // blank line.
            answer(*c, {});
            return;
        }
    }
}

void metricsServer::state::answer(net::TcpConn& c, std::string_view request) {
    std::string out;
    if (request.empty()) {
        out = plain("431 Request Header Fields Too Large", "request too large\n");
    } else {
        // METHOD SP target SP HTTP/1.x; the headers after it do not matter.
        std::string_view line = request.substr(0, request.find('\n'));
        if (line.ends_with('\r')) line.remove_suffix(1);
        const size_t sp1 = line.find(' ');
        const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
        // Exactly two spaces are allowed. "GET /metrics HTTP/1.1" has them at 3 and 12, which
        // makes the target the 8 characters from 4.
        if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos ||
            !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
            out = plain("400 Bad Request", "bad request\n");
        } else {
            const std::string_view method = line.substr(0, sp1);
            std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
            // The query is ignored: "/metrics?x=1" is served like "/metrics".
            target = target.substr(0, target.find('?'));
            if (target != "/metrics") {
                out = plain("404 Not Found", "404 page not found\n");
            } else if (method != "GET") {
                out = plain("405 Method Not Allowed", "method not allowed\n", "Allow: GET\r\n");
            } else {
                // page() is called without mu held, so scrapes on several threads can run it at
                // the same time.
                out = response("200 OK", metricsContentType, page());
            }
        }
    }
    // Set only now, so the time page() took does not count against the write limit.
    c.setWriteDeadline(net::deadlineIn(cfg.writeLimit));
    if (c.write(out)) {
        relayproto::closeAfterReply(c, cfg.linger);
    } else {
        c.close();
    }
}

}  // namespace vq::relay
