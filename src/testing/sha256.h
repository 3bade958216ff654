// sha256: the SHA-256 digest, for tests and benchmarks that check that bytes
// came through a tunnel unchanged. Not for anything secret: no effort is made
// to run in constant time or to wipe state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vq::testing {

class sha256 {
public:
    using Digest = std::array<uint8_t, 32>;

    sha256();
    // Feeds more bytes; the digest is the same however the input is split.
    void update(std::span<const uint8_t> data);
    // Pads and returns the digest; the object must not be fed afterwards.
    Digest finish();

    static Digest of(std::span<const uint8_t> data);

private:
    void block(const uint8_t* p);

    std::array<uint32_t, 8> h_;
    std::array<uint8_t, 64> buf_{};
    size_t used_ = 0;     // bytes waiting in buf_
    uint64_t total_ = 0;  // bytes fed so far
};

// Lower-case hexadecimal, 64 characters.
std::string hex(const sha256::Digest& d);

}  // namespace vq::testing
