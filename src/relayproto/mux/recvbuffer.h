// recvbuffer: one stream's received and unread bytes, as a ring that grows
// as needed and is given back when it drains. Internal to the multiplexer.
//
// The session's frame reader is the only producer: it reserves space under
// the stream's lock, fills it without the lock (straight from the
// connection), and commits it under the lock. Readers take bytes under the
// lock; taking never moves the reserved space, so the two can overlap.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace vq::mux {

class recvBuffer {
public:
    using spans = std::array<std::span<uint8_t>, 2>;

    size_t size() const { return len; }

    // Makes room for n more bytes (capacity never above max(limit, need))
    // and returns the free space to fill, in one or two pieces.
    spans reserve(size_t n, size_t limit) {
        if (n == 0) return {};
        const size_t need = len + n;
        if (need > cap) grow(need, limit);
        filling = true;
        const size_t tail = (head + len) % cap;
        const size_t first = std::min(n, cap - tail);
        return {std::span<uint8_t>(buf.get() + tail, first),
                std::span<uint8_t>(buf.get(), n - first)};
    }

    // Makes n filled bytes of the reserved space readable.
    void commit(size_t n) {
        len += n;
        filling = false;
        if (clearAfterFill) {
            clearAfterFill = false;
            release();
        }
    }

    // Drops every buffered byte and gives the storage back. A fill in
    // progress finishes into the old storage, which its commit then drops.
    void clear() {
        if (filling) {
            clearAfterFill = true;
            return;
        }
        release();
    }

    // Moves up to out.size() bytes out; gives the storage back when the
    // buffer drains and it had grown large.
    size_t take(std::span<uint8_t> out) {
        const size_t n = std::min(out.size(), len);
        if (n == 0) return 0;
        const size_t first = std::min(n, cap - head);
        std::memcpy(out.data(), buf.get() + head, first);
        if (n > first) std::memcpy(out.data() + first, buf.get(), n - first);
        head = (head + n) % cap;
        len -= n;
        if (len == 0 && !filling) {  // a fill in progress keeps its place
            head = 0;
            if (cap > keepWhenEmpty) {
                buf.reset();
                cap = 0;
            }
        }
        return n;
    }

private:
    void release() {
        buf.reset();
        cap = 0;
        head = 0;
        len = 0;
    }

    static constexpr size_t keepWhenEmpty = 16 * 1024;
    static constexpr size_t minCap = 4 * 1024;

    void grow(size_t need, size_t limit) {
        size_t c = std::max({need, cap * 2, minCap});
        c = std::min(c, std::max(limit, need));
        auto nb = std::make_unique_for_overwrite<uint8_t[]>(c);
        const size_t first = std::min(len, cap - head);
        if (len > 0) {
            std::memcpy(nb.get(), buf.get() + head, first);
            std::memcpy(nb.get() + first, buf.get(), len - first);
        }
        buf = std::move(nb);
        cap = c;
        head = 0;
    }

    std::unique_ptr<uint8_t[]> buf;
    size_t cap = 0;
    size_t head = 0;
    size_t len = 0;
    bool filling = false;
    bool clearAfterFill = false;
};

}  // namespace vq::mux
