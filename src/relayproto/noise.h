// noise: the Noise protocol framework's NK handshake,
// Noise_NK_25519_ChaChaPoly_BLAKE2s, with its CipherState, SymmetricState
// and HandshakeState, on libgcrypt. The only code that holds key material:
// private keys, chaining keys and session keys live in the objects of this
// unit and are wiped when those end or are replaced.
//
// NK: the initiator (a player) knows the responder's (the relay's) static
// public key beforehand and has no static key of its own.
//     <- s
//     ...
//     -> e, es
//     <- e, ee
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/result.h"

namespace vq::noise {

constexpr size_t dhLen = 32;    // X25519 keys and results
constexpr size_t hashLen = 32;  // BLAKE2s
constexpr size_t keyLen = 32;   // ChaCha20-Poly1305
constexpr size_t tagLen = 16;   // Poly1305
constexpr size_t maxMessage = 65535;
constexpr std::string_view protocolName = "Noise_NK_25519_ChaChaPoly_BLAKE2s";

// Overwrites memory in a way the compiler keeps.
void wipe(void* p, size_t n);

// 32 secret bytes, wiped when they end.
class secret {
public:
    secret() { b_.fill(0); }
    explicit secret(std::span<const uint8_t, 32> b);
    secret(const secret& o) : b_(o.b_) {}
    secret& operator=(const secret& o);
    ~secret() { wipe(b_.data(), b_.size()); }
    uint8_t* data() { return b_.data(); }
    const uint8_t* data() const { return b_.data(); }
    std::span<const uint8_t, 32> bytes() const { return b_; }

private:
    std::array<uint8_t, 32> b_;
};

using publicKey = std::array<uint8_t, dhLen>;

struct keyPair {
    secret priv;
    publicKey pub{};
};

// A new key pair from the system's strong random source; longTerm asks for
// the strongest (for a relay's static key).
Result<keyPair> generateKeyPair(bool longTerm = false);
// The key pair of a private key: its public key is derived.
Result<keyPair> keyPairFrom(const secret& priv);

// Standard base64 (44 characters with padding) of a 32-byte key, and back.
std::string keyToBase64(std::span<const uint8_t, 32> k);
// "malformed key: ..." unless the text is exactly 44 characters of standard
// base64 for 32 bytes.
Result<publicKey> publicKeyFromBase64(std::string_view text);
Result<secret> secretFromBase64(std::string_view text);

// A cipher key and its nonce counter. A handle of libgcrypt serves one
// message at a time: it comes from a pool the process shares and goes back
// keyed with zeros, so that a connection at rest costs just these bytes and
// no session key rests in a handle.
class CipherState {
public:
    void InitializeKey(std::span<const uint8_t, 32> k);
    bool HasKey() const { return hasKey_; }
    void SetNonce(uint64_t n) { n_ = n; }
    uint64_t nonce() const { return n_; }

    // Writes plaintext.size() + tagLen bytes to out (which may be the
    // plaintext's own memory) when a key is set, else the plaintext itself.
    // Fails once the nonce is used up.
    Result<size_t> EncryptWithAd(std::span<const uint8_t> ad, std::span<const uint8_t> plaintext,
                                 uint8_t* out);
    // The same for the plaintext made of the pieces one after another, none
    // of which may overlap out.
    Result<size_t> EncryptWithAd(std::span<const uint8_t> ad,
                                 std::span<const std::span<const uint8_t>> pieces, uint8_t* out);
    // Writes ciphertext.size() - tagLen bytes to out (which may be the
    // ciphertext's own memory). A message that fails authentication leaves
    // the nonce as it was, and out holds nothing of it.
    Result<size_t> DecryptWithAd(std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext,
                                 uint8_t* out);

private:
    secret k_;
    uint64_t n_ = 0;
    bool hasKey_ = false;
};

class SymmetricState {
public:
    void InitializeSymmetric(std::string_view name);
    void MixKey(std::span<const uint8_t> ikm);
    void MixHash(std::span<const uint8_t> data);
    // Appends the result to out.
    Status EncryptAndHash(std::span<const uint8_t> plaintext, Bytes& out);
    Result<Bytes> DecryptAndHash(std::span<const uint8_t> ciphertext);
    // The two transport ciphers: initiator to responder, responder to
    // initiator. The chaining key is wiped.
    std::pair<CipherState, CipherState> Split();
    const std::array<uint8_t, hashLen>& handshakeHash() const { return h_; }

private:
    CipherState cs_;
    secret ck_;
    std::array<uint8_t, hashLen> h_{};
};

// The transport ciphers of one side once the handshake is done.
struct transport {
    CipherState send;
    CipherState recv;
};

// One side of an NK handshake: the initiator writes the first message and
// reads the second, the responder the other way round.
class HandshakeState {
public:
    static HandshakeState initiator(std::span<const uint8_t> prologue, const publicKey& rs);
    static HandshakeState responder(std::span<const uint8_t> prologue, const keyPair& s);

    // The ephemeral key to use instead of a new one (test vectors fix it).
    void setEphemeralForTest(const keyPair& e) { e_ = e; }

    // The next message of this side with the payload, or of the other side
    // with its payload returned. Any failure ends the handshake for good.
    Result<Bytes> WriteMessage(std::span<const uint8_t> payload);
    Result<Bytes> ReadMessage(std::span<const uint8_t> message);

    // Both messages done: the transport ciphers (once).
    bool finished() const { return step_ == 2 && !failed_; }
    transport split();
    const std::array<uint8_t, hashLen>& handshakeHash() const { return ss_.handshakeHash(); }

private:
    HandshakeState() = default;
    Status dh(const secret& priv, const publicKey& pub);

    SymmetricState ss_;
    bool initiator_ = false;
    int step_ = 0;  // messages done
    bool failed_ = false;
    std::optional<keyPair> s_, e_;
    publicKey rs_{}, re_{};
};

}  // namespace vq::noise
