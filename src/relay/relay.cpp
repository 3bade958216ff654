// The accept loop, header reading with dispatch by role, and the channel
// table with its passwords.
#include "relay/relay.h"

#include <thread>

#include "platform/thread.h"
#include "relayproto/conn.h"
#include "util/log.h"
#include "util/quote.h"

namespace vq::relay {

namespace net = vq::platform;
namespace rp = vq::relayproto;

namespace {
// The multiplexers of host connections write where the relay's lines go.
relaySettings withMuxLog(relaySettings s) {
    if (s.log && !s.mux.log) s.mux.log = s.log;
    return s;
}
}  // namespace

relay::relay(relaySettings s) : cfg(withMuxLog(std::move(s))) {}

void relay::say(const std::string& line) {
    if (cfg.log) {
        cfg.log(line);
    } else {
        logLine(line);
    }
}

bool passwordsEqual(std::string_view a, std::string_view b) {
    // Every byte of the longer text is looked at, whatever the outcome.
    unsigned diff = a.size() == b.size() ? 0 : 1;
    const size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; i++) {
        const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0u;
        const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0u;
        diff |= x ^ y;
    }
    return diff == 0;
}

void connSet::add(const net::TcpConnPtr& c) {
    std::lock_guard lock(mu);
    conns.insert(c);
}

void connSet::remove(const net::TcpConnPtr& c) {
    std::lock_guard lock(mu);
    conns.erase(c);
}

void connSet::closeAll() {
    std::set<net::TcpConnPtr> all;
    {
        std::lock_guard lock(mu);
        all = conns;
    }
    for (const auto& c : all) c->close();
}

size_t connSet::size() {
    std::lock_guard lock(mu);
    return conns.size();
}

std::shared_ptr<relay> relay::create(relaySettings s) {
    return std::shared_ptr<relay>(new relay(std::move(s)));
}

Error relay::serve(const net::ListenerPtr& ln) {
    // Failures that pass (out of descriptors, buffers or threads) are logged
    // once per burst and waited out, with a pause that grows while they last.
    std::chrono::milliseconds pause{0};
    const auto passing = [&](const Error& e) {
        if (pause.count() == 0) {
            logf("accept: {}", e.msg);
            pause = cfg.acceptBackoffFirst;
        } else {
            pause = std::min(pause * 2, cfg.acceptBackoffMax);
        }
        std::this_thread::sleep_for(pause);
    };
    for (;;) {
        auto c = ln->accept();
        if (!c) {
            if (c.error().code != Error::Temporary) {
                logf("accept: {}", c.error().msg);
                return c.error();
            }
            passing(c.error());
            continue;
        }
        net::TcpConnPtr conn = *c;
        live.add(conn);
        Status started = net::spawn([self = shared_from_this(), conn] {
            self->handle(conn);
            self->live.remove(conn);
        });
        if (!started) {
            live.remove(conn);
            conn->close();
            passing(started.error());
            continue;
        }
        pause = std::chrono::milliseconds(0);
    }
}

void relay::handle(net::TcpConnPtr tcp) {
    rp::tuneRelayConn(*tcp);
    const net::ConnPtr conn = tcp;
    conn->setReadDeadline(net::deadlineIn(cfg.headerWait));
    auto reader = std::make_unique<rp::LineReader>(conn);
    rp::header h;
    {
        auto line = reader->readLine();
        if (!line) {
            conn->close();
            return;
        }
        auto parsed = rp::parseHeader(*line);
        if (!parsed) {
            conn->close();
            return;
        }
        h = std::move(*parsed);
    }
    conn->setReadDeadline(net::noDeadline());

    auto ch = channelFor(h.Channel, h.Pass);
    if (!ch) {
        logf("{}: {}", conn->remoteAddr(), ch.error().msg);
        (void)rp::writeJSONLine(*conn, rp::errorMsg{ch.error().msg});
        conn->close();
        return;
    }
    if (h.Role == "data") {
        serveData(std::make_shared<rp::bufferedConn>(conn, std::move(reader)), *ch, h.ID);
    } else if (h.Role == "host") {
        serveHost(std::make_shared<rp::bufferedConn>(conn, std::move(reader)), *ch, h.Channel);
    } else if (h.Role == "watch") {
        reader.reset();  // a watcher sends nothing that is used
        serveWatch(conn, *ch);
    } else {
        conn->close();
    }
}

Result<channelPtr> relay::channelFor(const std::string& given, const std::string& pass) {
    const std::string name = given.empty() ? "public" : given;
    if (name.size() > cfg.maxChannelName) return errorf("channel name too long");
    if (pass.size() > cfg.maxPassword) return errorf("password too long");
    std::lock_guard lock(mu);
    auto it = channels.find(name);
    if (it != channels.end()) {
        if (!passwordsEqual(pass, it->second.ch->pass)) {
            return errorf("wrong password for channel {}", quote(name));
        }
    } else {
        if (channels.size() >= cfg.maxChannels) {
            if (idle.empty()) return errorf("too many channels");
            const auto unused = channels.find(*idle.front());
            idle.pop_front();
            channels.erase(unused);
        }
        auto ch = std::make_shared<channel>(name == "public" ? std::string() : pass);
        it = channels.emplace(name, tableEntry{ch, 0, idle.end()}).first;
        logf("channel {} created ({})", quote(name),
             ch->pass.empty() ? "no password" : "password protected");
    }
    tableEntry& e = it->second;
    if (e.users++ == 0 && e.at != idle.end()) {
        idle.erase(e.at);
        e.at = idle.end();
    }
    // The holder shares the channel's life and tells the table when it goes.
    std::weak_ptr<relay> self = weak_from_this();
    return channelPtr(e.ch.get(), [self, ch = e.ch, name](channel*) {
        if (auto r = self.lock()) r->release(name);
    });
}

void relay::release(const std::string& name) {
    std::lock_guard lock(mu);
    auto it = channels.find(name);
    if (it == channels.end() || --it->second.users > 0) return;
    idle.push_back(&it->first);
    it->second.at = std::prev(idle.end());
}

void relay::closeConnectionsForTest() {
    live.closeAll();
}

size_t relay::connectionsForTest() {
    return live.size();
}

channelPtr relay::findForTest(const std::string& name) {
    std::lock_guard lock(mu);
    auto it = channels.find(name);
    return it == channels.end() ? nullptr : it->second.ch;
}

size_t relay::watchersForTest(const std::string& name) {
    channelPtr ch = findForTest(name);
    if (!ch) return 0;
    std::lock_guard lock(ch->mu);
    return ch->watchers.size();
}

size_t relay::gamesForTest(const std::string& name) {
    channelPtr ch = findForTest(name);
    if (!ch) return 0;
    std::lock_guard lock(ch->mu);
    return ch->games.size();
}

Error serveRelay(const net::ListenerPtr& ln, relaySettings s) {
    return relay::create(std::move(s))->serve(ln);
}

}  // namespace vq::relay
