// The list lines a relay sends to every engine that watches a channel.
#include "fuzzutil.h"
#include "relayproto/protocol.h"

using namespace vq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto m = relayproto::parseListMsg(fuzz::text(data, size));
    if (!m) return 0;
    const std::string line = relayproto::toJSON(*m);
    auto again = relayproto::parseListMsg(line);
    fuzz::check(again.ok(), "an encoded list decodes");
    fuzz::check(again->Games == m->Games, "a list survives encoding and decoding");
    fuzz::check(relayproto::toJSON(*again) == line, "encoding a list is stable");
    return 0;
}
