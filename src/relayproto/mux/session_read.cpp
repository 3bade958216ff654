// The frame reader: one thread per session reads frames in order and
// dispatches them to streams, the ping table and the go-away handling.
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "relayproto/mux/errors.h"
#include "relayproto/mux/session.h"

namespace vq::mux {
namespace {

// The read buffer starts small and grows while reads fill it (bulk data,
// many frames per read), up to maxReadBuffer; it shrinks again after
// shrinkAfter reads that brought little.
constexpr size_t readBufferSize = 32 * 1024;
constexpr size_t maxReadBuffer = 256 * 1024;
constexpr int shrinkAfter = 64;

}  // namespace

// Buffered reads from the connection; large payloads go straight to their
// stream's buffer. Before every read from the connection, which may wait,
// beforeRead runs (it wakes the readers whose data arrived).
class Session::frameReader {
public:
    frameReader(platform::Conn& c, std::function<void()> before)
        : conn(c), beforeRead(std::move(before)), buf(readBufferSize) {}

    Status readHeader(header& h) {
        if (end - pos < headerSize) {
            if (auto st = fill(headerSize); !st) return st;
        }
        h = decodeHeader(&buf[pos]);
        pos += headerSize;
        return ok();
    }

    // Fills dst completely.
    Status readInto(std::span<uint8_t> dst) {
        while (!dst.empty()) {
            if (pos == end && dst.size() >= buf.size() / 2) {
                beforeRead();
                auto n = conn.read(dst);
                if (!n) return n.error();
                dst = dst.subspan(*n);
                continue;
            }
            if (pos == end) {
                if (auto st = fill(1); !st) return st;
            }
            const size_t n = std::min(dst.size(), end - pos);
            std::memcpy(dst.data(), &buf[pos], n);
            pos += n;
            dst = dst.subspan(n);
        }
        return ok();
    }

    // The buffered bytes, up to max; reads when none are buffered.
    Result<std::span<const uint8_t>> peek(size_t max) {
        if (pos == end) {
            if (auto st = fill(1); !st) return st.error();
        }
        // The span points into buf and holds only until the next fill. Nothing is used up until
        // consume(), which must not be given more than was peeked.
        return std::span<const uint8_t>(&buf[pos], std::min(max, end - pos));
    }
    void consume(size_t n) { pos += n; }

    Status skip(size_t n) {
        while (n > 0) {
            if (pos == end) {
                if (auto st = fill(1); !st) return st;
            }
            // A payload larger than the buffer is dropped in pieces of at most 32768 bytes.
            const size_t k = std::min(n, end - pos);
            pos += k;
            n -= k;
        }
        return ok();
    }

private:
    // Reads until at least want bytes are buffered.
    Status fill(size_t want) {
        if (pos > 0) {
            std::memmove(buf.data(), &buf[pos], end - pos);
            end -= pos;
            pos = 0;
        }
        if (end == 0 && buf.size() > readBufferSize && quietReads >= shrinkAfter) {
            std::vector<uint8_t>(readBufferSize).swap(buf);
            quietReads = 0;
        }
        while (end < want) {
            beforeRead();
            const size_t space = buf.size() - end;
            auto n = conn.read(std::span<uint8_t>(buf).subspan(end));
            if (!n) return n.error();
            end += *n;
            if (*n == space && buf.size() < maxReadBuffer) {
                buf.resize(buf.size() * 2);
                quietReads = 0;
            } else if (*n < readBufferSize / 8) {
                quietReads++;
            }
        }
        return ok();
    }

    platform::Conn& conn;
    const std::function<void()> beforeRead;
    std::vector<uint8_t> buf;
    size_t pos = 0, end = 0;
    int quietReads = 0;
};

void Session::readLoop() {
    // A stream whose reader is woken only once the frames that follow (of
    // the same stream, already here) are in too, or before the next wait.
    StreamPtr wakeLater;
    size_t unwoken = 0;  // bytes committed to it since
    const auto flush = [&] {
        if (wakeLater) std::exchange(wakeLater, nullptr)->wakeReaders();
        unwoken = 0;
    };
    frameReader fr(*conn, flush);
    for (;;) {
        header h;
        if (auto st = fr.readHeader(h); !st) {
            flush();
            end(st.error());
            return;
        }
        // Not too late either: the reader frees window as it reads.
        if (wakeLater &&
            (h.type != typeData || h.streamId != wakeLater->id() || unwoken >= cfg.maxWindow / 4)) {
            flush();
        }
        if (h.type == typeData) unwoken += h.length;
        if (h.version != protoVersion) {
            if (!closed()) diag(fmt::format("invalid protocol version {}", h.version));
            end(errorf("invalid protocol version"));
            return;
        }
        if (h.type > typeGoAway) {
            if (!closed()) diag(fmt::format("invalid msg type {}", h.type));
            end(errorf("invalid msg type"));
            return;
        }
        switch (h.type) {
            case typeData:
            case typeWindowUpdate:
                if (auto st = handleStreamFrame(fr, h, wakeLater); !st) {
                    flush();
                    goAwayAndEnd(st.error());
                    return;
                }
                break;
            case typePing:
                handlePing(h);
                break;
            case typeGoAway:
                if (!handleGoAway(h)) return;
                break;
        }
    }
}

Status Session::incomingStream(uint32_t id) {
    enum { queued, duplicate, refused, refusedFirst } outcome;
    StreamPtr handOver;  // to incoming, accepted at once
    {
        std::lock_guard lock(mu);
        if (ended) return ok();
        if (goAwaySent) {
            outcome = refused;
        } else if (streams.contains(id)) {
            outcome = duplicate;
        } else if (incoming && !dropIncoming) {
            handOver = std::make_shared<Stream>(Stream::key{}, id, streamState::synReceived,
                                                weak_from_this(), sendq, spinToken, conn, cfg);
            streams.emplace(id, handOver);
            outcome = queued;
        } else if (acceptQueue.size() < cfg.backlog) {
            auto s = std::make_shared<Stream>(Stream::key{}, id, streamState::synReceived,
                                              weak_from_this(), sendq, spinToken, conn, cfg);
            if (dropIncoming) s->neverRead();
            streams.emplace(id, s);
            acceptQueue.push_back(std::move(s));
            changed.notify_all();
            outcome = queued;
        } else {
            outcome = backlogLogged ? refused : refusedFirst;
            backlogLogged = true;
        }
    }
    switch (outcome) {
        case queued:
            if (handOver) {
                // Served first: the ACK is on nobody's way.
                incoming(handOver);
                handOver->acceptFromReader();
            }
            return ok();
        case duplicate:
            diag(fmt::format("duplicate stream initiated: {}", id));
            return errorf("duplicate stream initiated");
        case refusedFirst:
            diag(fmt::format("accept backlog of {} streams full, resetting new streams",
                             cfg.backlog));
            break;
        case refused:
            break;
    }
    sendq->pushFromReader(header{protoVersion, typeWindowUpdate, flagRST, id, 0}, false);
    return ok();
}

Status Session::handleStreamFrame(frameReader& fr, const header& h, StreamPtr& wakeLater) {
    if (h.flags & flagSYN) {
        if (auto st = incomingStream(h.streamId); !st) return st;
    }
    StreamPtr s;
    {
        std::lock_guard lock(mu);
        if (auto it = streams.find(h.streamId); it != streams.end()) s = it->second;
    }
    if (!s) {
        // A stream that is gone: skip its payload to keep the framing.
        if (h.type == typeData && h.length > 0) return fr.skip(h.length);
        return ok();
    }
    if (h.flags & (flagACK | flagFIN | flagRST)) {
        bool acked = false, removed = false;
        if (auto st = s->processFlags(h.flags, &acked, &removed); !st) {
            diag(fmt::format("{} on stream {}", st.error().msg, h.streamId));
            return st;
        }
        if (acked || removed) {
            std::lock_guard lock(mu);
            if (removed) {
                forgetLocked(h.streamId, s.get());
            } else if (awaitingAck.erase(h.streamId) > 0) {
                changed.notify_all();
            }
        }
    }
    if (h.type == typeWindowUpdate) {
        s->addSendWindow(h.length);
        return ok();
    }
    if (h.length == 0) return ok();
    recvBuffer::spans space;
    platform::Conn* sink = nullptr;
    switch (s->reserveRecv(h.length, &space, &sink)) {
        case Stream::recvPlan::exceeded:
            diag(fmt::format("recv window exceeded on stream {} by a frame of {} bytes", h.streamId,
                             h.length));
            return errorf("recv window exceeded");
        case Stream::recvPlan::drop:
            return fr.skip(h.length);
        case Stream::recvPlan::deliver:
            return deliver(fr, *s, *sink, h.length);
        case Stream::recvPlan::buffer:
            break;
    }
    Status st = fr.readInto(space[0]);
    if (st) st = fr.readInto(space[1]);
    s->commitRecv(h.length, bool(st));
    if (st) wakeLater = std::move(s);
    return st;
}

// Hands a data frame's payload to the stream's copy destination as far as
// it takes it without waiting; the rest waits in the stream's buffer.
Status Session::deliver(frameReader& fr, Stream& s, platform::Conn& sink, uint32_t n) {
    // Counts the payload bytes still in the connection's stream. With n 10000, a peek of 6000
    // taken whole leaves 4000; if the next write takes 1000 of those, the loop stops and 3000 go
    // to the stream's buffer.
    size_t left = n;
    std::optional<Error> sinkFailure;
    while (left > 0) {
        auto avail = fr.peek(left);
        if (!avail) {
            // Every way out passes through endDelivery(), because reserveRecv() handed out the
            // destination on that condition.
            s.endDelivery(0, false, nullptr);
            return avail.error();
        }
        auto w = sink.tryWrite(*avail);
        if (!w) {
            // A failing destination is the stream's trouble, not the session's: the untaken bytes
            // are skipped below and the frame still counts as read.
            sinkFailure = w.error();
            break;
        }
        fr.consume(*w);
        left -= *w;
        if (*w < avail->size()) break;  // full for now
    }
    Status st = ok();
    size_t buffered = 0;
    recvBuffer::spans space;
    if (left > 0 && !sinkFailure && s.reserveRest(left, &space)) {
        buffered = left;
        st = fr.readInto(space[0]);
        if (st) st = fr.readInto(space[1]);
    } else if (left > 0) {
        st = fr.skip(left);
    }
    s.endDelivery(buffered, bool(st), sinkFailure ? &*sinkFailure : nullptr);
    return st;
}

void Session::handlePing(const header& h) {
    if (h.flags & flagSYN) {
        // Answered without holding up the reading; a peer that floods pings
        // while not reading loses replies.
        sendq->pushFromReader(header{protoVersion, typePing, flagACK, 0, h.length}, true);
        return;
    }
    std::lock_guard lock(mu);
    if (pingActive && !pingReplied && h.length == pingValue &&
        sendq->handedOver(pingWaiter, nullptr)) {
        pingReplied = true;
        timerWake.notify_one();
    }
}

bool Session::handleGoAway(const header& h) {
    switch (h.length) {
        // Only stops open() from starting further streams; existing ones carry on. The other codes
        // end the session, and false tells readLoop() to return.
        case goAwayNormal: {
            std::lock_guard lock(mu);
            goAwayReceived = true;
            return true;
        }
        case goAwayProtoErr:
            diag("remote end sent go away: protocol error");
            end(errorf("remote end sent go away: protocol error"));
            return false;
        case goAwayInternalErr:
            diag("remote end sent go away: internal error");
            end(errorf("remote end sent go away: internal error"));
            return false;
        default:
            diag(fmt::format("unexpected go away received, code {}", h.length));
            end(errorf("unexpected go away received"));
            return false;
    }
}

// Tells the other side about a protocol error (go-away, code 1) and ends the
// session. The frame goes out before the connection is closed, within the
// write timeout.
void Session::goAwayAndEnd(const Error& why) {
    {
        std::lock_guard lock(mu);
        if (ended) return;
        goAwaySent = true;
    }
    goAwayWaiter.wantWritten = true;
    goAwayWaiter.outlivesWriter = true;  // a member: the writer may finish with it late
    if (sendq->push(header{protoVersion, typeGoAway, 0, 0, goAwayProtoErr}, &goAwayWaiter)) {
        (void)sendq->await(goAwayWaiter, platform::deadlineIn(cfg.connectionWriteTimeout),
                           writeTimeoutError());
    }
    end(why);
}

}  // namespace vq::mux
