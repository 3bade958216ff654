// The game record lines a host sends on its control stream, read by the
// relay and passed on to every watcher.
#include "fuzzutil.h"
#include "relayproto/protocol.h"

using namespace vq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto g = relayproto::parseGameInfo(fuzz::text(data, size));
    if (!g) return 0;
    const std::string line = relayproto::toJSON(*g);
    auto again = relayproto::parseGameInfo(line);
    fuzz::check(again.ok(), "an encoded game record decodes");
    fuzz::check(*again == *g, "a game record survives encoding and decoding");
    fuzz::check(relayproto::toJSON(*again) == line, "encoding a game record is stable");
    return 0;
}
