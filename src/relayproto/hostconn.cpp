/*
 * Sorts a connection's first bytes into frames or a refusal, once, and then passes reads through.
 * The first read calls lookAtFirstBytes, which leaves what it took in pending_ or turns it into
 * refusal_. Reads then drain pending_ from at_ on before they go to the inner connection.
 */
#include "relayproto/hostconn.h"

#include <algorithm>

#include "relayproto/protocol.h"

namespace vq::relayproto {

hostConn::hostConn(platform::ConnPtr conn, std::function<void()> accepted)
    : forwardingConn(std::move(conn)), accepted_(std::move(accepted)) {}

std::optional<std::string> hostConn::refusal() {
    std::lock_guard lock(mu_);
    return refusal_;
}

Result<size_t> hostConn::read(std::span<uint8_t> buf) {
    if (!looked_) {
        // Set before the look, so a failed first read is not followed by a second look.
        looked_ = true;
        if (Status st = lookAtFirstBytes(); !st) return st.error();
    }
    if (refused_) return errorf("{}", *refusal());
    if (at_ == pending_.size()) return inner_->read(buf);
    const size_t n = std::min(buf.size(), pending_.size() - at_);
    std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(at_), n, buf.begin());
    at_ += n;
    if (at_ == pending_.size()) {
        Bytes().swap(pending_);
        at_ = 0;
    }
    return n;
}

Status hostConn::lookAtFirstBytes() {
    uint8_t chunk[4096];
    auto n = inner_->read(chunk);
    if (!n) return n.error();
    pending_.assign(chunk, chunk + *n);
    if (pending_[0] != '{') {
        if (accepted_) accepted_();
        return ok();
    }
    auto nl = std::find(pending_.begin(), pending_.end(), '\n');
    while (nl == pending_.end() && pending_.size() < maxLineSize) {
        auto more = inner_->read(chunk);
        if (!more) break;  // the line is cut short: no message
        pending_.insert(pending_.end(), chunk, chunk + *more);
        nl = std::find(pending_.begin(), pending_.end(), '\n');
    }
    // The failed read is not reported here, so the bytes that did arrive are still handed on;
    // accepted_ does not run.
    if (nl == pending_.end()) return ok();
    auto msg = parseErrorMsg(std::string_view(reinterpret_cast<const char*>(pending_.data()),
                                              static_cast<size_t>(nl + 1 - pending_.begin())));
    if (msg && !msg->Error.empty()) {
        Bytes().swap(pending_);
        refused_ = true;
        // Only refusal_ is shared with callers of refusal() on other threads; refused_ and
        // pending_ stay with the reader.
        std::lock_guard lock(mu_);
        refusal_ = msg->Error;
    }
    return ok();
}

}  // namespace vq::relayproto
