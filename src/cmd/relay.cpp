// relay: the relay server command. Listens, then serves until accepting
// fails for good.
#include "relay/relay.h"

#include "cmd/commands.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "util/log.h"
#include "util/options.h"

namespace vq::cmd {

void relayCmd(const Args& args) {
    FlagSet fs("relay");
    const std::string* listen = fs.String("listen", ":7112", "listen address");
    fs.parse(args);

    // One descriptor per connection: a default soft limit of about a
    // thousand would cap the relay far below what it can serve. Up to two
    // threads per connection wait at once.
    auto lim = platform::raiseOpenFileLimit();
    if (!lim) logf("raise open file limit: {}", lim.error().msg);
    if (auto st = platform::prepareForThreads(lim ? 2 * static_cast<size_t>(*lim) : 4096); !st) {
        logf("{}", st.error().msg);
    }
    auto ln = platform::listenTcp(*listen);
    if (!ln) fatalf("listen: {}", ln.error().msg);
    logf("relay listening on {}", (*ln)->addr().str());
    (void)relay::serveRelay(*ln);
}

}  // namespace vq::cmd
