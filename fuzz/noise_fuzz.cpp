// Encrypted relay connections on arbitrary bytes from the other side. The
// first input byte picks what is fuzzed (bit 0) and the size of the pieces
// the bytes arrive in (the other bits; 0 for one piece).
//
// The handshake (bit 0 clear): the relay's responder is fed message 1, as
// many bytes of a genuine one as the next input byte says (up to all 50),
// with the input bytes after it XORed into it (zeros leave it genuine), then,
// after a whole message 1, the rest of the input, which its transport
// receiver reads as the client's messages. It must answer exactly a genuine message 1, never
// take more than message 1 before it answers, stay failed once it failed,
// and its transport must match the client's.
//
// The transport (bit 0 set): after a real handshake a noiseConn over an
// in-memory connection reads what the input makes of the client's side: a
// list of records, each one control byte and its data. The plaintext read
// must be exactly that of the genuine messages before the first bad one,
// and what the connection writes back must decrypt at the client.
#include "fuzzutil.h"
#include "relayproto/noiseconn.h"
#include "testing/memconn.h"

using namespace vq;
using namespace std::chrono_literals;
namespace rp = vq::relayproto;

namespace {

noise::keyPair fixedKey(uint8_t seed) {
    std::array<uint8_t, 32> b;
    for (size_t i = 0; i < b.size(); i++) b[i] = uint8_t(seed + i * 29);
    auto k = noise::keyPairFrom(noise::secret(b));
    fuzz::check(k.ok(), "derive a fixed key");
    return *k;
}

// Both sides of a handshake with fixed keys, so that runs repeat; made once
// (key derivations cost more than the rest of a run) and copied for each.
struct sides {
    std::shared_ptr<const noise::keyPair> relayKey =
        std::make_shared<const noise::keyPair>(fixedKey(1));
    noise::HandshakeState client =
        noise::HandshakeState::initiator(rp::noisePrologueBytes(), relayKey->pub);
    Bytes message1;  // framed

    sides() {
        client.setEphemeralForTest(fixedKey(2));
        auto m = client.WriteMessage({});
        fuzz::check(m.ok() && m->size() == rp::noiseHandshakeSize, "write message 1");
        message1 = {0, uint8_t(rp::noiseHandshakeSize)};
        message1.insert(message1.end(), m->begin(), m->end());
    }
};

const sides& fresh() {
    static const sides s;
    return s;
}

// The transports of a finished handshake, made once.
struct finished {
    noise::transport client, relay;
};
const finished& handshaken() {
    static const finished f = [] {
        sides s = fresh();
        rp::noiseResponder r(s.relayKey);
        fuzz::check(r.feed(s.message1) == rp::noiseResponder::step::reply, "the handshake");
        fuzz::check(s.client.ReadMessage(r.reply().subspan(2)).ok(), "message 2");
        return finished{s.client.split(), r.take()};
    }();
    return f;
}

Bytes frame(noise::CipherState& cs, std::span<const uint8_t> plain) {
    Bytes f(rp::noiseLengthSize + plain.size() + noise::tagLen);
    auto n = cs.EncryptWithAd({}, plain, f.data() + rp::noiseLengthSize);
    fuzz::check(n.ok(), "encrypt a message");
    f[0] = uint8_t(*n >> 8);
    f[1] = uint8_t(*n);
    return f;
}

Bytes filled(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed + i * 7);
    return b;
}

void fuzzHandshake(std::span<const uint8_t> input, size_t piece) {
    sides s = fresh();
    if (input.empty()) return;
    // How much of message 1 is sent (a truncated one ends the input), then
    // what is XORed into it, then what follows it.
    const size_t use = std::min<size_t>(input[0], s.message1.size());
    input = input.subspan(1);
    Bytes stream(s.message1.begin(), s.message1.begin() + static_cast<std::ptrdiff_t>(use));
    const size_t mixed = std::min(input.size(), stream.size());
    for (size_t i = 0; i < mixed; i++) stream[i] ^= input[i];
    const bool genuine =
        use == s.message1.size() && std::equal(stream.begin(), stream.end(), s.message1.begin());
    if (use == s.message1.size())
        stream.insert(stream.end(), input.begin() + static_cast<std::ptrdiff_t>(mixed),
                      input.end());

    rp::noiseResponder r(s.relayKey);
    std::optional<rp::noiseReceiver> recv;
    std::string plain;
    bool failed = false;
    for (size_t at = 0; at < stream.size() && !failed;) {
        const size_t n = piece == 0 ? stream.size() : std::min(piece, stream.size() - at);
        const std::span<const uint8_t> got(stream.data() + at, n);
        at += n;
        if (recv) {
            failed = !recv->feed(got, plain);
            continue;
        }
        const size_t before = r.have();
        switch (r.feed(got)) {
            case rp::noiseResponder::step::more:
                fuzz::check(r.have() == before + n && r.have() < s.message1.size(),
                            "more only while message 1 is incomplete");
                fuzz::check(r.have() < 2 || (stream[0] == 0 && stream[1] == 48),
                            "more only for a length of 48");
                break;
            case rp::noiseResponder::step::failed:
                failed = true;
                fuzz::check(r.feed(got) == rp::noiseResponder::step::failed, "failed stays failed");
                break;
            case rp::noiseResponder::step::reply: {
                fuzz::check(genuine && at >= s.message1.size(), "a reply to a genuine message 1");
                fuzz::check(r.rest().size() == at - s.message1.size(),
                            "the bytes after message 1 are kept");
                const auto reply = r.reply();
                fuzz::check(reply.size() == 50 && reply[0] == 0 && reply[1] == 48,
                            "message 2 is 48 bytes");
                fuzz::check(s.client.ReadMessage(reply.subspan(2)).ok(), "the client reads it");
                noise::transport client = s.client.split();
                noise::transport relay = r.take();
                const Bytes hello = toBytes("hello");
                Bytes f = frame(client.send, hello);
                rp::noiseReceiver check(relay.recv);
                std::string out;
                fuzz::check(check.feed(f, out).ok() && out == "hello", "the transports match");
                fuzz::check(r.feed(got) == rp::noiseResponder::step::failed,
                            "nothing after the reply");
                recv.emplace(std::move(relay.recv));
                failed = !recv->feed(r.rest(), plain);
                break;
            }
        }
    }
    if (!genuine) fuzz::check(!recv, "no reply to a changed message 1");
}

// The records of the transport input: what the client's side sends. After
// the control byte:
//   sendGenuine   1 length byte and that many bytes: a genuine message of them
//   sendLarge     2 length bytes: a genuine message of that much filler
//                 plaintext (at most 65,519)
//   sendRaw       1 length byte and that many bytes, sent as they are
//   sendBigFrame  2 length bytes: that length field and as many filler bytes
//   sendFlipped   1 position byte, 1 length byte and that many bytes: a
//                 genuine message of them with the byte at the position flipped
enum record : uint8_t { sendGenuine, sendLarge, sendRaw, sendBigFrame, sendFlipped, numRecords };

void fuzzTransport(std::span<const uint8_t> input, size_t piece) {
    noise::transport client = handshaken().client;

    Bytes stream;
    std::string want;  // the plaintext of the genuine messages before the first bad one
    bool bad = false;
    size_t at = 0;
    const auto take = [&](size_t n) {
        const size_t k = std::min(n, input.size() - at);
        auto p = input.subspan(at, k);
        at += k;
        return p;
    };
    const auto genuineMessage = [&](std::span<const uint8_t> plain) {
        if (plain.empty()) return;  // no message carries no plaintext
        Bytes f = frame(client.send, plain);
        stream.insert(stream.end(), f.begin(), f.end());
        if (!bad) want.append(reinterpret_cast<const char*>(plain.data()), plain.size());
    };
    // Large messages are cheap to ask for; the stream stays within a bound.
    constexpr size_t maxStream = 256 * 1024;
    while (at < input.size() && stream.size() < maxStream) {
        const uint8_t op = input[at++] % numRecords;
        switch (op) {
            case sendGenuine: {
                auto len = take(1);
                genuineMessage(take(len.empty() ? 0 : len[0]));
                break;
            }
            case sendLarge: {
                auto len = take(2);
                const size_t n = len.size() < 2 ? 0 : (size_t(len[0]) << 8 | len[1]);
                genuineMessage(filled(std::min(n, rp::noiseMaxPlain), uint8_t(n)));
                break;
            }
            case sendRaw: {
                auto len = take(1);
                auto b = take(len.empty() ? 0 : len[0]);
                stream.insert(stream.end(), b.begin(), b.end());
                bad = bad || !b.empty();
                break;
            }
            case sendBigFrame: {
                auto len = take(2);
                const size_t n = len.size() < 2 ? 0 : (size_t(len[0]) << 8 | len[1]);
                stream.push_back(uint8_t(n >> 8));
                stream.push_back(uint8_t(n));
                const Bytes b = filled(n, 3);
                stream.insert(stream.end(), b.begin(), b.end());
                bad = true;
                break;
            }
            case sendFlipped: {
                auto pos = take(1);
                auto len = take(1);
                auto plain = take(len.empty() ? 0 : len[0]);
                Bytes f = frame(client.send, plain);
                f[(pos.empty() ? 0 : pos[0]) % f.size()] ^= 0x40;
                stream.insert(stream.end(), f.begin(), f.end());
                bad = true;
                break;
            }
        }
    }

    testing::memConnPair pipe = testing::memPipe(stream.size() + 1024 * 1024);
    // Large streams come in a few hundred pieces at most, so runs stay quick.
    if (piece != 0) piece = std::max(piece, stream.size() / 256);
    for (size_t i = 0; i < stream.size();) {
        const size_t n = piece == 0 ? stream.size() : std::min(piece, stream.size() - i);
        fuzz::check(pipe.b->write(std::span(stream.data() + i, n)).ok(), "queue the input");
        i += n;
    }
    pipe.b->closeWrite();

    rp::noiseConn conn(pipe.a, handshaken().relay);
    conn.setDeadline(platform::deadlineIn(10s));
    std::string got, answered;
    Bytes buf(piece == 0 ? 65536 : piece * 97 % 70000 + 1);  // ends inside messages or not
    Error end;
    size_t reads = 0;
    bool writeFailed = false;
    for (;;) {
        auto n = conn.read(buf);
        if (!n) {
            end = n.error();
            break;
        }
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
        // Now and then the connection answers; the client must read it. A
        // read that ended the connection returns the bytes before the end
        // first, and then writes fail.
        if (reads++ % 4 == 0 && !writeFailed) {
            const Bytes back = filled(*n, uint8_t(reads));
            if (conn.write(back)) {
                answered.append(back.begin(), back.end());
            } else {
                writeFailed = true;
            }
        }
    }
    fuzz::check(end.code != Error::Timeout, "the end of the input ends the reads");
    fuzz::check(!conn.read(buf).ok(), "an ended connection stays ended");
    if (bad) {
        fuzz::check(got.size() <= want.size() && want.compare(0, got.size(), got) == 0,
                    "only genuine plaintext, in order");
        fuzz::check(end.code != Error::Eof, "a bad message is an error, not the end");
    } else {
        fuzz::check(got == want, "every genuine message, in order");
    }

    // What the connection wrote decrypts at the client's side, in order.
    conn.close();
    rp::noiseReceiver back(client.recv);
    std::string answers;
    uint8_t b[4096];
    pipe.b->setReadDeadline(platform::deadlineIn(10s));
    for (;;) {
        auto n = pipe.b->read(b);
        if (!n) break;
        fuzz::check(back.feed(std::span(b, *n), answers).ok(), "the answers decrypt");
    }
    fuzz::check(answers == answered && back.waiting() == 0, "the answers arrive whole");
    pipe.b->close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = data[0] >> 1;
    const std::span<const uint8_t> input(data + 1, size - 1);
    if ((data[0] & 1) == 0) {
        fuzzHandshake(input, piece);
    } else {
        fuzzTransport(input, piece);
    }
    return 0;
}
