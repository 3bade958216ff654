/*
 * Builds the starting configuration; password and Game.dll path stay empty, the peer list absent.
 */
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

}  // namespace vq::engine
