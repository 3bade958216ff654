// The error line a relay sends before it closes a refused connection; the
// engine tries every line it reads as one.
#include "fuzzutil.h"
#include "relayproto/protocol.h"

using namespace vq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto e = relayproto::parseErrorMsg(fuzz::text(data, size));
    if (!e) return 0;
    const std::string line = relayproto::toJSON(*e);
    auto again = relayproto::parseErrorMsg(line);
    fuzz::check(again.ok(), "an encoded error line decodes");
    fuzz::check(again->Error == e->Error, "an error line survives encoding and decoding");
    return 0;
}
