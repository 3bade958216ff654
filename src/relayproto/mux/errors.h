// errors: the multiplexer's error values, by their exact texts. Internal.
#pragma once

#include "util/result.h"

namespace vq::mux {

inline Error sessionShutdownError() {
    return makeError(Error::Closed, "session shutdown");
}
inline Error streamsExhaustedError() {
    return makeError(Error::Other, "streams exhausted");
}
inline Error remoteGoAwayError() {
    return makeError(Error::Other, "remote end is not accepting connections");
}
inline Error connectionResetError() {
    return makeError(Error::Other, "connection reset");
}
inline Error streamClosedError() {
    return makeError(Error::Closed, "stream closed");
}
inline Error writeTimeoutError() {
    return makeError(Error::Timeout, "connection write timeout");
}
inline Error deadlineError() {
    return makeError(Error::Timeout, "i/o deadline reached");
}
inline Error keepAliveTimeoutError() {
    return makeError(Error::Timeout, "keepalive timeout");
}
inline Error eofError() {
    return makeError(Error::Eof, "EOF");
}

}  // namespace vq::mux
