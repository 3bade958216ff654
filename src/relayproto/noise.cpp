#include "relayproto/noise.h"

#include <gcrypt.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "util/assert.h"
#include "util/json.h"
#include "util/log.h"

namespace vq::noise {

namespace {

// libgcrypt's own messages: its notes (on Windows its entropy gatherer
// tells that disk statistics are off) would reach standard error among the
// program's output; errors go to the process logger.
void gcryptLog(void*, int level, const char* format, va_list args) {
    if (level < GCRY_LOG_ERROR || level == GCRY_LOG_DEBUG) return;
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string line = std::string("libgcrypt: ") + text;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    logLine(line);
}

// libgcrypt wants its version check before any other call and to be told
// when the program's initialization is done. Secure memory stays off: keys
// live in ordinary memory and are wiped by this unit.
void initGcrypt() {
    static std::once_flag once;
    std::call_once(once, [] {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        gcry_set_log_handler(gcryptLog, nullptr);
#pragma GCC diagnostic pop
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    });
}

Error gcryError(const char* what, gcry_error_t e) {
    return errorf("{}: {}", what, gcry_strerror(e));
}

// HMAC-BLAKE2s of the parts, keyed with key.
void hmac(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts,
          uint8_t out[hashLen]) {
    gcry_buffer_t iov[4] = {};
    size_t n = 0;
    iov[n].data = const_cast<uint8_t*>(key.data());
    iov[n++].len = key.size();
    for (auto p : parts) {
        iov[n].data = const_cast<uint8_t*>(p.data());
        iov[n++].len = p.size();
    }
    const gcry_error_t e =
        gcry_md_hash_buffers(GCRY_MD_BLAKE2S_256, GCRY_MD_FLAG_HMAC, out, iov, int(n));
    VQ_ASSERT(e == 0, "HMAC-BLAKE2s fails");
}

// HKDF with two outputs, as the handshake uses it.
void hkdf2(const secret& ck, std::span<const uint8_t> ikm, secret& out1, secret& out2) {
    secret temp;
    hmac(ck.bytes(), {ikm}, temp.data());
    const uint8_t one = 1, two = 2;
    hmac(temp.bytes(), {std::span(&one, 1)}, out1.data());
    hmac(temp.bytes(), {out1.bytes(), std::span(&two, 1)}, out2.data());
}

// Compares in a time that does not depend on the bytes.
bool allZero(const uint8_t* p, size_t n) {
    uint8_t acc = 0;
    for (size_t i = 0; i < n; i++) acc |= p[i];
    return acc == 0;
}

Status x25519(const secret& priv, const uint8_t* point, uint8_t out[dhLen]) {
    initGcrypt();
    const gpg_error_t e = gcry_ecc_mul_point(GCRY_ECC_CURVE25519, out, priv.data(), point);
    if (e) return gcryError("X25519", e);
    // A point of small order gives zeros, whatever the private key: such a
    // peer learns nothing, but nor is anything secret agreed.
    if (allZero(out, dhLen)) return errorf("X25519: public key of small order");
    return ok();
}

// The 96-bit nonce of ChaChaPoly: 32 bits of zeros, then the counter in
// little-endian order.
void nonceBytes(uint64_t n, uint8_t iv[12]) {
    std::memset(iv, 0, 4);
    for (int i = 0; i < 8; i++) iv[4 + i] = uint8_t(n >> (8 * i));
}

// libgcrypt's cipher handles, kept for reuse. Opening one allocates its
// context and, once the random generator is in use, polls the generator
// (two system calls under a lock of the whole process, one of them summing
// the CPU time of every thread): per message, that was most of what a small
// message cost. The pool keeps the handles given back, as many as were in
// use at once up to a bound; it is never destroyed, as threads may still
// encrypt while the process ends.
class cipherPool {
public:
    static cipherPool& get() {
        static cipherPool* pool = new cipherPool;
        return *pool;
    }

    Result<gcry_cipher_hd_t> take() {
        {
            std::lock_guard lock(mu);
            if (!free.empty()) {
                gcry_cipher_hd_t h = free.back();
                free.pop_back();
                return h;
            }
        }
        initGcrypt();
        gcry_cipher_hd_t h = nullptr;
        const gcry_error_t e =
            gcry_cipher_open(&h, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0);
        if (e) return gcryError("cipher", e);
        return h;
    }

    // Keyed with zeros first: the message's key stays in no handle.
    void give(gcry_cipher_hd_t h) {
        static const uint8_t zeros[keyLen] = {};
        if (gcry_cipher_setkey(h, zeros, keyLen) == 0) {
            std::lock_guard lock(mu);
            if (free.size() < maxKept) {
                free.push_back(h);
                return;
            }
        }
        gcry_cipher_close(h);  // wipes its context
    }

private:
    static constexpr size_t maxKept = 256;
    std::mutex mu;
    std::vector<gcry_cipher_hd_t> free;
};

// A handle keyed with k for the message with nonce n, its associated data
// already taken; back to the pool when it ends.
class cipherHandle {
public:
    ~cipherHandle() {
        if (h) cipherPool::get().give(h);
    }
    Status open(const secret& k, uint64_t n, std::span<const uint8_t> ad) {
        auto taken = cipherPool::get().take();
        if (!taken) return taken.error();
        h = *taken;
        uint8_t iv[12];
        nonceBytes(n, iv);
        gcry_error_t e;
        if ((e = gcry_cipher_setkey(h, k.data(), keyLen)) || (e = gcry_cipher_setiv(h, iv, 12)))
            return gcryError("cipher", e);
        if (!ad.empty() && (e = gcry_cipher_authenticate(h, ad.data(), ad.size())))
            return gcryError("cipher", e);
        if ((e = gcry_cipher_final(h))) return gcryError("cipher", e);
        return ok();
    }
    gcry_cipher_hd_t h = nullptr;
};

// 2^64-1 is reserved: a counter that reaches it is used up.
constexpr uint64_t lastNonce = std::numeric_limits<uint64_t>::max();

}  // namespace

void wipe(void* p, size_t n) {
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (n--) *v++ = 0;
}

secret::secret(std::span<const uint8_t, 32> b) {
    std::memcpy(b_.data(), b.data(), b_.size());
}

secret& secret::operator=(const secret& o) {
    b_ = o.b_;
    return *this;
}

Result<keyPair> keyPairFrom(const secret& priv) {
    keyPair kp;
    kp.priv = priv;
    initGcrypt();
    const gpg_error_t e =
        gcry_ecc_mul_point(GCRY_ECC_CURVE25519, kp.pub.data(), priv.data(), nullptr);
    if (e) return gcryError("X25519", e);
    return kp;
}

Result<keyPair> generateKeyPair(bool longTerm) {
    initGcrypt();
    secret priv;
    gcry_randomize(priv.data(), dhLen, longTerm ? GCRY_VERY_STRONG_RANDOM : GCRY_STRONG_RANDOM);
    return keyPairFrom(priv);
}

std::string keyToBase64(std::span<const uint8_t, 32> k) {
    return json::base64Encode(k);
}

namespace {
Result<Bytes> keyBytesFromBase64(std::string_view text) {
    if (text.size() != 44)
        return errorf("malformed key: {} characters, want 44 of base64", text.size());
    auto b = json::base64Decode(text);
    if (!b || b->size() != 32) {
        if (b) wipe(b->data(), b->size());
        return errorf("malformed key: not base64 of 32 bytes");
    }
    return b;
}
}  // namespace

Result<publicKey> publicKeyFromBase64(std::string_view text) {
    auto b = keyBytesFromBase64(text);
    if (!b) return b.error();
    publicKey k;
    std::memcpy(k.data(), b->data(), k.size());
    return k;
}

Result<secret> secretFromBase64(std::string_view text) {
    auto b = keyBytesFromBase64(text);
    if (!b) return b.error();
    secret s(std::span<const uint8_t, 32>(b->data(), 32));
    wipe(b->data(), b->size());
    return s;
}

void CipherState::InitializeKey(std::span<const uint8_t, 32> k) {
    k_ = secret(k);
    n_ = 0;
    hasKey_ = true;
}

Result<size_t> CipherState::EncryptWithAd(std::span<const uint8_t> ad,
                                          std::span<const uint8_t> plaintext, uint8_t* out) {
    if (hasKey_ && out == plaintext.data()) {
        // In place: libgcrypt takes no input then.
        if (n_ == lastNonce) return errorf("nonce used up");
        cipherHandle c;
        if (Status st = c.open(k_, n_, ad); !st) return st.error();
        gcry_error_t e = gcry_cipher_encrypt(c.h, out, plaintext.size(), nullptr, 0);
        if (!e) e = gcry_cipher_gettag(c.h, out + plaintext.size(), tagLen);
        if (e) return gcryError("encrypt", e);
        n_++;
        return plaintext.size() + tagLen;
    }
    const std::span<const uint8_t> pieces[1] = {plaintext};
    return EncryptWithAd(ad, pieces, out);
}

Result<size_t> CipherState::EncryptWithAd(std::span<const uint8_t> ad,
                                          std::span<const std::span<const uint8_t>> pieces,
                                          uint8_t* out) {
    size_t size = 0;
    if (!hasKey_) {
        for (auto p : pieces) {
            std::memmove(out + size, p.data(), p.size());
            size += p.size();
        }
        return size;
    }
    if (n_ == lastNonce) return errorf("nonce used up");
    cipherHandle c;
    if (Status st = c.open(k_, n_, ad); !st) return st.error();
    // ChaCha20-Poly1305 takes the message in pieces of any size.
    for (auto p : pieces) {
        if (p.empty()) continue;
        if (const gcry_error_t e =
                gcry_cipher_encrypt(c.h, out + size, p.size(), p.data(), p.size()))
            return gcryError("encrypt", e);
        size += p.size();
    }
    if (const gcry_error_t e = gcry_cipher_gettag(c.h, out + size, tagLen))
        return gcryError("encrypt", e);
    n_++;
    return size + tagLen;
}

Result<size_t> CipherState::DecryptWithAd(std::span<const uint8_t> ad,
                                          std::span<const uint8_t> ciphertext, uint8_t* out) {
    if (!hasKey_) {
        if (out != ciphertext.data()) std::memmove(out, ciphertext.data(), ciphertext.size());
        return ciphertext.size();
    }
    if (ciphertext.size() < tagLen) return errorf("message shorter than its tag");
    if (n_ == lastNonce) return errorf("nonce used up");
    cipherHandle c;
    if (Status st = c.open(k_, n_, ad); !st) return st.error();
    const size_t n = ciphertext.size() - tagLen;
    uint8_t tag[tagLen];
    std::memcpy(tag, ciphertext.data() + n, tagLen);
    const bool inPlace = out == ciphertext.data();
    gcry_error_t e =
        gcry_cipher_decrypt(c.h, out, n, inPlace ? nullptr : ciphertext.data(), inPlace ? 0 : n);
    if (!e) e = gcry_cipher_checktag(c.h, tag, tagLen);
    if (e) {
        wipe(out, n);
        if (gcry_err_code(e) == GPG_ERR_CHECKSUM) return errorf("message fails authentication");
        return gcryError("decrypt", e);
    }
    n_++;
    return n;
}

void SymmetricState::InitializeSymmetric(std::string_view name) {
    if (name.size() <= hashLen) {
        h_.fill(0);
        std::memcpy(h_.data(), name.data(), name.size());
    } else {
        initGcrypt();
        gcry_md_hash_buffer(GCRY_MD_BLAKE2S_256, h_.data(), name.data(), name.size());
    }
    ck_ = secret(h_);
    cs_ = CipherState();
}

void SymmetricState::MixKey(std::span<const uint8_t> ikm) {
    secret ck, k;
    hkdf2(ck_, ikm, ck, k);
    ck_ = ck;
    cs_.InitializeKey(k.bytes());
}

void SymmetricState::MixHash(std::span<const uint8_t> data) {
    initGcrypt();
    gcry_buffer_t iov[2] = {};
    iov[0].data = h_.data();
    iov[0].len = h_.size();
    iov[1].data = const_cast<uint8_t*>(data.data());
    iov[1].len = data.size();
    const gcry_error_t e = gcry_md_hash_buffers(GCRY_MD_BLAKE2S_256, 0, h_.data(), iov, 2);
    VQ_ASSERT(e == 0, "BLAKE2s fails");
}

Status SymmetricState::EncryptAndHash(std::span<const uint8_t> plaintext, Bytes& out) {
    const size_t at = out.size();
    out.resize(at + plaintext.size() + (cs_.HasKey() ? tagLen : 0));
    auto n = cs_.EncryptWithAd(h_, plaintext, out.data() + at);
    if (!n) return n.error();
    MixHash(std::span(out.data() + at, *n));
    return ok();
}

Result<Bytes> SymmetricState::DecryptAndHash(std::span<const uint8_t> ciphertext) {
    Bytes plain(ciphertext.size());
    auto n = cs_.DecryptWithAd(h_, ciphertext, plain.data());
    if (!n) return n.error();
    plain.resize(*n);
    MixHash(ciphertext);
    return plain;
}

std::pair<CipherState, CipherState> SymmetricState::Split() {
    secret k1, k2;
    hkdf2(ck_, {}, k1, k2);
    ck_ = secret();
    cs_ = CipherState();
    std::pair<CipherState, CipherState> r;
    r.first.InitializeKey(k1.bytes());
    r.second.InitializeKey(k2.bytes());
    return r;
}

HandshakeState HandshakeState::initiator(std::span<const uint8_t> prologue, const publicKey& rs) {
    HandshakeState hs;
    hs.initiator_ = true;
    hs.rs_ = rs;
    hs.ss_.InitializeSymmetric(protocolName);
    hs.ss_.MixHash(prologue);
    hs.ss_.MixHash(rs);  // the pre-message: <- s
    return hs;
}

HandshakeState HandshakeState::responder(std::span<const uint8_t> prologue, const keyPair& s) {
    HandshakeState hs;
    hs.s_ = s;
    hs.ss_.InitializeSymmetric(protocolName);
    hs.ss_.MixHash(prologue);
    hs.ss_.MixHash(s.pub);
    return hs;
}

Status HandshakeState::dh(const secret& priv, const publicKey& pub) {
    secret shared;
    if (Status st = x25519(priv, pub.data(), shared.data()); !st) return st;
    ss_.MixKey(shared.bytes());
    return ok();
}

Result<Bytes> HandshakeState::WriteMessage(std::span<const uint8_t> payload) {
    const bool mine = initiator_ ? step_ == 0 : step_ == 1;
    if (failed_ || !mine) return errorf("handshake: not this side's turn to write");
    failed_ = true;  // until the message is done
    if (!e_) {
        auto e = generateKeyPair();
        if (!e) return e.error();
        e_ = *e;
    }
    Bytes msg(e_->pub.begin(), e_->pub.end());
    ss_.MixHash(e_->pub);
    // Initiator: es, with the responder's static key; responder: ee.
    if (Status st = dh(e_->priv, initiator_ ? rs_ : re_); !st) return st.error();
    if (Status st = ss_.EncryptAndHash(payload, msg); !st) return st.error();
    if (!initiator_) {
        e_.reset();
        s_.reset();
    }
    step_++;
    failed_ = false;
    return msg;
}

Result<Bytes> HandshakeState::ReadMessage(std::span<const uint8_t> message) {
    const bool theirs = initiator_ ? step_ == 1 : step_ == 0;
    if (failed_ || !theirs) return errorf("handshake: not the other side's turn");
    failed_ = true;
    if (message.size() < dhLen + tagLen) return errorf("handshake message too short");
    std::memcpy(re_.data(), message.data(), dhLen);
    ss_.MixHash(re_);
    // Responder: es, with its static key; initiator: ee.
    if (Status st = dh(initiator_ ? e_->priv : s_->priv, re_); !st) return st.error();
    auto payload = ss_.DecryptAndHash(message.subspan(dhLen));
    if (!payload) return payload.error();
    if (initiator_) e_.reset();
    step_++;
    failed_ = false;
    return payload;
}

transport HandshakeState::split() {
    VQ_ASSERT(finished(), "split before the handshake is done");
    auto [c1, c2] = ss_.Split();
    step_ = 3;  // once
    if (initiator_) return {c1, c2};
    return {c2, c1};
}

}  // namespace vq::noise
