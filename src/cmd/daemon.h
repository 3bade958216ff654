// daemon: the headless mode. Runs one engine from the default configuration
// and its flags and prints every engine log line once, in order.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "engine/engine.h"

namespace vq::cmd {

// The configuration that daemon's flags describe; exits on bad flags.
engine::Config daemonConfig(const Args& args);

// Splits a comma-separated list, trimming each piece and dropping empty ones.
std::vector<std::string> splitPeers(const std::string& text);

// Prints the engine's log lines that it has not printed before, through the
// process logger. Calls are serialised, so concurrent notifications neither
// repeat nor skip a line; lines past the engine's 200-line window are found
// by the engine's running line count.
class LogPrinter {
public:
    explicit LogPrinter(engine::Engine& e) : e_(e) {}
    void operator()();

    // The lines a snapshot holds that come after `printed` lines; advances it.
    static std::vector<std::string> newLines(const engine::Snapshot& s, uint64_t& printed);

private:
    engine::Engine& e_;
    std::mutex mu;
    uint64_t printed = 0;  // guarded by mu
};

}  // namespace vq::cmd
