/*
 * Formats log lines and writes them to standard error, or to a test sink if one is set. Both line
 * functions settle the time prefix first and then hand the text to writeLine, which ends it with a
 * line feed and delivers it under one mutex. That mutex also guards the sink pointer and the raw
 * writes to standard error. The fatal path logs first and then leaves through exitProcess.
 */
#include "util/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "util/assert.h"

namespace vq {
namespace {

// The static is built on first use, so a call made during another file's static initialization
// finds the mutex ready.
std::mutex& logMu() {
    static std::mutex mu;
    return mu;
}
// Read and written only with logMu held.
LogSink sinkForTest = nullptr;
// Atomic because logging threads read it without taking logMu.
std::atomic<bool> timePrefix{true};

}  // namespace

std::string timeOfDay() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    {
        // std::localtime shares one static result; guard it.
        static std::mutex tmMu;
        std::lock_guard lock(tmMu);
        tm = *std::localtime(&now);
    }
    return fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void setLogTimePrefix(bool on) {
    timePrefix = on;
}

namespace {

// An empty message becomes a lone line feed, and a line that already ends in one gets no second.
void writeLine(std::string line) {
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    std::lock_guard lock(logMu());
    if (sinkForTest != nullptr) {
        // The sink runs with logMu held, so it must not log or call writeStderr itself: the mutex
        // is not recursive.
        sinkForTest(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void logLine(std::string_view msg) {
    std::string line;
    if (timePrefix) {
        line = timeOfDay();
        line.push_back(' ');
    }
    line.append(msg);
    writeLine(std::move(line));
}

void logStampedLine(std::string_view stamped) {
    // The journal keeps its own times: there the line's is left out too.
    constexpr size_t stamp = 9;  // "HH:MM:SS "
    // The length test comes first and makes indexes 2, 5 and 8 readable. With the prefix off,
    // "12:34:56 ready" becomes "ready"; a line of another shape passes whole.
    if (!timePrefix && stamped.size() >= stamp && stamped[2] == ':' && stamped[5] == ':' &&
        stamped[8] == ' ') {
        stamped.remove_prefix(stamp);
    }
    writeLine(std::string(stamped));
}

void fatalLine(std::string_view msg) {
    // Flushed before logging, so that buffered output comes out ahead of the fatal message.
    std::fflush(stdout);
    logLine(msg);
    exitProcess(1);
}

void exitProcess(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    // _Exit runs no atexit handlers or static destructors, so threads still running never see
    // globals destroyed. It need not flush streams either, hence the two flushes above.
    std::_Exit(status);
}

void writeStdout(std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

void writeStderr(std::string_view s) {
    // Shares the log mutex so this text cannot land inside a log line. A test sink does not
    // receive it.
    std::lock_guard lock(logMu());
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
}

void setLogSinkForTest(LogSink sink) {
    // Since sinks are called under the same mutex, the old sink is no longer running once this
    // returns.
    std::lock_guard lock(logMu());
    sinkForTest = sink;
}

// Prints without taking logMu, so an assertion that fails while the mutex is held is still
// reported.
[[noreturn]] void assertFailed(const char* cond, const char* why, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: assertion failed: %s (%s)\n", file, line, cond, why);
    std::abort();
}

}  // namespace vq
