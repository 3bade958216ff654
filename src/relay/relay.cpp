// The accept loop, dispatch by role once a header is read, and the channel
// table with its passwords.
#include "relay/relay.h"

#include <thread>

#include "platform/thread.h"
#include "relay/relay_loop.h"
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

relay::relay(relaySettings s)
    : cfg(withMuxLog(std::move(s))), loop(std::make_shared<eventLoop>(*this)) {}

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
    if (Status st = loop->start(); !st) {
        logf("{}", st.error().msg);
        return st.error();
    }
    // Failures that pass (out of descriptors or buffers) are logged once
    // per burst and waited out, with a pause that grows while they last.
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
                loop->stop();
                return c.error();
            }
            passing(c.error());
            continue;
        }
        rp::tuneRelayConn(**c);
        loop->adopt(std::move(*c));
        pause = std::chrono::milliseconds(0);
    }
}

Status relay::handOff(net::TcpConnPtr tcp, net::ConnPtr conn, rp::header h, Bytes buffered) {
    live.add(tcp);
    Status started = net::spawn([self = shared_from_this(), tcp, conn, h = std::move(h),
                                 b = std::move(buffered)]() mutable {
        self->handle(tcp, std::move(conn), std::move(h), std::move(b));
        self->live.remove(tcp);
    });
    if (!started) {
        live.remove(tcp);
        tcp->close();
    }
    return started;
}

void relay::handle(net::TcpConnPtr tcp, net::ConnPtr conn, rp::header h, Bytes buffered) {
    auto ch = channelFor(h.Channel, h.Pass);
    if (!ch) {
        logf("{}: {}", conn->remoteAddr(), ch.error().msg);
        (void)rp::writeJSONLine(*conn, rp::errorMsg{ch.error().msg});
        rp::closeAfterReply(*tcp, cfg.refusalLinger);
        return;
    }
    const auto buffer = [&] {
        return std::make_shared<rp::bufferedConn>(
            conn, std::make_unique<rp::LineReader>(conn, std::move(buffered)));
    };
    if (h.Role == "data") {
        serveData(buffer(), *ch, h.ID);
    } else if (h.Role == "host") {
        serveHost(buffer(), tcp, *ch, h.Channel);
    } else {
        conn->close();  // watchers stay in the event loop; other roles are refused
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
    loop->closeAllForTest();
    live.closeAll();
}

size_t relay::plainRefusedForTest() const {
    return loop->plainRefusedForTest();
}

size_t relay::connectionsForTest() {
    return live.size() + loop->heldForTest();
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
