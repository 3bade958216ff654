/*
 * Drives both sides of the NK handshake in one process, passing each message straight from the
 * writer to the reader, and checks the transport ciphers that come out. One test takes its keys
 * and expected bytes from a file of vectors and compares hex text; the others make fresh random
 * keys, so they check relations between the sides instead of fixed bytes. The order is fixed: the
 * initiator writes, the responder reads and answers, the initiator reads, and then each side
 * splits once.
 */
#include "relayproto/noise.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace vq::noise {
namespace {

#ifndef VQ_NOISE_VECTORS
#define VQ_NOISE_VECTORS "/usr/share/gocode/src/github.com/flynn/noise/vectors.txt"
#endif

// Takes lower-case digits only, and drops an odd one at the end. "4f" gives 4 << 4 | 15 = 79; an
// empty string gives no bytes.
Bytes fromHex(const std::string& s) {
    auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(uint8_t(digit(s[i]) << 4 | digit(s[i + 1])));
    return b;
}

std::string hex(std::span<const uint8_t> b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s.push_back(d[c >> 4]);
        s.push_back(d[c & 15]);
    }
    return s;
}

// Needs at least 32 bytes in b: the fixed-size span takes its length from its type, not from b.
secret secretOf(const Bytes& b) {
    return secret(std::span<const uint8_t, 32>(b.data(), 32));
}

// The cases of one protocol in a file of the cacophony format: blocks of
// key=value lines, separated by empty lines.
std::vector<std::map<std::string, std::string>> vectorCases(const std::string& path,
                                                            const std::string& protocol) {
    // A file that does not open gives no lines and so no cases, which the caller has to check.
    std::ifstream in(path);
    std::vector<std::map<std::string, std::string>> cases;
    std::map<std::string, std::string> cur;
    std::string line;
    auto flush = [&] {
        // A block without a handshake line compares as an empty string and is dropped, so several
        // empty lines in a row do no harm.
        if (cur["handshake"] == protocol) cases.push_back(cur);
        cur.clear();
    };
    while (std::getline(in, line)) {
        if (line.empty()) {
            flush();
            continue;
        }
        const auto eq = line.find('=');
        // Cuts at the first '=', so a later one stays in the value.
        if (eq != std::string::npos) cur[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // The last block may end with the file instead of an empty line.
    flush();
    return cases;
}

// Every published case of the protocol: the handshake's two messages and
// the transport messages after it, each written by one side and read by
// the other, byte for byte as the vectors have them.
TEST(Noise, PublishedVectors) {
    const auto cases = vectorCases(VQ_NOISE_VECTORS, std::string(protocolName));
    ASSERT_FALSE(cases.empty()) << "no " << protocolName << " cases in " << VQ_NOISE_VECTORS
                                << " (scripts/setup installs golang-github-flynn-noise-dev)";
    int n = 0;
    // A copy, because operator[] on the map inserts a missing key: an absent prologue or payload
    // then reads as empty.
    for (auto tc : cases) {
        SCOPED_TRACE("case " + std::to_string(n++));
        ASSERT_EQ(tc.count("psk"), 0u);
        const Bytes prologue = fromHex(tc["prologue"]);
        auto rs = keyPairFrom(secretOf(fromHex(tc["resp_static"])));
        auto ie = keyPairFrom(secretOf(fromHex(tc["gen_init_ephemeral"])));
        auto re = keyPairFrom(secretOf(fromHex(tc["gen_resp_ephemeral"])));
        ASSERT_TRUE(rs && ie && re);
        auto init = HandshakeState::initiator(prologue, rs->pub);
        auto resp = HandshakeState::responder(prologue, *rs);
        // Set before the first write: WriteMessage makes a random ephemeral key when it finds
        // none, and the bytes could not match the vectors.
        init.setEphemeralForTest(*ie);
        resp.setEphemeralForTest(*re);
        std::optional<transport> ti, tr;
        for (int m = 0; tc.count("msg_" + std::to_string(m) + "_payload"); m++) {
            SCOPED_TRACE("message " + std::to_string(m));
            const Bytes payload = fromHex(tc["msg_" + std::to_string(m) + "_payload"]);
            const std::string want = tc["msg_" + std::to_string(m) + "_ciphertext"];
            // The sides alternate through the handshake and beyond it: messages 0, 2, 4 come from
            // the initiator, 1, 3, 5 from the responder.
            const bool fromInit = m % 2 == 0;
            if (m < 2) {
                auto& w = fromInit ? init : resp;
                auto& r = fromInit ? resp : init;
                auto msg = w.WriteMessage(payload);
                ASSERT_TRUE(msg) << msg.error().msg;
                EXPECT_EQ(hex(*msg), want);
                auto got = r.ReadMessage(*msg);
                ASSERT_TRUE(got) << got.error().msg;
                EXPECT_EQ(*got, payload);
                if (m == 1) {
                    ASSERT_TRUE(init.finished() && resp.finished());
                    EXPECT_EQ(init.handshakeHash(), resp.handshakeHash());
                    ti = init.split();
                    tr = resp.split();
                }
                continue;
            }
            ASSERT_TRUE(ti && tr);
            // References, so that each direction's nonce carries on from message to message:
            // message 2 uses the initiator's nonce 0, message 4 its nonce 1.
            CipherState& w = fromInit ? ti->send : tr->send;
            CipherState& r = fromInit ? tr->recv : ti->recv;
            Bytes ct(payload.size() + tagLen);
            auto wn = w.EncryptWithAd({}, payload, ct.data());
            ASSERT_TRUE(wn);
            EXPECT_EQ(hex(ct), want);
            Bytes pt(payload.size());
            auto rn = r.DecryptWithAd({}, ct, pt.data());
            ASSERT_TRUE(rn) << rn.error().msg;
            EXPECT_EQ(pt, payload);
        }
    }
    // Pins the number of cases, so that blocks lost in parsing do not pass unnoticed.
    EXPECT_EQ(n, 4);
}

struct pairOfSides {
    keyPair relay;
    HandshakeState init, resp;
};

// named is the relay key the initiator believes in; null means the responder's real one. Both
// sides mix in the same prologue, without which the first message would already fail.
pairOfSides newPair(const publicKey* named = nullptr) {
    auto s = generateKeyPair();
    // EXPECT, as gtest's ASSERT macros return without a value and so fit only void functions.
    EXPECT_TRUE(s);
    const std::string_view p = "velloquin-relay-v1";
    const std::span<const uint8_t> prologue(reinterpret_cast<const uint8_t*>(p.data()), p.size());
    return {*s, HandshakeState::initiator(prologue, named ? *named : s->pub),
            HandshakeState::responder(prologue, *s)};
}

// The transports of a finished handshake: the initiator's, the responder's.
std::pair<transport, transport> handshaken() {
    auto p = newPair();
    auto m1 = p.init.WriteMessage({});
    EXPECT_TRUE(m1 && p.resp.ReadMessage(*m1));
    auto m2 = p.resp.WriteMessage({});
    EXPECT_TRUE(m2 && p.init.ReadMessage(*m2));
    return {p.init.split(), p.resp.split()};
}

// A flipped bit anywhere in either message, or a relay key other than the
// one the initiator names, ends the handshake on the reading side.
TEST(Noise, HandshakeRefusesChangedMessagesAndOtherKeys) {
    // 48 bytes are the 32 of the ephemeral key and the 16 of the tag over an empty payload. Each
    // byte needs a new pair, since a failure ends a handshake for good.
    for (size_t i = 0; i < 48; i++) {
        SCOPED_TRACE("message 1 byte " + std::to_string(i));
        auto p = newPair();
        auto m1 = p.init.WriteMessage({});
        ASSERT_TRUE(m1);
        ASSERT_EQ(m1->size(), 48u);
        (*m1)[i] ^= 0x01;
        EXPECT_FALSE(p.resp.ReadMessage(*m1));
        EXPECT_FALSE(p.resp.WriteMessage({})) << "a failed handshake stays failed";
    }
    for (size_t i = 0; i < 48; i++) {
        SCOPED_TRACE("message 2 byte " + std::to_string(i));
        auto p = newPair();
        auto m1 = p.init.WriteMessage({});
        ASSERT_TRUE(m1 && p.resp.ReadMessage(*m1));
        auto m2 = p.resp.WriteMessage({});
        ASSERT_TRUE(m2);
        ASSERT_EQ(m2->size(), 48u);
        (*m2)[i] ^= 0x80;
        // At byte 31 the flipped bit is the key's top one, which X25519 ignores: the shared secret
        // stays the same, and it is the hash over the raw key bytes that makes the tag fail.
        EXPECT_FALSE(p.init.ReadMessage(*m2));
        EXPECT_FALSE(p.init.finished());
    }
    auto other = generateKeyPair();
    ASSERT_TRUE(other);
    // The initiator can't notice the wrong key, so its write succeeds; the responder derives
    // another key from its own static key and refuses the tag.
    auto p = newPair(&other->pub);
    auto m1 = p.init.WriteMessage({});
    ASSERT_TRUE(m1);
    EXPECT_FALSE(p.resp.ReadMessage(*m1));
    // Short messages and messages out of turn.
    auto q = newPair();
    // One byte less than the 32 + 16 a message needs at least.
    EXPECT_FALSE(q.resp.ReadMessage(Bytes(47)));
    auto r = newPair();
    EXPECT_FALSE(r.resp.WriteMessage({}));
}

// A transport message that fails authentication is refused and leaves the
// nonce where it was: the genuine message still decrypts after it. Nonces
// advance per direction.
TEST(Noise, TransportNonces) {
    auto [ti, tr] = handshaken();
    const Bytes msg = toBytes("hello relay");
    for (int i = 0; i < 3; i++) {
        Bytes ct(msg.size() + tagLen);
        ASSERT_TRUE(ti.send.EncryptWithAd({}, msg, ct.data()));
        Bytes bad = ct;
        bad[3] ^= 1;
        Bytes pt(msg.size());
        EXPECT_FALSE(tr.recv.DecryptWithAd({}, bad, pt.data()));
        EXPECT_EQ(tr.recv.nonce(), uint64_t(i));
        ASSERT_TRUE(tr.recv.DecryptWithAd({}, ct, ct.data()));  // in place
        // Decrypting in place leaves the vector's size alone: of its 27 bytes the first 11 are now
        // plaintext.
        EXPECT_EQ(Bytes(ct.begin(), ct.begin() + msg.size()), msg);
    }
    EXPECT_EQ(ti.send.nonce(), 3u);
    EXPECT_EQ(tr.send.nonce(), 0u);
    Bytes ct(msg.size() + tagLen);
    ASSERT_TRUE(tr.send.EncryptWithAd({}, msg, ct.data()));
    Bytes pt(msg.size());
    EXPECT_FALSE(ti.send.DecryptWithAd({}, ct, pt.data())) << "the other direction's key";
    // Still at nonce 0, the one this message was encrypted with.
    EXPECT_TRUE(ti.recv.DecryptWithAd({}, ct, pt.data()));
    // The reserved last nonce is never used.
    ti.send.SetNonce(~uint64_t(0));
    EXPECT_FALSE(ti.send.EncryptWithAd({}, msg, ct.data()));
}

// A plaintext given in pieces encrypts to the same message as in one piece,
// whatever the cut.
TEST(Noise, EncryptInPieces) {
    auto [ti, tr] = handshaken();
    Bytes plain(5000);
    // 31 is odd, so the pattern runs through all 256 byte values before it repeats, and a
    // misplaced piece shows.
    for (size_t i = 0; i < plain.size(); i++) plain[i] = uint8_t(i * 31 + 7);
    // Each cut adds up to 5000. They cover empty pieces, whole 64-byte ChaCha20 blocks and cuts
    // inside a block.
    const std::vector<std::vector<size_t>> cuts = {
        {5000}, {1, 4999}, {64, 64, 4872}, {0, 2500, 0, 2500}, {4999, 1}, {7, 13, 4000, 980}};
    for (const auto& cut : cuts) {
        SCOPED_TRACE(::testing::PrintToString(cut));
        std::vector<std::span<const uint8_t>> pieces;
        size_t at = 0;
        for (size_t n : cut) {
            pieces.emplace_back(plain.data() + at, n);
            at += n;
        }
        // The copy has the same key and nonce, so both results must be equal. Only ti.send moves
        // on, by one per message however many pieces, which keeps it in step with tr.recv for the
        // next cut.
        CipherState whole = ti.send;
        Bytes want(plain.size() + tagLen), got(plain.size() + tagLen);
        ASSERT_TRUE(whole.EncryptWithAd({}, plain, want.data()));
        auto n = ti.send.EncryptWithAd({}, pieces, got.data());
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, want.size());
        EXPECT_EQ(got, want);
        Bytes back(plain.size());
        ASSERT_TRUE(tr.recv.DecryptWithAd({}, got, back.data()));
        EXPECT_EQ(back, plain);
    }
}

// 32 bytes make 44 characters, but so do 31 and 33, which differ only in padding; hence the
// refused texts of the right length. Private and public keys share the same decoding checks.
TEST(Noise, KeyText) {
    auto k = generateKeyPair();
    ASSERT_TRUE(k);
    const std::string text = keyToBase64(k->pub);
    EXPECT_EQ(text.size(), 44u);
    auto back = publicKeyFromBase64(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, k->pub);
    auto priv = secretFromBase64(keyToBase64(k->priv.bytes()));
    ASSERT_TRUE(priv);
    // A secret has no comparison of its own, so the public key derived from it stands in.
    EXPECT_EQ(keyPairFrom(*priv)->pub, k->pub);
    const char* bad[] = {
        "",
        "AAAA",
        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",    // 43
        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",  // 45
        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",   // 33 bytes
        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==",   // 31 bytes
        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA-=",   // URL alphabet
        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\nAAA=",  // a line feed
    };
    for (const char* b : bad) {
        SCOPED_TRACE(b);
        EXPECT_FALSE(publicKeyFromBase64(b));
    }
}

}  // namespace
}  // namespace vq::noise
