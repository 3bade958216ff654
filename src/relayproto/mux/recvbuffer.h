// recvbuffer: one stream's received and unread bytes, as a ring that grows
// as needed and is given back when it drains. Internal to the multiplexer.
//
// The session's frame reader is the only producer: it reserves space under
// the stream's lock, fills it without the lock (straight from the
// connection), and commits it under the lock. A reader peeks at the bytes
// under the lock, copies them without it and consumes them under it again;
// neither moves what the other works on (storage that grows meanwhile is
// kept until the copy is done), so the two overlap.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace vq::mux {

class recvBuffer {
public:
    using spans = std::array<std::span<uint8_t>, 2>;
    using cspans = std::array<std::span<const uint8_t>, 2>;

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
        if (clearLater && !taking) {
            clearLater = false;
            release();
        }
    }

    // Drops every buffered byte and gives the storage back. A fill or a copy
    // in progress finishes with the old storage, which is dropped after it.
    void clear() {
        if (filling || taking) {
            clearLater = true;
            return;
        }
        release();
    }

    // Up to max readable bytes, in one or two pieces, to copy without the
    // lock; then consume() them. One copy at a time.
    cspans peek(size_t max) {
        const size_t n = std::min(max, len);
        if (n == 0) return {};
        taking = true;
        const size_t first = std::min(n, cap - head);
        return {std::span<const uint8_t>(buf.get() + head, first),
                std::span<const uint8_t>(buf.get(), n - first)};
    }

    // Ends a copy that peek() began: n bytes were read.
    void consume(size_t n) {
        taking = false;
        retired.clear();
        if (clearLater && !filling) {
            clearLater = false;
            release();
            return;
        }
        if (cap == 0) return;
        head = (head + n) % cap;
        len -= n;
        drained();
    }

private:
    // Gives the storage back when the buffer drained and it had grown large.
    void drained() {
        if (len == 0 && !filling && !taking) {  // a fill in progress keeps its place
            head = 0;
            if (cap > keepWhenEmpty) {
                buf.reset();
                cap = 0;
            }
        }
    }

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
        if (taking) retired.push_back(std::move(buf));  // a copy still reads it
        buf = std::move(nb);
        cap = c;
        head = 0;
    }

    std::unique_ptr<uint8_t[]> buf;
    size_t cap = 0;
    size_t head = 0;
    size_t len = 0;
    bool filling = false;
    bool taking = false;
    bool clearLater = false;
    std::vector<std::unique_ptr<uint8_t[]>> retired;
};

}  // namespace vq::mux
