// Address helpers and stream helpers shared by every platform.
#include "platform/net.h"

#include <algorithm>

namespace vq::platform {

namespace {

// A decimal number from 0 to 65535, or a service name for the resolver,
// which begins with a letter. An empty port is left to the resolver.
bool validPort(std::string_view port) {
    if (port.empty()) return true;
    const char c = port.front();
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    uint32_t n = 0;
    for (char d : port) {
        if (d < '0' || d > '9') return false;
        n = n * 10 + static_cast<uint32_t>(d - '0');
        // Checked after every digit, so n never exceeds 655359 before the test and cannot
        // overflow, however long the text.
        if (n > 65535) return false;
    }
    return true;
}

}  // namespace

// A firstBuffer of 0 becomes 1, because read needs a non-empty span, and a smaller maxBuffer is
// raised to the starting size. max_ is computed from size_, so size_ must stay declared before it.
CopyBuffer::CopyBuffer(const CopyOptions& o)
    : buf_(std::make_unique_for_overwrite<uint8_t[]>(std::max<size_t>(o.firstBuffer, 1))),
      size_(std::max<size_t>(o.firstBuffer, 1)),
      max_(std::max(o.maxBuffer, size_)) {}

// With the default options, four full reads take the size from 16 KiB to 256 KiB, where it stays.
// The old contents are dropped, so call this once they have been passed on.
void CopyBuffer::used(size_t n) {
    if (n < size_ || size_ >= max_) return;
    size_ = std::min(size_ * 2, max_);
    buf_ = std::make_unique_for_overwrite<uint8_t[]>(size_);
}

Error Conn::copyTo(Conn& dst, const CopyOptions& o) {
    CopyBuffer buf(o);
    for (;;) {
        auto n = read(buf.space());
        if (!n) return n.error();
        // Renewed before each write, so the limit applies to a single write and not to the whole
        // copy; at zero, dst keeps the deadline it has.
        if (o.writeLimit.count() > 0) dst.setWriteDeadline(deadlineIn(o.writeLimit));
        // This is still the buffer just read into, because used() may replace it only after the
        // write.
        if (Status st = dst.write(buf.space().first(*n)); !st) return st.error();
        buf.used(*n);
    }
}

Result<HostPort> splitHostPort(std::string_view addr) {
    const auto bad = [&](const char* why) { return errorf("address {}: {}", addr, why); };
    std::string_view host, port;
    if (!addr.empty() && addr.front() == '[') {
        const size_t end = addr.find(']');
        if (end == std::string_view::npos) return bad("missing ']' in address");
        if (end + 1 == addr.size()) return bad("missing port in address");
        if (addr[end + 1] != ':') {
            return bad(addr.find(':', end) == std::string_view::npos
                           ? "missing port in address"
                           : "too many colons in address");
        }
        host = addr.substr(1, end - 1);
        port = addr.substr(end + 2);
    } else {
        const size_t colon = addr.rfind(':');
        if (colon == std::string_view::npos) return bad("missing port in address");
        host = addr.substr(0, colon);
        port = addr.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
    }
    if (host.find_first_of("[]") != std::string_view::npos) return bad("unexpected '[' in address");
    if (port.find_first_of("[]:") != std::string_view::npos)
        return bad("unexpected ']' in address");
    // The resolver would wrap 99999 to 34463 and read "-1" as 65535.
    if (!validPort(port)) return bad("invalid port");
    return HostPort{std::string(host), std::string(port)};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
    // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) about
    // "[" + std::string(host).
    const bool v6 = host.find(':') != std::string_view::npos;
    std::string out;
    // The 3 covers two brackets and the colon.
    out.reserve(host.size() + port.size() + 3);
    if (v6) out += '[';
    out += host;
    if (v6) out += ']';
    out += ':';
    out += port;
    return out;
}

std::string joinHostPort(std::string_view host, uint16_t port) {
    return joinHostPort(host, std::to_string(port));
}

std::string withPort(std::string_view addr, uint16_t port) {
    if (splitHostPort(addr)) return std::string(addr);
    std::string_view host = addr;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    // What splitHostPort refused for another reason than a missing port (a
    // port out of range, a stray bracket) stays as it is, for the next
    // split to report.
    const bool bad = host.find_first_of("[]") != std::string_view::npos ||
                     std::count(host.begin(), host.end(), ':') == 1;
    return bad ? std::string(addr) : joinHostPort(host, port);
}

// An empty buf succeeds without a read. On failure, bytes already received stay in buf, but their
// number is not reported.
Status readFull(Conn& c, std::span<uint8_t> buf) {
    size_t got = 0;
    while (got < buf.size()) {
        auto n = c.read(buf.subspan(got));
        if (!n) return n.error();
        got += *n;
    }
    return ok();
}

}  // namespace vq::platform
