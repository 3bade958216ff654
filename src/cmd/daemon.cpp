/*
 * Runs the engine from command-line options and prints its log lines and relay state. The options
 * are laid over the default configuration and the addresses checked before an engine exists, so a
 * mistake ends the process with status 2 and nothing started. After that the engine's change
 * callback drives all the printing, while the calling thread only sleeps. The printer remembers
 * how far it has printed and which state it showed last, and its mutex guards both.
 */
#include "cmd/daemon.h"

#include <thread>

#include "lan/w3gs.h"
#include "platform/env.h"
#include "platform/net.h"
#include "relayproto/noiseconn.h"
#include "util/log.h"
#include "util/options.h"
#include "util/quote.h"
#include "util/strings.h"

namespace vq::cmd {

namespace net = vq::platform;

namespace {

// Why the address cannot be used as host and port; empty when it can.
std::string addressProblem(const std::string& addr) {
    auto hp = net::splitHostPort(addr);
    if (!hp) {
        // The message names the address already.
        const std::string prefix = "address " + addr + ": ";
        // For "::1" the message "address ::1: too many colons in address" is cut to the part after
        // the prefix, as the caller quotes the value itself. A message without the prefix is kept
        // whole.
        const std::string& msg = hp.error().msg;
        return msg.rfind(prefix, 0) == 0 ? msg.substr(prefix.size()) : msg;
    }
    if (hp->port.empty()) return "missing port in address";
    return "";
}

}  // namespace

// Blank pieces are dropped, so "a, ,b" gives "a" and "b", and an empty text gives an empty list.
std::vector<std::string> splitPeers(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const size_t len = comma == std::string::npos ? std::string::npos : comma - start;
        std::string piece = trimSpace(std::string_view(text).substr(start, len));
        if (!piece.empty()) out.push_back(std::move(piece));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

Status checkAddresses(const engine::Config& c) {
    const auto bad = [](const char* flag, const std::string& value, const std::string& why) {
        return errorf("invalid value {} for flag -{}: {}", quote(value), flag, why);
    };
    // Empty switches the relay, the local game watch or the announcements
    // off. A relay without a port is at the relay's standard port (see
    // parseRelayAddr), as a peer without one is at the game's.
    const std::pair<const char*, const std::string*> addrs[] = {
        {"relay", &c.Relay}, {"game", &c.GameAddr}, {"to", &c.AdvertiseTo}};
    for (const auto& [flag, value] : addrs) {
        if (value->empty()) continue;
        std::string addr = *value;
        // Comparing the pointers picks out the relay entry, the only one that may carry a key.
        if (value == &c.Relay) {
            // "host:port#KEY": a malformed key is refused, never dropped.
            auto to = relayproto::parseRelayAddr(*value);
            if (!to) return bad(flag, *value, to.error().msg);
            addr = to->addr;
        }
        if (std::string why = addressProblem(addr); !why.empty()) return bad(flag, *value, why);
    }
    for (const std::string& peer : engine::peersOf(c)) {
        const std::string addr = net::withPort(peer, lan::standardGamePort);
        // The message quotes the peer as it was given, without the port added for the check.
        if (std::string why = addressProblem(addr); !why.empty()) return bad("peers", peer, why);
    }
    return ok();
}

engine::Config daemonConfig(const Args& args) {
    const engine::Config d = engine::defaultConfig();
    FlagSet fs("daemon");
    const std::string* relay = fs.String("relay", d.Relay, "relay address");
    const std::string* channel = fs.String("channel", d.Channel, "channel name");
    const std::string* pass = fs.String(
        "pass", "",
        fmt::format("channel password (empty for the public channel); without -pass it is read "
                    "from the environment variable {}",
                    passEnv));
    const bool* offer = fs.Bool("offer", true, "publish the local game");
    const std::string* peers =
        fs.String("peers", "", "comma separated addresses to connect to directly");
    const std::string* game =
        fs.String("game", d.GameAddr, "where the local game answers discovery");
    const std::string* to =
        fs.String("to", d.AdvertiseTo, "where the local game listens for announcements");
    fs.parse(args);

    engine::Config c = d;
    c.Relay = *relay;
    c.Channel = *channel;
    // -pass wins, also when empty: it is what the command line says.
    c.Pass = fs.isSet("pass") ? *pass : platform::getEnv(passEnv).value_or("");
    c.Offer = *offer;
    // An empty list keeps the default peers.
    if (auto list = splitPeers(*peers); !list.empty()) c.Peers = std::move(list);
    c.GameAddr = *game;
    c.AdvertiseTo = *to;
    if (Status st = checkAddresses(c); !st) {
        writeStderr(st.error().msg + "\n" + fs.usage());
        exitProcess(2);
    }
    return c;
}

// The state at creation counts as shown, so only a later change prints a line.
LogPrinter::LogPrinter(engine::Engine& e) : e_(e), shownState(e.State().RelayState) {}

std::vector<std::string> LogPrinter::newLines(const engine::Snapshot& s, uint64_t& printed) {
    // With LogCount 10 and 4 lines held, first is 6. If 8 lines were printed, Logs[2] and Logs[3]
    // follow; if only 3 were, printing resumes at 6 and the lines between are skipped.
    const uint64_t first = s.LogCount - s.Logs.size();  // number of the oldest line held
    std::vector<std::string> out;
    for (uint64_t i = std::max(printed, first); i < s.LogCount; i++)
        out.push_back(s.Logs[i - first]);
    // The maximum keeps an older snapshot from moving the count back, which would print lines
    // twice.
    printed = std::max(printed, s.LogCount);
    return out;
}

std::optional<std::string> LogPrinter::stateLine(const engine::Snapshot& s, std::string& shown) {
    if (s.RelayState == shown) return std::nullopt;
    shown = s.RelayState;
    return "Relay: " + s.RelayState;
}

void LogPrinter::operator()() {
    // The lock is taken before the snapshot, so overlapping calls cannot print the same line twice
    // or out of order.
    std::lock_guard lock(mu);
    const engine::Snapshot s = e_.LogSince(printed);
    // Each engine line begins with the time it was logged.
    for (const std::string& line : newLines(s, printed)) logStampedLine(line);
    if (auto line = stateLine(s, shownState)) logLine(*line);
}

void daemonCmd(const Args& args) {
    const engine::Config c = daemonConfig(args);
    auto e = engine::Engine::create(c);
    auto printer = std::make_shared<LogPrinter>(*e);
    // The callback is set before Start so that the first changes reach it. It shares ownership of
    // the printer, which in turn uses the engine; the endless loop below keeps that engine alive.
    e->OnChange([printer] { (*printer)(); });
    e->Start();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace vq::cmd
