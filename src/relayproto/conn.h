// conn: the buffered line reader over a connection, forwardingConn (the base
// of connection wrappers) and bufferedConn, a connection whose header line
// was already read through such a reader.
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
    // The same without waiting (Conn::tryRead).
    size_t tryRead(std::span<uint8_t> buf);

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

// A connection that hands every call to another one, for wrappers that
// change one thing: they override only that. copyTo and tryRead are not
// forwarded, so that a copy reads through the wrapper's own read, and a
// wrapper that changes what read gives never passes the inner bytes on
// unchanged (tryRead gives none unless the wrapper says otherwise).
class forwardingConn : public platform::Conn {
public:
    explicit forwardingConn(platform::ConnPtr inner) : inner_(std::move(inner)) {}

    Result<size_t> read(std::span<uint8_t> buf) override { return inner_->read(buf); }
    using Conn::write;
    Status write(std::span<const uint8_t> data) override { return inner_->write(data); }
    using Conn::tryWrite;
    Result<size_t> tryWrite(std::span<const std::span<const uint8_t>> parts) override {
        return inner_->tryWrite(parts);
    }
    bool writesWithoutWaiting() const override { return inner_->writesWithoutWaiting(); }
    Status waitWritable(platform::Deadline d) override { return inner_->waitWritable(d); }
    std::optional<SendBacklog> sendBacklog() override { return inner_->sendBacklog(); }
    void limitUnsent(size_t bytes) override { inner_->limitUnsent(bytes); }
    void close() override { inner_->close(); }
    std::string localAddr() const override { return inner_->localAddr(); }
    std::string remoteAddr() const override { return inner_->remoteAddr(); }
    void setReadDeadline(platform::Deadline d) override { inner_->setReadDeadline(d); }
    void setWriteDeadline(platform::Deadline d) override { inner_->setWriteDeadline(d); }
    void setDeadline(platform::Deadline d) override { inner_->setDeadline(d); }

protected:
    const platform::ConnPtr inner_;
};

// A connection paired with the reader that consumed its header line: reads
// go through the reader, everything else straight to the connection.
class bufferedConn final : public forwardingConn {
public:
    bufferedConn(platform::ConnPtr conn, std::unique_ptr<LineReader> r)
        : forwardingConn(std::move(conn)), r_(std::move(r)) {}

    Result<size_t> read(std::span<uint8_t> buf) override { return r_->read(buf); }
    size_t tryRead(std::span<uint8_t> buf) override { return r_->tryRead(buf); }

private:
    std::unique_ptr<LineReader> r_;
};

}  // namespace vq::relayproto
