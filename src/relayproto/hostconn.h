// hostconn: the host's end of a "host" connection, as its multiplexer
// session reads it. A relay that takes the host answers with frames (the
// first acknowledges the control stream); one that refuses the header
// answers with its error line instead and closes. hostConn tells the two
// apart by the first bytes, so that a refusal ends the session with the
// relay's own words and never reaches the multiplexer as frames.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "relayproto/conn.h"
#include "util/bytes.h"

namespace vq::relayproto {

class hostConn final : public forwardingConn {
public:
    // accepted runs once, on the reading thread, when the relay's first
    // bytes are frames: the relay took the host.
    hostConn(platform::ConnPtr conn, std::function<void()> accepted);

    // For the session's one reader. The relay's frames pass unchanged. After
    // an error line, reads fail with the line's text and read nothing more.
    // First bytes that open a JSON object but are no error line with a text
    // (cut short, another object) pass unchanged too: the session then
    // finds them no frames.
    Result<size_t> read(std::span<uint8_t> buf) override;

    // The relay's reason once its error line has been read.
    std::optional<std::string> refusal();

private:
    // Reads the first bytes; for a JSON object, on to the end of its line.
    Status lookAtFirstBytes();

    std::function<void()> accepted_;
    // The reader's own: reads take no lock.
    bool looked_ = false;
    bool refused_ = false;
    Bytes pending_;  // first bytes, handed on before further reads
    size_t at_ = 0;
    std::mutex mu_;
    std::optional<std::string> refusal_;  // guarded by mu_
};

}  // namespace vq::relayproto
