#include "testing/testing.h"

#include <mutex>
#include <thread>

#include "util/log.h"

namespace vq::testing {
namespace {
std::mutex capMu;
std::vector<std::string> captured;

void captureSink(std::string_view line) {
    std::lock_guard lock(capMu);
    std::string s(line);
    if (s.size() > 9) s = s.substr(9);  // "HH:MM:SS "
    if (!s.empty() && s.back() == '\n') s.pop_back();
    captured.push_back(std::move(s));
}
}  // namespace

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

uint16_t freeUdpPort() {
    auto s = platform::listenUdp("127.0.0.1:0");
    if (!s) return 0;
    const uint16_t port = (*s)->localAddr().port;
    (*s)->close();
    return port;
}

LogCapture::LogCapture() {
    {
        std::lock_guard lock(capMu);
        captured.clear();
    }
    setLogSinkForTest(captureSink);
}

LogCapture::~LogCapture() { setLogSinkForTest(nullptr); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(capMu);
    return captured;
}

bool LogCapture::contains(const std::string& text) const {
    for (const auto& l : lines()) {
        if (l.find(text) != std::string::npos) return true;
    }
    return false;
}

Bytes readN(platform::Conn& c, size_t n, std::chrono::milliseconds timeout) {
    Bytes buf(n);
    c.setReadDeadline(platform::deadlineIn(timeout));
    if (!platform::readFull(c, buf)) return {};
    c.setReadDeadline(platform::noDeadline());
    return buf;
}

}  // namespace vq::testing
