#include "cmd/daemon.h"

#include <thread>

#include "util/log.h"
#include "util/options.h"
#include "util/strings.h"

namespace vq::cmd {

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

engine::Config daemonConfig(const Args& args) {
    const engine::Config d = engine::defaultConfig();
    FlagSet fs("daemon");
    const std::string* relay = fs.String("relay", d.Relay, "relay address");
    const std::string* channel = fs.String("channel", d.Channel, "channel name");
    const std::string* pass = fs.String("pass", "", "channel password (empty for the public channel)");
    const bool* offer = fs.Bool("offer", true, "publish the local game");
    const std::string* peers = fs.String("peers", "", "comma separated addresses to connect to directly");
    const std::string* game = fs.String("game", d.GameAddr, "where the local game answers discovery");
    const std::string* to = fs.String("to", d.AdvertiseTo, "where the local game listens for announcements");
    fs.parse(args);

    engine::Config c = d;
    c.Relay = *relay;
    c.Channel = *channel;
    c.Pass = *pass;
    c.Offer = *offer;
    if (auto list = splitPeers(*peers); !list.empty()) c.Peers = std::move(list);
    c.GameAddr = *game;
    c.AdvertiseTo = *to;
    return c;
}

std::vector<std::string> LogPrinter::newLines(const engine::Snapshot& s, uint64_t& printed) {
    const uint64_t first = s.LogCount - s.Logs.size();  // number of the oldest line held
    std::vector<std::string> out;
    for (uint64_t i = std::max(printed, first); i < s.LogCount; i++) out.push_back(s.Logs[i - first]);
    printed = std::max(printed, s.LogCount);
    return out;
}

void LogPrinter::operator()() {
    std::lock_guard lock(mu);
    for (const std::string& line : newLines(e_.State(), printed)) logLine(line);
}

void daemonCmd(const Args& args) {
    const engine::Config c = daemonConfig(args);
    auto e = engine::Engine::create(c);
    auto printer = std::make_shared<LogPrinter>(*e);
    e->OnChange([printer] { (*printer)(); });
    e->Start();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace vq::cmd
