// noiseconn: the encrypted form of a relay connection. Owns the transport
// ciphers of one connection (keys wiped when it ends); relay, engine and
// multiplexer code use it as any other Conn.
//
// On the TCP connection every Noise message, handshake and transport alike,
// is preceded by its length as 2 bytes big-endian. The client (initiator)
// sends message 1 (e, es), the relay answers with message 2 (e, ee); both
// carry empty payloads, so each is 48 bytes. Then the relay protocol runs
// inside transport messages of 1 to 65,519 plaintext bytes, cut at any
// boundary. A message that fails to decrypt, a length of 0 or a message
// without plaintext ends the connection. The relay tells an encrypted
// connection from a plain one by its first byte: 0x00, the high byte of
// message 1's length.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/net.h"
#include "relayproto/conn.h"
#include "relayproto/noise.h"
#include "util/bytes.h"
#include "util/result.h"

namespace vq::relayproto {

constexpr std::string_view noisePrologue = "velloquin-relay-v1";
constexpr size_t noiseHandshakeSize = 48;  // either handshake message
constexpr size_t noiseLengthSize = 2;
constexpr size_t noiseMaxPlain = noise::maxMessage - noise::tagLen;  // 65,519
constexpr uint8_t noiseFirstByte = 0x00;

std::span<const uint8_t> noisePrologueBytes();

// A relay address as a player writes it: "host:port", or "host:port#KEY"
// with the relay's public key in standard base64, which makes every
// connection to it encrypted. The part before '#' is the address, at the
// relay's standard port when it names none (as "relay.example.org").
struct relayAddr {
    std::string addr;
    std::optional<noise::publicKey> key;
};
// Fails for a '#' without a well-formed key after it (a German text: the
// player reads it).
Result<relayAddr> parseRelayAddr(std::string_view text);
// The address without its key, for what a player sees.
std::string relayAddrShown(std::string_view text);

// An encrypted connection over a connection whose handshake is done (TCP in
// the program; the fuzz target runs it over an in-memory one). One thread
// may read while another writes; writes are serialised. A read
// deadline that passes in the middle of a message keeps what came of it; a
// write that fails leaves the connection unusable for writing.
class noiseConn final : public forwardingConn {
public:
    // received: bytes of transport messages that already came.
    noiseConn(platform::ConnPtr raw, noise::transport t, Bytes received = {});

    Result<size_t> read(std::span<uint8_t> buf) override;
    using Conn::write;
    Status write(std::span<const uint8_t> data) override;
    // Sends whole messages as the socket takes them, several in one call to
    // it. A message the socket takes only in part is finished by the next
    // write; the last plaintext byte of it is reported as not taken, so that
    // the caller comes back with a write, whose first byte is then known to
    // be on its way. Messages after it were never sent: they are dropped,
    // and their nonces serve the caller's next bytes.
    using Conn::tryWrite;
    Result<size_t> tryWrite(std::span<const std::span<const uint8_t>> parts) override;
    // Waiting for room, what is unsent, the addresses, the deadlines and the
    // close are the connection's below (forwardingConn): the multiplexer
    // keeps its unsent bytes short so that every stream gets its turn.
    // The connection the messages travel on.
    const platform::ConnPtr& raw() const { return inner_; }

private:
    // Memory that is not cleared when it is allocated: every byte of it is
    // written before it is read.
    class buffer {
    public:
        uint8_t* data() { return p_.get(); }
        size_t room() const { return room_; }
        // Room for n bytes at least; the first keep bytes stay.
        void reserve(size_t n, size_t keep);
        void release() {
            p_.reset();
            room_ = 0;
        }

    private:
        std::unique_ptr<uint8_t[]> p_;
        size_t room_ = 0;
    };

    // Guarded by rmu.
    Result<size_t> readLocked(std::span<uint8_t> buf);
    void drained();
    Error brokenRead(Error e);
    // Guarded by wmu.
    // Where a message ends: in out_, and in the plaintext taken.
    struct mark {
        size_t end = 0;
        size_t taken = 0;
    };
    // Up to this many messages go to the socket in one call.
    static constexpr size_t batchMessages = 8;
    struct encrypted {
        size_t taken = 0;  // plaintext bytes
        size_t bytes = 0;  // in out_, messages with their lengths
        size_t messages = 0;
        std::array<mark, batchMessages> marks;
    };
    encrypted encryptInto(std::span<const std::span<const uint8_t>> parts, size_t skip,
                          size_t limit);
    Status flushLocked(std::span<const uint8_t>& data);

    std::mutex rmu;
    noise::CipherState recv_;
    buffer in_;                       // received bytes in in_[inStart_, inEnd_)
    size_t inStart_ = 0, inEnd_ = 0;  // a decrypted message's plaintext first
    size_t plainLeft_ = 0;            // plaintext bytes at inStart_ not read yet
    std::optional<Error> readErr_;

    std::mutex wmu;
    noise::CipherState send_;
    buffer out_;            // ciphertext being written
    Bytes pending_;         // of a message the socket took in part
    size_t pendingAt_ = 0;  // sent of pending_
    size_t owed_ = 0;       // plaintext bytes reported as not taken, sent in pending_
    std::optional<Error> writeErr_;
};

// The client's side: runs the handshake over a connected TCP connection,
// knowing the relay's key, and fails unless it is done within the timeout.
// The errors say in German what went wrong (a relay whose key is another
// one closes the connection after message 1).
Result<platform::ConnPtr> noiseClient(const platform::TcpConnPtr& tcp, const noise::publicKey& key,
                                      std::chrono::milliseconds timeout);

// The relay's side of the handshake, fed the bytes of a connection as they
// arrive (the relay's event loop reads them).
class noiseResponder {
public:
    explicit noiseResponder(std::shared_ptr<const noise::keyPair> key) : key_(std::move(key)) {}

    enum class step { more, reply, failed };
    // Takes received bytes. reply: reply() holds message 2 with its length
    // to write, and take() the transport ciphers; the bytes after message 1
    // are left in rest(). failed: the connection ends without a reply. After
    // either, every feed fails.
    step feed(std::span<const uint8_t> data);
    std::span<const uint8_t> reply() const { return reply_; }
    Bytes& rest() { return rest_; }
    noise::transport take();
    // Bytes of message 1 so far (the relay bounds how long it waits).
    size_t have() const { return buf_.size(); }

private:
    std::shared_ptr<const noise::keyPair> key_;
    Bytes buf_;
    Bytes reply_;
    Bytes rest_;
    bool ended_ = false;
    std::optional<noise::transport> done_;
};

// Turns transport messages into plaintext as bytes arrive: the relay's
// event loop reads an encrypted header line with it before it hands the
// connection on as a noiseConn.
class noiseReceiver {
public:
    explicit noiseReceiver(noise::CipherState cs) : cs_(std::move(cs)) {}
    // Appends the plaintext of the complete messages in data to out; the
    // bytes of an incomplete message wait. Fails for a message that does
    // not decrypt or has no plaintext.
    Status feed(std::span<const uint8_t> data, std::string& out);
    // The bytes of an incomplete message and the cipher, for the noiseConn.
    Bytes takeRest() { return std::move(buf_); }
    noise::CipherState& cipher() { return cs_; }
    size_t waiting() const { return buf_.size(); }

private:
    noise::CipherState cs_;
    Bytes buf_;
};

}  // namespace vq::relayproto
