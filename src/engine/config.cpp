/*
 * Supplies the settings an instance starts with, and decides by comparing two configurations
 * whether a running relay session can outlast a change of the settings.
 */
#include "engine/config.h"

#include "lan/w3gs.h"
#include "platform/net.h"
#include "relayproto/protocol.h"

namespace vq::engine {

Config defaultConfig() {
    Config c;
    c.Relay = platform::joinHostPort(defaultRelayHost, relayproto::defaultRelayPort);
    c.Channel = defaultChannel;
    c.Offer = true;
    c.GameAddr = platform::joinHostPort(localGameHost, lan::standardGamePort);
    // Copied from GameAddr, so it has to come after the line that sets it.
    c.AdvertiseTo = c.GameAddr;
    return c;
}

bool endsSession(relaySession s, const Config& opened, const Config& now) {
    const bool relay =
        opened.Relay != now.Relay || opened.Channel != now.Channel || opened.Pass != now.Pass;
    return relay || (s == relaySession::host && opened.Offer != now.Offer);
}

}  // namespace vq::engine
