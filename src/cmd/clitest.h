// clitest: helpers for the tests that drive the velloquin binary.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "testing/testing.h"

namespace vq::cmd::clitest {

struct Fakegame {
    std::unique_ptr<platform::Process> proc;
    std::string udpAddr;
    uint16_t tcpPort = 0;
};

// Starts `velloquin fakegame` on a free loopback UDP port, with the extra
// arguments, and waits for its ready line. A port that was taken between
// choosing and binding it is tried again with another.
inline Fakegame startFakegame(const std::vector<std::string>& extra = {}) {
    using namespace std::chrono_literals;
    for (int attempt = 0; attempt < 5; attempt++) {
        Fakegame g;
        g.udpAddr = "127.0.0.1:" + std::to_string(testing::freeUdpPort());
        std::vector<std::string> args{VELLOQUIN_BIN, "fakegame", "-listen", g.udpAddr};
        args.insert(args.end(), extra.begin(), extra.end());
        auto p = platform::Process::start(args);
        if (!p) {
            ADD_FAILURE() << p.error().msg;
            return {};
        }
        g.proc = std::move(*p);
        if (!g.proc->waitForOutput("tcp port", 10s)) {
            if (g.proc->err().find("address already in use") != std::string::npos) continue;
            ADD_FAILURE() << "fakegame did not start: " << g.proc->err();
            return {};
        }
        g.proc->waitForOutput("\n", 1s);
        if (auto m = testing::regexSearch(g.proc->err(), "tcp port ([0-9]+)\n")) {
            g.tcpPort = static_cast<uint16_t>(std::stoi((*m)[1]));
        }
        return g;
    }
    ADD_FAILURE() << "no free UDP port for fakegame";
    return {};
}

}  // namespace vq::cmd::clitest
