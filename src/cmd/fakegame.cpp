// fakegame: pretends to be a hosting game, answering discovery with an
// announcement and echoing every TCP connection on the announced port.
#include <fmt/format.h>

#include "cmd/commands.h"
#include "lan/fakehost.h"
#include "platform/files.h"
#include "util/log.h"
#include "util/options.h"
#include "util/quote.h"

namespace vq::cmd {

void fakegameCmd(const Args& args) {
    FlagSet fs("fakegame");
    const std::string* listen = fs.String("listen", "127.0.0.1:16112", "UDP discovery address");
    const std::string* name =
        fs.String("name", "Velloquin Test", "game name shown in the LAN list");
    const std::string* from =
        fs.String("from", "", "replay a captured GAMEINFO packet (see: velloquin probe -out)");
    fs.parse(args);

    // Stays empty without -from, and that later decides between replaying a packet and making one
    // up.
    std::optional<Bytes> captured;
    if (!from->empty()) {
        auto data = platform::readFile(*from);
        if (!data) fatalLine(data.error().msg);
        if (!lan::isGameInfo(*data)) fatalf("{} is not a W3GS_GAMEINFO packet", *from);
        logf("replaying captured announcement for {}", quote(lan::gameName(*data)));
        captured = std::move(*data);
    }

    // Port 0 lets the system pick a free port. The listener must exist before the answer is built,
    // because the announcement carries the port it got.
    auto ln = platform::listenTcp("127.0.0.1:0");
    if (!ln) fatalLine(ln.error().msg);
    const uint16_t port = (*ln)->addr().port;
    lan::startEchoLoop(*ln, [](const std::string& remote) {
        logf("fake game: connection from {} (echoing)", remote);
    });

    auto udp = platform::listenUdp(*listen);
    if (!udp) fatalLine(udp.error().msg);
    logf("fake game {} on {}, tcp port {}", quote(*name), (*udp)->localAddr().str(), port);

    // A captured packet names the port of the game it came from, so it is rewritten to lead
    // players to the echo listener.
    const Bytes answer =
        captured ? lan::setGameInfoPort(*captured, port, false) : lan::fakeGameInfo(*name, port);
    // Answers searches until that fails, so the command ends only with an error. `answer` can be
    // captured by reference because this call does not return earlier.
    const Error err = lan::answerSearches(**udp, [&answer] { return answer; });
    fatalLine(err.msg);
}

}  // namespace vq::cmd
