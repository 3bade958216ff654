// relay_log: what the relay tells its operator beyond single events;
// internal to src/relay/. refusalLog owns the recent refusals' keys and
// counts; opsLog owns the summaries' starting point and the thread that
// writes the summaries and the refusal counts when they are due. The
// summaries' figures are the relay's statistics record and gauges
// (server::figures), read at each summary: nothing is counted twice.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/net.h"
#include "platform/thread.h"
#include "relay/relay.h"

namespace vq::relay {

using sayFn = std::function<void(const std::string&)>;

// The text quoted for a log line, only its first n bytes, "..." behind them
// when there were more: for what a client may send at any length (up to a
// header line), which the refusal log also keeps for a while.
std::string quoteShort(std::string_view text, size_t n = 32);

// Refusals as the log shows them. Each is logged at once, unless the same
// refusal (the same text from the same source) was logged less than the
// interval ago: then it is counted, and the count logged in one line once
// the interval has passed ("... (3 more in 1m0s)"), so that a refusal's line
// comes at most once per interval. Up to maxKeys refusals are kept; a new
// one makes the one logged longest ago go, with its count if it has one.
// Refusals seen for the first time are logged at a burst, then one per
// pace; those beyond are left out and counted.
class refusalLog {
public:
    refusalLog(const relaySettings& cfg, sayFn say);

    // A refusal of a connection from the source at the remote address,
    // whose line is before + addr + after; a count line names the source
    // instead of the address.
    void note(platform::Deadline now, const std::string& from, const std::string& addr,
              const std::string& before, const std::string& after);
    // Logs the counts due by now; when the next may be due (max: none).
    platform::Deadline flush(platform::Deadline now);
    // Logs every count, due or not, and forgets every refusal.
    void flushAll(platform::Deadline now);
    // Refusals left out since the last call.
    uint64_t takeLeftOut();
    // Called, without a lock held, when a count begins to wait while none
    // did: the next due time has come nearer.
    void onWaiting(std::function<void()> fn) { waiting = std::move(fn); }

private:
    struct entry {
        std::string key;  // source, before and after, each ended by a 0 byte
        std::string from, before, after;
        uint64_t count = 0;  // since its last line
        platform::Deadline logged{};
    };
    // Its count line, and the count reset; under mu.
    std::string countLineLocked(entry& e, platform::Deadline now);
    bool takeLineLocked(platform::Deadline now);

    const std::chrono::milliseconds interval;
    const size_t maxKeys;
    const size_t burst;
    const std::chrono::milliseconds pace;
    const sayFn say;
    std::function<void()> waiting;

    // Guarded by mu.
    std::mutex mu;
    std::list<entry> order;  // by the time of their last line, oldest first
    std::unordered_map<std::string_view, std::list<entry>::iterator> byKey;
    platform::Clock::duration credit{};  // for first lines, in paces
    platform::Deadline counted{};        // when credit was counted
    uint64_t leftOut = 0;
};

// The summary's text: the gauges of now, and what the counters show since
// before, over the span; leftOut: refusals not logged one by one.
std::string summaryText(const relayFigures& now, const relayCounters& before,
                        platform::Clock::duration span, uint64_t leftOut);

// The summaries and the refusal counts, written when due by a thread of its
// own, and the last line.
class opsLog {
public:
    opsLog(const relaySettings& cfg, sayFn say, std::function<relayFigures()> figures);
    ~opsLog();  // ends the thread

    refusalLog refusals;

    // Starts the thread; the summaries count from now.
    Status start();
    // Ends the thread, logs every count left and the last line:
    // "relay stopping" and how, then what the relay holds and did since
    // the last summary.
    void end(const std::string& how);

private:
    void run();
    void stopThread();

    const std::chrono::milliseconds interval;
    const sayFn say;
    const std::function<relayFigures()> figures;
    platform::Thread thread;

    // Guarded by mu.
    std::mutex mu;
    std::condition_variable cv;
    bool stopping = false, nearer = false;
    relayCounters last;  // at the last summary
    platform::Deadline lastAt{};
};

}  // namespace vq::relay
