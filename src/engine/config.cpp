#include "engine/config.h"

namespace vq::engine {

Config defaultConfig() {
    Config c;
    c.Relay = defaultRelay;
    c.Channel = defaultChannel;
    c.Offer = true;
    c.GameAddr = defaultGameAddr;
    c.AdvertiseTo = defaultGameAddr;
    return c;
}

bool endsSession(relaySession s, const Config& opened, const Config& now) {
    const bool relay =
        opened.Relay != now.Relay || opened.Channel != now.Channel || opened.Pass != now.Pass;
    return relay || (s == relaySession::host && opened.Offer != now.Offer);
}

}  // namespace vq::engine
