// testing: helpers shared by the unit tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/net.h"
#include "util/bytes.h"

namespace vq::testing {

// Polls cond every few milliseconds until it holds or the timeout passes.
bool eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A loopback UDP port that was free a moment ago.
uint16_t freeUdpPort();

// Lines collected from any thread, such as a log function's.
class Lines {
public:
    void add(std::string line);
    std::vector<std::string> all() const;
    bool contains(const std::string& text) const;
    // How many lines contain text.
    size_t count(const std::string& text) const;

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

// Captures the process logger's lines while alive.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    // The lines so far, without the time-of-day prefix and the line feed.
    std::vector<std::string> lines() const;
    bool contains(const std::string& text) const;
};

// The path with the system's own separator throughout ("a/b" is "a\\b" on
// Windows), as the program's own paths have it.
std::string nativePath(const std::string& path);

// Whether the file has the Unix mode; always true on Windows, which keeps no
// such modes.
::testing::AssertionResult hasMode(const std::string& path, std::filesystem::perms mode);

// A fresh folder under the test temp folder, removed with all its contents
// when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    // path() joined with a relative name ("a/b"), with the system's own
    // separator throughout, as the program's own paths have it.
    std::string operator/(const std::string& name) const;

private:
    std::string path_;
};

// Sets (or, with nullopt, removes) an environment variable for the object's
// life and then restores what was there. Only while no other thread runs.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Removes the "HH:MM:SS " time-of-day prefix from every line of a log.
std::string stripTimes(const std::string& log);

// Regular expressions (ECMAScript) kept in one place, because every file that
// instantiates std::regex costs seconds to compile. Both return the whole
// match followed by its groups, or nothing when the text does not match.
std::optional<std::vector<std::string>> regexSearch(const std::string& text,
                                                    const std::string& pattern);
std::optional<std::vector<std::string>> regexMatch(const std::string& text,
                                                   const std::string& pattern);
// The text with every match replaced ("$1" for a group), for figures that
// change from run to run.
std::string regexReplace(const std::string& text, const std::string& pattern,
                         const std::string& with);

// A TCP connection over loopback and its other end: client dialled, server
// accepted. A failure fails the test and leaves both empty.
struct tcpPair {
    platform::TcpConnPtr client, server;
};
tcpPair newTcpPair();

// Reads exactly n bytes with a deadline; empty on failure.
Bytes readN(platform::Conn& c, size_t n,
            std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace vq::testing
