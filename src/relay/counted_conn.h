// counted_conn: a connection that counts the bytes written to it, for the
// relay's byte counters. Owns nothing but its reference to the connection
// it passes everything to; the counter outlives it.
#pragma once

#include <memory>

#include "platform/net.h"
#include "relay/stats.h"

namespace vq::relay {

class countedConn final : public platform::Conn {
public:
    countedConn(platform::ConnPtr inner, relayStats::counter& written)
        : inner(std::move(inner)), written(written) {}

    Result<size_t> read(std::span<uint8_t> buf) override { return inner->read(buf); }
    using Conn::write;
    Status write(std::span<const uint8_t> data) override {
        Status st = inner->write(data);
        if (st) relayStats::add(written, data.size());
        return st;
    }
    using Conn::tryWrite;
    Result<size_t> tryWrite(std::span<const std::span<const uint8_t>> parts) override {
        auto n = inner->tryWrite(parts);
        if (n && *n > 0) relayStats::add(written, *n);
        return n;
    }
    void close() override { inner->close(); }
    std::string localAddr() const override { return inner->localAddr(); }
    std::string remoteAddr() const override { return inner->remoteAddr(); }
    void setReadDeadline(platform::Deadline d) override { inner->setReadDeadline(d); }
    void setWriteDeadline(platform::Deadline d) override { inner->setWriteDeadline(d); }
    void setDeadline(platform::Deadline d) override { inner->setDeadline(d); }
    // The connection's own copy loop (a multiplexer stream hands its bytes
    // over without a thread between), writing to dst as it is.
    Error copyTo(platform::Conn& dst, const platform::CopyOptions& o) override {
        return inner->copyTo(dst, o);
    }

private:
    const platform::ConnPtr inner;
    relayStats::counter& written;
};

}  // namespace vq::relay
