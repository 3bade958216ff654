// memconn: a connected pair of in-memory connections, for tests and fuzz
// targets that drive a protocol without sockets. What one end writes the
// other reads, through a bounded buffer per direction. A read returns bytes
// of at most one write, so the writer decides how the reader sees the stream
// split. Deadlines, close and half-close behave as they do on TCP.
#pragma once

#include <memory>
#include <string>

#include "platform/net.h"
#include "util/bytes.h"

namespace vq::testing {

class memConn;
using memConnPtr = std::shared_ptr<memConn>;

struct memConnPair {
    memConnPtr a, b;
};

// Each direction buffers up to capacity bytes; a writer waits for room
// beyond that.
memConnPair memPipe(size_t capacity = 64 * 1024);

class memConn final : public platform::Conn {
public:
    struct shared;
    memConn(std::shared_ptr<shared> s, int side);
    ~memConn() override;

    // Error::Eof once the other end closed or half-closed and everything
    // was read; Error::Closed after close(); Error::Timeout at the deadline.
    Result<size_t> read(std::span<uint8_t> buf) override;
    // Fails with "broken pipe" once the other end closed.
    using Conn::write;
    Status write(std::span<const uint8_t> data) override;
    // Takes what fits into the buffer now.
    using Conn::tryWrite;
    Result<size_t> tryWrite(std::span<const std::span<const uint8_t>> parts) override;
    void close() override;
    // The other end reads the end of the stream; this end can still read.
    void closeWrite();
    std::string localAddr() const override;
    std::string remoteAddr() const override;
    void setReadDeadline(platform::Deadline d) override;
    void setWriteDeadline(platform::Deadline d) override;

private:
    std::shared_ptr<shared> s_;
    const int side_;  // 0 for a, 1 for b
};

}  // namespace vq::testing
