/*
 * Gives tests their waiting, log capture, loopback connections, regular expressions, and temporary
 * folders and environment. Log lines go from captureSink into one process-wide list, which
 * LogCapture empties when built and reads on request. LogCapture, ScratchDir and ScopedEnv set
 * things up in the constructor and undo them in the destructor. ADD_FAILURE marks the test failed
 * but lets it run on, so a caller of newTcpPair must be ready for null connections.
 */
#include "testing/testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "platform/env.h"
#include "platform/files.h"
#include "util/log.h"

namespace vq::testing {
namespace {
// Shared by all captures, because the sink is a plain function with no object to write to. Keep
// one LogCapture alive at a time: a second would clear the first one's lines.
std::mutex capMu;
std::vector<std::string> captured;

void captureSink(std::string_view line) {
    std::lock_guard lock(capMu);
    std::string s(line);
    // The prefix is nine characters, so "12:34:56 ready\n" is kept as "ready".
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
    // A last look after the deadline, for a condition that came true during the final sleep. With
    // a zero timeout this is the only call.
    return cond();
}

// Port 0 lets the system choose. The port is free again on return, so another socket may take it
// before the caller does; 0 means that listening failed.
uint16_t freeUdpPort() {
    auto s = platform::listenUdp("127.0.0.1:0");
    if (!s) return 0;
    const uint16_t port = (*s)->localAddr().port;
    (*s)->close();
    return port;
}

void Lines::add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
}

std::vector<std::string> Lines::all() const {
    std::lock_guard lock(mu_);
    return lines_;
}

bool Lines::contains(const std::string& text) const {
    // Takes no lock here: count() locks mu_, which is not recursive.
    return count(text) > 0;
}

size_t Lines::count(const std::string& text) const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(
        std::count_if(lines_.begin(), lines_.end(),
                      [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

LogCapture::LogCapture() {
    {
        // Cleared before the sink goes in, so that no line of this capture is lost.
        std::lock_guard lock(capMu);
        captured.clear();
    }
    setLogSinkForTest(captureSink);
}

LogCapture::~LogCapture() {
    setLogSinkForTest(nullptr);
}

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

std::string stripTimes(const std::string& log) {
    // Group 1 is the line feed before the time, or empty at the start of the text; putting it back
    // keeps the lines apart.
    static const std::regex prefix("(^|\n)[0-2][0-9]:[0-5][0-9]:[0-5][0-9] ");
    return std::regex_replace(log, prefix, "$1");
}

namespace {

std::vector<std::string> groups(const std::smatch& m) {
    std::vector<std::string> out;
    // A group that took no part in the match becomes an empty string, so indexes still follow the
    // pattern.
    for (const auto& g : m) out.push_back(g.str());
    return out;
}

}  // namespace

std::optional<std::vector<std::string>> regexSearch(const std::string& text,
                                                    const std::string& pattern) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern))) return std::nullopt;
    return groups(m);
}

std::optional<std::vector<std::string>> regexMatch(const std::string& text,
                                                   const std::string& pattern) {
    std::smatch m;
    // The whole text must match: "b" is found in "abc" by regexSearch but not here.
    if (!std::regex_match(text, m, std::regex(pattern))) return std::nullopt;
    return groups(m);
}

std::string regexReplace(const std::string& text, const std::string& pattern,
                         const std::string& with) {
    return std::regex_replace(text, std::regex(pattern), with);
}

tcpPair newTcpPair() {
    auto ln = platform::listenTcp("127.0.0.1:0");
    if (!ln) {
        ADD_FAILURE() << "listen: " << ln.error().msg;
        return {};
    }
    // Dialling before accepting works on one thread because the system completes the handshake for
    // a listening socket.
    auto c = platform::dialTcp((*ln)->addr().str(), std::chrono::seconds(5));
    if (!c) {
        ADD_FAILURE() << "dial: " << c.error().msg;
        return {};
    }
    auto s = (*ln)->accept();
    (*ln)->close();
    if (!s) {
        ADD_FAILURE() << "accept: " << s.error().msg;
        return {};
    }
    return {*c, *s};
}

Bytes readN(platform::Conn& c, size_t n, std::chrono::milliseconds timeout) {
    Bytes buf(n);
    // One deadline covers all n bytes, not each read.
    c.setReadDeadline(platform::deadlineIn(timeout));
    if (!platform::readFull(c, buf)) return {};
    c.setReadDeadline(platform::noDeadline());
    return buf;
}

ScratchDir::ScratchDir() {
    namespace fs = std::filesystem;
    std::random_device rd;
    for (;;) {
        fs::path p = fs::path(::testing::TempDir()) / ("vq-" + std::to_string(rd()));
        std::error_code ec;
        // False without an error means that the folder already exists, so another random name is
        // tried; a real error ends the loop.
        if (fs::create_directory(p, ec)) {
            path_ = platform::pathText(p);
            return;
        }
        if (ec) {
            ADD_FAILURE() << "create " << p.string() << ": " << ec.message();
            path_ = platform::pathText(p);
            return;
        }
    }
}

std::string nativePath(const std::string& path) {
    return platform::pathText(platform::fsPath(path).make_preferred());
}

::testing::AssertionResult hasMode(const std::string& path, std::filesystem::perms mode) {
#if defined(_WIN32)
    (void)path;
    (void)mode;
    return ::testing::AssertionSuccess();
#else
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::perms got = fs::status(platform::fsPath(path), ec).permissions() & fs::perms::all;
    // Checked before the mode, which means nothing when status() failed.
    if (ec) return ::testing::AssertionFailure() << path << ": " << ec.message();
    if (got == mode) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << path << " has mode " << std::oct << unsigned(got) << ", not " << unsigned(mode);
#endif
}

std::string ScratchDir::operator/(const std::string& name) const {
    // The name must be relative, as joining an absolute one would discard path_.
    return nativePath(platform::pathText(platform::fsPath(path_) / platform::fsPath(name)));
}

ScratchDir::~ScratchDir() {
    // With an error code, remove_all reports a failed removal without throwing from the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// old_ is read through name_, since the parameter has been moved from; name_ must therefore stay
// declared before old_.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), old_(platform::getEnv(name_)) {
    Status st = value ? platform::setEnv(name_, *value) : platform::unsetEnv(name_);
    if (!st) ADD_FAILURE() << st.error().msg;
}

ScopedEnv::~ScopedEnv() {
    // An empty old_ removes the variable. Objects for the same name must end in reverse order to
    // bring back the first value.
    Status st = old_ ? platform::setEnv(name_, *old_) : platform::unsetEnv(name_);
    if (!st) ADD_FAILURE() << st.error().msg;
}

}  // namespace vq::testing
