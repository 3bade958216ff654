// log: the process logger. Each line goes to standard error as
// "HH:MM:SS message\n" in local time, written in one piece so that lines of
// concurrent threads never interleave; under the systemd journal, which
// stamps every line itself, as "message\n". The only process-wide state.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace vq {

// The local time of day as "HH:MM:SS".
std::string timeOfDay();

// Whether log lines begin with the time of day (the default). The entry
// point turns it off when standard error is the journal.
void setLogTimePrefix(bool on);

// Writes one log line; a line feed is added unless the message ends in one.
void logLine(std::string_view msg);
// The same for a line that begins with its own time of day already (an
// engine's log line): no second time is put before it, and without the time
// prefix (the journal) its own is left out.
void logStampedLine(std::string_view line);

template <class... A>
void logf(fmt::format_string<A...> f, A&&... a) {
    logLine(fmt::format(f, std::forward<A>(a)...));
}

// Logs the line and ends the process with status 1.
[[noreturn]] void fatalLine(std::string_view msg);

template <class... A>
[[noreturn]] void fatalf(fmt::format_string<A...> f, A&&... a) {
    fatalLine(fmt::format(f, std::forward<A>(a)...));
}

// Ends the process at once with the status, after flushing standard output
// and standard error. Detached threads are not waited for.
[[noreturn]] void exitProcess(int status);

// Writes text unchanged to standard output or standard error.
void writeStdout(std::string_view s);
void writeStderr(std::string_view s);

// Sends log lines to a function instead of standard error (for tests);
// nullptr restores standard error.
using LogSink = void (*)(std::string_view line);
void setLogSinkForTest(LogSink sink);

}  // namespace vq
