// relayhost: a hosting instance for the relay benchmarks: a host connection
// whose multiplexed session runs on the server side, with the control
// stream for its announcement lines.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "relayproto/mux/session.h"
#include "relayproto/protocol.h"

namespace vq::bench {

inline mux::muxConfig quietMux() {
    mux::muxConfig m = mux::defaultConfig();
    m.keepAlive = false;
    m.log = [](const std::string&) {};
    return m;
}

struct relayHost {
    relayHost(const std::string& addr, const std::string& channel) {
        auto c = relayproto::dialRelay(addr, std::chrono::seconds(5), "host", channel, "", "");
        if (!c) return;
        conn = *c;
        auto s = mux::Session::server(conn, quietMux());
        if (!s) return;
        sess = *s;
        auto st = sess->open();
        if (st) control = *st;
    }
    ~relayHost() {
        if (sess) sess->close();
    }
    relayHost(const relayHost&) = delete;
    relayHost& operator=(const relayHost&) = delete;

    bool announce(const lan::gameInfo& g) {
        return control && relayproto::writeJSONLine(*control, g);
    }

    platform::ConnPtr conn;
    std::shared_ptr<mux::Session> sess;
    platform::ConnPtr control;
};

}  // namespace vq::bench
