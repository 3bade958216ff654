#include "relayproto/noiseconn.h"

#include <algorithm>
#include <cstring>

#include "relayproto/protocol.h"
#include "util/assert.h"

namespace vq::relayproto {

namespace net = vq::platform;

namespace {

// A read asks the socket for the rest of the message and this much more, so
// that a stream of messages takes few reads. The buffer is given back
// whenever everything in it was read: a connection at rest holds none.
constexpr size_t readChunk = 32 * 1024;

// Up to this much plaintext goes to the socket in one call.
constexpr size_t batchBytes = 4 * noiseMaxPlain;

size_t lengthAt(const uint8_t* p) {
    return size_t(p[0]) << 8 | p[1];
}

void putLength(uint8_t* p, size_t n) {
    p[0] = uint8_t(n >> 8);
    p[1] = uint8_t(n);
}

// The length of the transport message whose length field is at p, or the
// error that ends the connection.
Result<size_t> transportLength(const uint8_t* p) {
    const size_t n = lengthAt(p);
    if (n == 0) return errorf("encrypted connection: message of length 0");
    if (n <= noise::tagLen) return errorf("encrypted connection: message without data");
    return n;
}

Error authFailure() {
    return errorf("encrypted connection: message fails authentication");
}

}  // namespace

std::span<const uint8_t> noisePrologueBytes() {
    return {reinterpret_cast<const uint8_t*>(noisePrologue.data()), noisePrologue.size()};
}

Result<relayAddr> parseRelayAddr(std::string_view text) {
    relayAddr r;
    const size_t hash = text.find('#');
    r.addr = net::withPort(text.substr(0, hash), defaultRelayPort);
    if (hash == std::string_view::npos) return r;
    const std::string_view key = text.substr(hash + 1);
    if (key.size() != 44)
        return errorf("Relay-Schlüssel ungültig: {} Zeichen nach '#', erwartet 44 (Base64)",
                      key.size());
    auto k = noise::publicKeyFromBase64(key);
    if (!k) return errorf("Relay-Schlüssel ungültig: kein Base64 für 32 Bytes nach '#'");
    r.key = *k;
    return r;
}

std::string relayAddrShown(std::string_view text) {
    return std::string(text.substr(0, text.find('#')));
}

void noiseConn::buffer::reserve(size_t n, size_t keep) {
    if (room_ >= n) return;
    std::unique_ptr<uint8_t[]> p(new uint8_t[n]);
    if (keep > 0) std::memcpy(p.get(), p_.get(), keep);
    p_ = std::move(p);
    room_ = n;
}

noiseConn::noiseConn(net::ConnPtr raw, noise::transport t, Bytes received)
    : forwardingConn(std::move(raw)), recv_(std::move(t.recv)), send_(std::move(t.send)) {
    if (!received.empty()) {
        in_.reserve(received.size(), 0);
        std::memcpy(in_.data(), received.data(), received.size());
        inEnd_ = received.size();
    }
}

Error noiseConn::brokenRead(Error e) {
    readErr_ = e;
    inner_->close();  // without a reply
    return e;
}

void noiseConn::drained() {
    inStart_ = inEnd_ = 0;
    in_.release();
}

Result<size_t> noiseConn::read(std::span<uint8_t> buf) {
    std::lock_guard lock(rmu);
    return readLocked(buf);
}

// Fills buf with the plaintext of the messages that came, as far as they
// go: a stream of messages reads like a stream of bytes, not one message
// (or the tail of one) at a time. Waits for the socket only while it has
// nothing to return.
Result<size_t> noiseConn::readLocked(std::span<uint8_t> buf) {
    size_t got = 0;
    // What ends the connection ends it after the bytes taken before.
    const auto fail = [&](Error e) -> Result<size_t> {
        brokenRead(std::move(e));
        if (got > 0) return got;
        return *readErr_;
    };
    while (got < buf.size()) {
        const std::span<uint8_t> room = buf.subspan(got);
        if (plainLeft_ > 0) {
            const size_t n = std::min(room.size(), plainLeft_);
            std::memcpy(room.data(), in_.data() + inStart_, n);
            inStart_ += n;
            plainLeft_ -= n;
            if (plainLeft_ == 0) inStart_ += noise::tagLen;  // the message's tag
            if (inStart_ == inEnd_) drained();
            got += n;
            continue;
        }
        if (readErr_) return got > 0 ? Result<size_t>(got) : *readErr_;
        const size_t have = inEnd_ - inStart_;
        size_t need = noiseLengthSize;
        if (have >= noiseLengthSize) {
            auto len = transportLength(in_.data() + inStart_);
            if (!len) return fail(len.error());
            need = noiseLengthSize + *len;
            if (have >= need) {
                uint8_t* msg = in_.data() + inStart_ + noiseLengthSize;
                const std::span<const uint8_t> ct(msg, *len);
                if (room.size() >= *len - noise::tagLen) {
                    // Straight into the caller's buffer.
                    auto n = recv_.DecryptWithAd({}, ct, room.data());
                    if (!n) return fail(authFailure());
                    inStart_ += need;
                    if (inStart_ == inEnd_) drained();
                    got += *n;
                    continue;
                }
                auto n = recv_.DecryptWithAd({}, ct, msg);
                if (!n) return fail(authFailure());
                inStart_ += noiseLengthSize;
                plainLeft_ = *n;
                continue;
            }
        }
        if (got > 0) break;
        // Room for the rest of the message and, while messages stream in,
        // for more of them.
        const size_t want = need + readChunk;
        if (in_.room() - inStart_ < want) {
            if (have > 0) std::memmove(in_.data(), in_.data() + inStart_, have);
            inStart_ = 0;
            inEnd_ = have;
            in_.reserve(want, have);
        }
        auto n = inner_->read(std::span(in_.data() + inEnd_, in_.room() - inEnd_));
        if (!n) {
            if (n.error().code == Error::Eof && have > 0)
                return fail(errorf("encrypted connection: ends inside a message"));
            return n.error();  // a passed deadline keeps what came
        }
        inEnd_ += *n;
    }
    return got;
}

// Encrypts the parts, after their first skip bytes and up to limit
// plaintext bytes (and batchMessages messages), into messages with their
// lengths at the start of out_, straight from the parts.
noiseConn::encrypted noiseConn::encryptInto(std::span<const std::span<const uint8_t>> parts,
                                            size_t skip, size_t limit) {
    // A message takes at most this many pieces of the parts; more end it
    // early (messages may end anywhere).
    constexpr size_t maxPieces = 8;
    size_t total = 0;
    for (auto p : parts) total += p.size();
    const size_t plain = skip < total ? std::min(total - skip, limit) : 0;
    out_.reserve(plain + batchMessages * (noiseLengthSize + noise::tagLen), 0);

    encrypted r;
    size_t pi = 0, off = skip;
    while (pi < parts.size() && off >= parts[pi].size()) off -= parts[pi++].size();
    while (r.taken < plain && r.messages < batchMessages) {
        std::span<const uint8_t> pieces[maxPieces];
        size_t n = 0, size = 0;
        const size_t most = std::min(noiseMaxPlain, plain - r.taken);
        while (n < maxPieces && size < most && pi < parts.size()) {
            const size_t k = std::min(most - size, parts[pi].size() - off);
            if (k > 0) pieces[n++] = parts[pi].subspan(off, k);
            size += k;
            off += k;
            if (off == parts[pi].size()) {
                pi++;
                off = 0;
            }
        }
        uint8_t* p = out_.data() + r.bytes;
        auto m = send_.EncryptWithAd({}, std::span<const std::span<const uint8_t>>(pieces, n),
                                     p + noiseLengthSize);
        if (!m) {
            writeErr_ = m.error();
            break;
        }
        putLength(p, *m);
        r.bytes += noiseLengthSize + *m;
        r.taken += size;
        r.marks[r.messages++] = {r.bytes, r.taken};
    }
    return r;
}

// Sends the rest of a message the socket took in part, and drops the bytes
// of data that were reported as not taken although they are in it.
Status noiseConn::flushLocked(std::span<const uint8_t>& data) {
    if (pendingAt_ < pending_.size()) {
        Status st =
            inner_->write(std::span(pending_.data() + pendingAt_, pending_.size() - pendingAt_));
        if (!st) {
            writeErr_ = st.error();
            return st;
        }
        Bytes().swap(pending_);
        pendingAt_ = 0;
    }
    const size_t owed = std::min(owed_, data.size());
    data = data.subspan(owed);
    owed_ -= owed;
    return ok();
}

Status noiseConn::write(std::span<const uint8_t> data) {
    std::lock_guard lock(wmu);
    if (writeErr_) return *writeErr_;
    if (Status st = flushLocked(data); !st) return st;
    while (!data.empty()) {
        const std::span<const uint8_t> parts[1] = {data};
        const encrypted e = encryptInto(parts, 0, batchBytes);
        if (writeErr_) return *writeErr_;
        Status st = inner_->write(std::span(out_.data(), e.bytes));
        if (!st) {
            writeErr_ = st.error();
            return st;
        }
        data = data.subspan(e.taken);
    }
    return ok();
}

Result<size_t> noiseConn::tryWrite(std::span<const std::span<const uint8_t>> parts) {
    std::unique_lock lock(wmu, std::try_to_lock);
    if (!lock.owns_lock()) return size_t{0};  // a write is under way
    if (writeErr_) return *writeErr_;
    size_t taken = 0;
    if (pendingAt_ < pending_.size()) {
        auto n =
            inner_->tryWrite(std::span(pending_.data() + pendingAt_, pending_.size() - pendingAt_));
        if (!n) {
            writeErr_ = n.error();
            return n.error();
        }
        pendingAt_ += *n;
        if (pendingAt_ < pending_.size()) return size_t{0};
        Bytes().swap(pending_);
        pendingAt_ = 0;
    }
    size_t total = 0;
    for (auto p : parts) total += p.size();
    // Callers of tryWrite (the relay's event loop, multiplexers) hold many
    // connections at rest: no buffer stays behind.
    struct release {
        buffer& b;
        ~release() { b.release(); }
    } releaseOut{out_};
    // The owed bytes lead the parts and are on their way already.
    taken = std::min(owed_, total);
    owed_ -= taken;
    while (taken < total) {
        const uint64_t first = send_.nonce();
        const encrypted e = encryptInto(parts, taken, batchBytes);
        if (writeErr_) return *writeErr_;
        auto w = inner_->tryWrite(std::span<const uint8_t>(out_.data(), e.bytes));
        if (!w) {
            writeErr_ = w.error();
            return w.error();
        }
        if (*w == e.bytes) {
            taken += e.taken;
            continue;
        }
        // The socket stopped inside message i or just before it. The
        // messages after that never left this object: their nonces are used
        // again for what the caller writes next.
        size_t i = 0;
        while (e.marks[i].end <= *w) i++;
        const mark before = i > 0 ? e.marks[i - 1] : mark{};
        const bool inside = *w > before.end;
        send_.SetNonce(first + i + (inside ? 1 : 0));
        if (!inside) return taken + before.taken;
        pending_.assign(out_.data() + *w, out_.data() + e.marks[i].end);
        pendingAt_ = 0;
        owed_ = 1;
        return taken + e.marks[i].taken - 1;
    }
    return taken;
}

Result<net::ConnPtr> noiseClient(const net::TcpConnPtr& tcp, const noise::publicKey& key,
                                 std::chrono::milliseconds timeout) {
    auto hs = noise::HandshakeState::initiator(noisePrologueBytes(), key);
    auto m1 = hs.WriteMessage({});
    if (!m1) return wrap("Schlüsselaustausch", m1.error());
    uint8_t frame[noiseLengthSize + noiseHandshakeSize];
    putLength(frame, m1->size());
    std::memcpy(frame + noiseLengthSize, m1->data(), m1->size());
    tcp->setDeadline(net::deadlineIn(timeout));
    if (Status st = tcp->write(std::span<const uint8_t>(frame)); !st)
        return wrap("Schlüsselaustausch mit dem Relay", st.error());
    // Exactly message 2: nothing comes after it before the header was sent.
    // Its length first, so that a wrong one is told at once.
    Status st = net::readFull(*tcp, std::span<uint8_t>(frame, noiseLengthSize));
    if (st && lengthAt(frame) != noiseHandshakeSize)
        return errorf("Relay-Schlüssel passt nicht (Antwort von {} Bytes statt {})",
                      lengthAt(frame), noiseHandshakeSize);
    if (st)
        st = net::readFull(*tcp, std::span<uint8_t>(frame + noiseLengthSize, noiseHandshakeSize));
    if (!st) {
        Error e = st.error();
        if (e.code == Error::Timeout) {
            e.msg = "Relay antwortet nicht auf den Schlüsselaustausch (" + e.msg + ")";
        } else {
            // A relay with another key cannot read message 1 and closes.
            e.msg =
                "Relay-Schlüssel passt nicht (Relay hat den Schlüsselaustausch beendet: " + e.msg +
                ")";
        }
        return e;
    }
    if (!hs.ReadMessage(std::span<const uint8_t>(frame + noiseLengthSize, noiseHandshakeSize)))
        return errorf("Relay-Schlüssel passt nicht (Antwort lässt sich nicht prüfen)");
    tcp->setDeadline(net::noDeadline());
    return net::ConnPtr(std::make_shared<noiseConn>(tcp, hs.split()));
}

noiseResponder::step noiseResponder::feed(std::span<const uint8_t> data) {
    if (ended_) return step::failed;
    const size_t want = noiseLengthSize + noiseHandshakeSize;
    const size_t k = std::min(data.size(), want - buf_.size());
    buf_.insert(buf_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(k));
    if (buf_.size() < noiseLengthSize) return step::more;
    if (lengthAt(buf_.data()) != noiseHandshakeSize) {
        ended_ = true;
        return step::failed;
    }
    if (buf_.size() < want) return step::more;
    ended_ = true;  // answered or failed, once
    auto hs = noise::HandshakeState::responder(noisePrologueBytes(), *key_);
    if (!hs.ReadMessage(std::span(buf_.data() + noiseLengthSize, noiseHandshakeSize)))
        return step::failed;
    auto m2 = hs.WriteMessage({});
    if (!m2) return step::failed;
    reply_.resize(noiseLengthSize + m2->size());
    putLength(reply_.data(), m2->size());
    std::memcpy(reply_.data() + noiseLengthSize, m2->data(), m2->size());
    rest_.assign(data.begin() + static_cast<std::ptrdiff_t>(k), data.end());
    done_ = hs.split();
    return step::reply;
}

noise::transport noiseResponder::take() {
    VQ_ASSERT(done_, "take before the handshake is done");
    noise::transport t = std::move(*done_);
    done_.reset();
    return t;
}

Status noiseReceiver::feed(std::span<const uint8_t> data, std::string& out) {
    buf_.insert(buf_.end(), data.begin(), data.end());
    size_t at = 0;
    while (buf_.size() - at >= noiseLengthSize) {
        auto len = transportLength(buf_.data() + at);
        if (!len) return len.error();
        if (buf_.size() - at < noiseLengthSize + *len) break;
        uint8_t* msg = buf_.data() + at + noiseLengthSize;
        auto n = cs_.DecryptWithAd({}, std::span<const uint8_t>(msg, *len), msg);
        if (!n) return authFailure();
        out.append(reinterpret_cast<const char*>(msg), *n);
        at += noiseLengthSize + *len;
    }
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(at));
    return ok();
}

}  // namespace vq::relayproto
