// The header line every relay connection opens with: read by the relay from
// anyone who connects.
#include "fuzzutil.h"
#include "relayproto/protocol.h"

using namespace vq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto h = relayproto::parseHeader(fuzz::text(data, size));
    if (!h) {
        fuzz::check(!h.error().msg.empty(), "a refused header says why");
        return 0;
    }
    const std::string line = relayproto::toJSON(*h);
    auto again = relayproto::parseHeader(line);
    fuzz::check(again.ok(), "an encoded header decodes");
    fuzz::check(*again == *h, "a header survives encoding and decoding");
    fuzz::check(relayproto::toJSON(*again) == line, "encoding a header is stable");
    return 0;
}
