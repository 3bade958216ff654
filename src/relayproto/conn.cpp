/*
 * Reads lines and then raw bytes from one connection, both through the window buf_[start_, end_).
 * readLine may take in more than its line; read and tryRead hand out that rest before they turn to
 * the connection, so the stream keeps its order across the switch. closeAfterReply stands apart
 * and ends a bare TCP connection.
 */
#include "relayproto/conn.h"

#include <algorithm>
#include <cstring>

namespace vq::relayproto {

namespace {
constexpr size_t initialBuffer = 4096;
}

Result<std::string> LineReader::readLine() {
    size_t scanned = start_;
    for (;;) {
        const auto first = buf_.begin() + static_cast<std::ptrdiff_t>(scanned);
        const auto last = buf_.begin() + static_cast<std::ptrdiff_t>(end_);
        if (auto nl = std::find(first, last, uint8_t('\n')); nl != last) {
            const auto from = buf_.begin() + static_cast<std::ptrdiff_t>(start_);
            std::string line(from, nl + 1);
            start_ = static_cast<size_t>(nl + 1 - buf_.begin());
            if (start_ == end_) start_ = end_ = 0;
            return line;
        }
        scanned = end_;
        const size_t pending = end_ - start_;
        // A line feed at byte max_ was already found above, so a line of exactly max_ bytes
        // passes. Pending is below max_ from here on, so the resize below leaves room to read
        // into.
        if (pending >= max_) return errorf("line too long");
        // Make room: move the pending bytes to the front, grow when full.
        if (start_ > 0) {
            std::memmove(buf_.data(), buf_.data() + start_, pending);
            // The search position moves with the bytes: with start_ 30 and end_ 40, scanned goes
            // from 40 to 10.
            scanned -= start_;
            start_ = 0;
            end_ = pending;
        }
        if (end_ == buf_.size())
            buf_.resize(std::min(max_, std::max(initialBuffer, buf_.size() * 2)));
        auto n = conn_->read(std::span(buf_.data() + end_, buf_.size() - end_));
        if (!n) {
            start_ = end_ = 0;  // a partial line is no message
            return n.error();
        }
        end_ += *n;
    }
}

Result<size_t> LineReader::read(std::span<uint8_t> buf) {
    if (start_ == end_) {
        if (!buf_.empty()) Bytes().swap(buf_);  // drained: reads go straight through
        return conn_->read(buf);
    }
    const size_t n = std::min(buf.size(), end_ - start_);
    std::memcpy(buf.data(), buf_.data() + start_, n);
    start_ += n;
    if (start_ == end_) start_ = end_ = 0;
    return n;
}

size_t LineReader::tryRead(std::span<uint8_t> buf) {
    if (start_ == end_) return conn_->tryRead(buf);
    auto n = read(buf);  // only the buffered bytes: no wait
    return n ? *n : 0;
}

void closeAfterReply(platform::TcpConn& c, std::chrono::milliseconds limit) {
    if (c.closeWrite()) {
        // Set once for the whole loop, so a peer that sends slowly cannot stretch the wait.
        c.setReadDeadline(platform::deadlineIn(limit));
        uint8_t buf[4096];
        for (size_t dropped = 0; dropped < 65536;) {
            auto n = c.read(buf);
            if (!n) break;
            dropped += *n;
        }
    }
    c.close();
}

}  // namespace vq::relayproto
