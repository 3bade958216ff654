/*
 * Sends a player's bytes through two engines joined by a relay, first over plain and then over
 * encrypted connections, and last tries a wrong password, all on loopback ports. runSelftest sets
 * up the fake game and the relay once for the whole run, while roadRound makes new engines and a
 * new player for each round. Failures travel back as finished text: the first one ends the run,
 * and selftestCmd prints it. The order counts, since the password check needs the channel that the
 * plain round has opened with the right password.
 */
#include "cmd/selftest.h"

#include <array>

#include "cmd/commands.h"
#include "lan/fakehost.h"
#include "platform/thread.h"
#include "relay/relay.h"
#include "relayproto/noise.h"
#include "relayproto/protocol.h"
#include "util/log.h"
#include "util/options.h"
#include "util/quote.h"

namespace vq::cmd {

namespace net = vq::platform;

namespace {
// Gives failed calls one form, with the step in words and the error behind it. Checks that fail on
// a wrong value write their own line instead.
std::string failedAt(const char* step, const Error& e) {
    return fmt::format("selftest FAILED at {}: {}", step, e);
}
}  // namespace

namespace {

// One round of the road: a hosting and a watching engine on the relay at
// relayAddr, the second player's game waiting for the re-announced game and
// sending bytes through it. The OK line, or the failure.
struct roundResult {
    // Empty means that the round passed; only then does port hold a value other than its default
    // 0.
    std::optional<std::string> failure;
    uint16_t port = 0;  // the announced proxy port
};

// Gets the fake game and the relay from the caller and makes the rest itself. Each step depends on
// the one before: the announcement yields the port, the port yields the connection, and the echo
// over it proves the way there and back.
roundResult roadRound(const selftestSettings& s, const engine::engineTimings& timings,
                      const std::string& relayAddr, const std::string& channel,
                      const std::string& gameAddr, uint16_t hostPort) {
    engine::Config host = engine::defaultConfig();
    host.Relay = relayAddr;
    host.Channel = channel;
    host.Pass = s.pass;
    host.GameAddr = gameAddr;
    // With no target, ensureAdvert opens no socket for announcing, so the hosting engine sends
    // none and what the client hears is the watcher's work.
    host.AdvertiseTo = "";
    engine::Engine::create(host, timings)->Start();

    // Opened before the watching engine is configured, because its address is the target that
    // engine announces to.
    auto clientUdp = net::listenUdp("127.0.0.1:0");
    if (!clientUdp) return {failedAt("fake client udp", clientUdp.error())};
    net::UdpSocket& client = **clientUdp;

    engine::Config watch = engine::defaultConfig();
    watch.Relay = relayAddr;
    watch.Channel = channel;
    watch.Pass = s.pass;
    // The watcher offers nothing and knows no local game, so a game it announces must have come to
    // it through the relay.
    watch.Offer = false;
    watch.GameAddr = "";
    watch.AdvertiseTo = client.localAddr().str();
    engine::Engine::create(watch, timings)->Start();

    // The second player's game: wait for the re-announced game.
    client.setReadDeadline(net::deadlineIn(s.announcementWait));
    std::array<uint8_t, 4096> buf;
    Bytes pkt;
    // Other packets are skipped. The deadline was set once before the loop, so they do not prolong
    // the wait.
    for (;;) {
        auto n = client.recv(buf);
        if (!n) return {failedAt("waiting for the announcement", n.error())};
        pkt.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        if (lan::isGameInfo(pkt)) break;
    }
    const std::string name = lan::gameName(pkt);
    if (name != selftestGameName)
        return {fmt::format("selftest FAILED: announced game name {}", quote(name))};
    const uint16_t announced = lan::gameInfoPorts(pkt).le;
    // The fake game listens on this same machine. If the announcement kept the host port, the
    // player would reach it directly and the echo would succeed without touching the relay.
    if (announced == hostPort) {
        return {fmt::format("selftest FAILED: announcement still points at the host port {}",
                            hostPort)};
    }

    auto tunnel = net::dialTcp("127.0.0.1:" + std::to_string(announced), s.tunnelTimeout);
    if (!tunnel) return {failedAt("connecting to the advertised proxy port", tunnel.error())};
    const std::string payload = selftestPayload;
    if (Status st = (*tunnel)->write(payload); !st)
        return {failedAt("writing through the tunnel", st.error())};
    (*tunnel)->setReadDeadline(net::deadlineIn(s.tunnelTimeout));
    // Sized to the payload, 18 bytes, because TCP may deliver the echo in pieces: readFull goes on
    // until the buffer is full or the deadline passes.
    Bytes echoed(payload.size());
    if (Status st = net::readFull(**tunnel, echoed); !st) {
        return {failedAt("reading through the tunnel", st.error())};
    }
    if (toString(echoed) != payload)
        return {fmt::format("selftest FAILED: echoed {}", quote(toString(echoed)))};
    return {std::nullopt, announced};
}

}  // namespace

std::optional<std::string> runSelftest(const selftestSettings& s,
                                       const std::function<void(const std::string&)>& ok) {
    // The fake hosting game: an echo listener and discovery answers.
    auto gameTcp = net::listenTcp("127.0.0.1:0");
    if (!gameTcp) return failedAt("fake game listener", gameTcp.error());
    const uint16_t hostPort = (*gameTcp)->addr().port;
    lan::startEchoLoop(*gameTcp, nullptr);
    auto gameUdp = net::listenUdp("127.0.0.1:0");
    if (!gameUdp) return failedAt("fake game udp", gameUdp.error());
    const Bytes answer = lan::fakeGameInfo(selftestGameName, hostPort);
    // The answering thread cannot be waited for and may outlive this function, so it holds its own
    // reference to the socket and its own copy of the answer.
    net::UdpSocketPtr gameSock = *gameUdp;
    (void)net::spawn(
        [gameSock, answer] { (void)lan::answerSearches(*gameSock, [&] { return answer; }); });

    auto relayLn = net::listenTcp("127.0.0.1:0");
    if (!relayLn) return failedAt("relay listener", relayLn.error());
    net::ListenerPtr ln = *relayLn;
    // Only the checks' own lines are shown: the relay's lines and the
    // diagnostics of every multiplexer in this process stay out.
    const auto silent = [](const std::string&) {};
    relay::relaySettings quiet;
    quiet.log = silent;
    // A key of its own: the relay serves plain and encrypted connections.
    auto key = noise::generateKeyPair();
    if (!key) return failedAt("relay key", key.error());
    quiet.key = std::make_shared<const noise::keyPair>(*key);
    auto relayThread = net::Thread::start([ln, quiet] { (void)relay::serveRelay(ln, quiet); });
    if (!relayThread) return failedAt("relay", relayThread.error());
    // The relay ends with the checks, whatever their outcome: closing its
    // listener ends its serving, which the thread's end then waits for.
    struct relayEnd {
        net::ListenerPtr ln;
        net::Thread& t;
        // The listener has to be closed before the join; the other way round, the join would wait
        // for a relay that is still serving. As ending is declared after the thread, it is
        // destroyed first, on each return below, while its reference to the thread is still valid.
        ~relayEnd() {
            ln->close();
            t.join();
        }
    } ending{ln, *relayThread};
    engine::engineTimings timings = s.timings;
    // A log function supplied by the caller is kept; only an unset one is silenced.
    if (!timings.mux.log) timings.mux.log = silent;
    const std::string relayAddr = ln->addr().str();
    const std::string gameAddr = gameSock->localAddr().str();

    roundResult plain = roadRound(s, timings, relayAddr, s.channel, gameAddr, hostPort);
    if (plain.failure) return plain.failure;
    ok(fmt::format(
        "selftest OK: channel list carried the game, announcement rewritten to port {}, {} "
        "bytes travelled game -> relay -> game",
        plain.port, std::string_view(selftestPayload).size()));

    // The key behind "#" is what makes the engines connect encrypted; host and port are those of
    // the plain round.
    const std::string keyed = relayAddr + "#" + noise::keyToBase64(key->pub);
    // A channel of its own keeps this round apart from the engines of the plain round, which
    // nothing here stops.
    roundResult enc = roadRound(s, timings, keyed, s.channel + "-encrypted", gameAddr, hostPort);
    if (enc.failure) return "encrypted: " + *enc.failure;
    ok(fmt::format("selftest OK: the same through encrypted relay connections, port {}", enc.port));

    // Uses the channel of the plain round on purpose. On a channel the relay did not know yet, the
    // wrong password would be the first one and would be accepted.
    auto wrong =
        relayproto::dialRelay(relayAddr, s.passwordTimeout, "watch", s.channel, s.wrongPass, "");
    if (!wrong) return failedAt("connecting with a wrong password", wrong.error());
    (*wrong)->setReadDeadline(net::deadlineIn(s.passwordTimeout));
    std::array<uint8_t, 256> reply;
    std::string got;
    // A failed read leaves got empty, so silence or a closed connection counts as a missing
    // rejection below.
    if (auto n = (*wrong)->read(reply); n)
        got.assign(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(*n));
    (*wrong)->close();
    if (got.find("wrong password") == std::string::npos) {
        return fmt::format("selftest FAILED: wrong password was not rejected ({})", quote(got));
    }
    ok("selftest OK: wrong channel password rejected");
    return std::nullopt;
}

void selftestCmd(const Args& args) {
    FlagSet fs("selftest");
    fs.parse(args);
    // Runs with the default settings; each OK line is logged as soon as its check has passed, so
    // the output shows how far a failed run came.
    const auto failure =
        runSelftest(selftestSettings{}, [](const std::string& line) { logLine(line); });
    if (failure) fatalLine(*failure);
}

}  // namespace vq::cmd
