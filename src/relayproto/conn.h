// conn: the buffered line reader over a connection and bufferedConn, a
// connection whose header line was already read through such a reader.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "platform/net.h"
#include "util/bytes.h"

namespace vq::relayproto {

// The largest line, its line feed included, that a reader accepts.
constexpr size_t maxLineSize = 262144;

// Reads lines from a connection through a buffer that grows as a line needs,
// up to maxLineSize. Owned by one reading thread.
class LineReader {
public:
    explicit LineReader(platform::ConnPtr conn, size_t maxLine = maxLineSize)
        : conn_(std::move(conn)), max_(maxLine) {}
    // A reader that already holds these bytes, read from the connection by
    // someone else: they come first.
    LineReader(platform::ConnPtr conn, Bytes buffered, size_t maxLine = maxLineSize)
        : conn_(std::move(conn)), max_(maxLine), buf_(std::move(buffered)), end_(buf_.size()) {}

    // Returns the next line with its line feed. "line too long" when the
    // buffer fills without one; other read errors unchanged, and a partial
    // line is then dropped.
    Result<std::string> readLine();

    // Returns bytes already buffered first, then reads the connection directly.
    Result<size_t> read(std::span<uint8_t> buf);

    const platform::ConnPtr& conn() const { return conn_; }

private:
    platform::ConnPtr conn_;
    size_t max_;
    Bytes buf_;  // buffered bytes live in buf_[start_, end_)
    size_t start_ = 0, end_ = 0;
};

// Ends a connection after a reply (an error line) without losing the reply:
// the sending side is closed first, then what the peer still sends is read
// and dropped until it closes too, for up to the limit and 64 KiB. A socket
// closed with received bytes unread answers them with a reset, and the
// peer's system may then drop the reply before it is read (Windows does).
void closeAfterReply(platform::TcpConn& c, std::chrono::milliseconds limit);

// A connection paired with the reader that consumed its header line: reads
// go through the reader, everything else straight to the connection.
class bufferedConn final : public platform::Conn {
public:
    bufferedConn(platform::ConnPtr conn, std::unique_ptr<LineReader> r)
        : Conn_(std::move(conn)), r_(std::move(r)) {}

    Result<size_t> read(std::span<uint8_t> buf) override { return r_->read(buf); }
    using Conn::write;
    Status write(std::span<const uint8_t> data) override { return Conn_->write(data); }
    using Conn::tryWrite;
    Result<size_t> tryWrite(std::span<const std::span<const uint8_t>> parts) override {
        return Conn_->tryWrite(parts);
    }
    void close() override { Conn_->close(); }
    std::string localAddr() const override { return Conn_->localAddr(); }
    std::string remoteAddr() const override { return Conn_->remoteAddr(); }
    void setReadDeadline(platform::Deadline d) override { Conn_->setReadDeadline(d); }
    void setWriteDeadline(platform::Deadline d) override { Conn_->setWriteDeadline(d); }
    void setDeadline(platform::Deadline d) override { Conn_->setDeadline(d); }

private:
    platform::ConnPtr Conn_;
    std::unique_ptr<LineReader> r_;
};

}  // namespace vq::relayproto
