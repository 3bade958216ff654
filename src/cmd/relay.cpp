// relay: the relay server command. Listens, then serves until it is asked
// to end (SIGTERM, SIGINT), and then ends with status 0 after its last log
// line; or until accepting fails for good, and then ends with status 1, so
// that a supervisor that restarts a failed service starts it again. With
// -metrics also serves its metrics page, on an address of its own.
#include "relay/relay.h"

#include "cmd/commands.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/signals.h"
#include "platform/thread.h"
#include "platform/usage.h"
#include "relay/metrics.h"
#include "relayproto/relaykey.h"
#include "util/log.h"
#include "util/options.h"
#include "util/version.h"

namespace vq::cmd {

void relayCmd(const Args& args) {
    FlagSet fs("relay");
    const std::string* listen = fs.String("listen", ":7112", "listen address");
    std::string* keyFile = fs.String(
        "key", "",
        "file with the relay's private key, created if missing: serves encrypted connections too");
    bool* plain = fs.Bool("plain", true, "serve plain connections (with -key)");
    const auto* idle = fs.Duration(
        "channel-idle", relay::relayChannelIdle,
        "forget a channel and its password once nobody has used it for this long (0: only when "
        "the channel table is full)");
    const std::string* metrics = fs.String(
        "metrics", "",
        "serve Prometheus metrics at /metrics on this address (off when empty; keep it off "
        "public networks)");
    fs.parse(args);
    if (!*plain && keyFile->empty()) {
        writeStderr("-plain=false needs -key: the relay would serve nobody\n" + fs.usage());
        exitProcess(2);
    }
    if (idle->count() < 0) {
        writeStderr("invalid value for flag -channel-idle: a duration cannot be negative\n" +
                    fs.usage());
        exitProcess(2);
    }

    relay::relaySettings s;
    s.plain = *plain;
    s.channelIdle = std::chrono::duration_cast<std::chrono::milliseconds>(*idle);
    if (!keyFile->empty()) {
        auto key = relayproto::loadRelayKey(*keyFile);
        if (!key) fatalf("relay key: {}", key.error().msg);
        if (key->created) logf("relay key created in {}", *keyFile);
        s.key = key->pair;
    }

    // One descriptor per connection: a default soft limit of about a
    // thousand would cap the relay far below what it can serve. Watchers and
    // connections before their header wait on the event loop's one thread;
    // a host takes four threads (its own and its multiplexer's three), a
    // joined player three (its own and the two copies), so the waiters are
    // sized for two per descriptor.
    auto lim = platform::raiseOpenFileLimit();
    if (!lim) logf("raise open file limit: {}", lim.error().msg);
    const std::string files = lim ? fmt::format("{}", *lim) : "unknown";
    // The relay holds no more connections than it has descriptors for.
    if (lim && *lim > 0)
        s.maxConnections = relay::connectionsForFileLimit(static_cast<size_t>(*lim));
    // Hosts and joins are served on threads of their own: no more of them
    // than the limit on threads in force leaves room for (the least of the
    // user's, the system's and the control group's).
    if (const auto tasks = platform::threadLimits().least())
        s.maxThreaded = relay::threadedForThreadLimit(*tasks);
    if (auto st = platform::prepareForThreads(lim ? 2 * static_cast<size_t>(*lim) : 4096); !st) {
        logf("{}", st.error().msg);
    }
    auto ln = platform::listenTcp(*listen);
    if (!ln) fatalf("listen: {}", ln.error().msg);
    const auto r = relay::relay::create(std::move(s));
    // Before any thread starts, so that every later one leaves the requests
    // to the watcher. The relay stops accepting, logs what it held, and the
    // command ends with status 0.
    if (Status st = platform::watchStopRequests([r](const std::string& name) { r->stop(name); });
        !st) {
        logf("{}; SIGTERM ends the relay at once", st.error().msg);
    }
    std::unique_ptr<relay::metricsServer> page;
    if (!metrics->empty()) {
        auto mln = platform::listenTcp(*metrics);
        if (!mln) fatalf("metrics: listen: {}", mln.error().msg);
        auto m =
            relay::metricsServer::start(*mln, [r] { return relay::metricsPage(r->figures()); });
        if (!m) fatalf("{}", m.error().msg);
        page = std::move(*m);
    }
    if (r->settings().key) {
        // The address players use: with the key, every connection of theirs
        // is encrypted.
        logf("relay listening on {}#{}", (*ln)->addr().str(),
             noise::keyToBase64(r->settings().key->pub));
        logf("relay serves {}", r->settings().plain ? "encrypted and plain connections"
                                                    : "encrypted connections only");
    } else {
        logf("relay listening on {}", (*ln)->addr().str());
    }
    // A line of its own: the address ends the line above, where scripts
    // read it.
    logf("relay version {}, open-file limit {}; {}", versionText(), files,
         relay::limitsText(r->settings()));
    if (page) logf("metrics on http://{}/metrics", page->addr());
    // The relay has logged why it stopped.
    (void)r->serve(*ln);
    exitProcess(r->stopped() ? 0 : 1);
}

}  // namespace vq::cmd
