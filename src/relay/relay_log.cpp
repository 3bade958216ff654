// The relay's operator log beyond single events: refusals collapsed per
// source, the summaries, the last line, and the limits of the start line.
#include "relay/relay_log.h"

#include <algorithm>
#include <vector>

#include "util/quote.h"
#include "util/units.h"

namespace vq::relay {

namespace net = vq::platform;

namespace {

// "1 game", "2 games".
std::string count(uint64_t n, std::string_view thing) {
    return fmt::format("{} {}{}", n, thing, n == 1 ? "" : "s");
}

}  // namespace

std::string quoteShort(std::string_view text, size_t n) {
    if (text.size() <= n) return quote(text);
    return quote(text.substr(0, n)) + "...";
}

refusalLog::refusalLog(const relaySettings& cfg, sayFn say)
    : interval(cfg.refusalLogInterval),
      maxKeys(std::max<size_t>(cfg.refusalLogKeys, 1)),
      burst(std::max<size_t>(cfg.refusalLineBurst, 1)),
      pace(cfg.refusalLinePace),
      say(std::move(say)),
      credit(cfg.refusalLinePace * static_cast<int64_t>(burst)) {}

bool refusalLog::takeLineLocked(net::Deadline now) {
    if (pace.count() <= 0) return true;
    const auto full = pace * static_cast<int64_t>(burst);
    if (counted != net::Deadline{})
        credit = std::min<net::Clock::duration>(credit + (now - counted), full);
    counted = now;
    if (credit < pace) return false;
    credit -= pace;
    return true;
}

std::string refusalLog::countLineLocked(entry& e, net::Deadline now) {
    std::string line = fmt::format("{}{}{} ({} more in {})", e.before, e.from, e.after, e.count,
                                   formatSpan(now - e.logged));
    e.count = 0;
    e.logged = now;
    return line;
}

void refusalLog::note(net::Deadline now, const std::string& from, const std::string& addr,
                      const std::string& before, const std::string& after) {
    std::vector<std::string> lines;
    bool began = false;  // a count that makes a line due
    {
        std::lock_guard lock(mu);
        std::string key = from;
        key.append(1, '\0').append(before).append(1, '\0').append(after).append(1, '\0');
        if (auto it = byKey.find(key); it != byKey.end()) {
            entry& e = *it->second;
            if (now - e.logged < interval) {
                began = e.count++ == 0;
            } else {
                // Its interval is over and no flush has come by yet: this
                // one ends its count, or is logged as the first again.
                if (e.count > 0) {
                    e.count++;
                    lines.push_back(countLineLocked(e, now));
                } else {
                    lines.push_back(before + addr + after);
                    e.logged = now;
                }
                order.splice(order.end(), order, it->second);
            }
        } else if (!takeLineLocked(now)) {
            leftOut++;
        } else {
            if (order.size() >= maxKeys) {
                entry& old = order.front();
                if (old.count > 0) lines.push_back(countLineLocked(old, now));
                byKey.erase(old.key);
                order.pop_front();
            }
            lines.push_back(before + addr + after);
            order.push_back(entry{std::move(key), from, before, after, 0, now});
            byKey.emplace(order.back().key, std::prev(order.end()));
        }
    }
    for (const std::string& l : lines) say(l);
    if (began && waiting) waiting();
}

net::Deadline refusalLog::flush(net::Deadline now) {
    std::vector<std::string> lines;
    net::Deadline next = net::Deadline::max();
    {
        std::lock_guard lock(mu);
        // Each pass takes the entry logged longest ago; one that was logged
        // again goes to the end, so the loop ends at the first not due.
        while (!order.empty() && now - order.front().logged >= interval) {
            entry& e = order.front();
            if (e.count == 0) {
                byKey.erase(e.key);
                order.pop_front();
                continue;
            }
            lines.push_back(countLineLocked(e, now));
            order.splice(order.end(), order, order.begin());
        }
        // The next one due: the oldest with a count (those without one go
        // quietly whenever a flush comes by).
        for (const entry& e : order) {
            if (e.count > 0) {
                next = e.logged + interval;
                break;
            }
        }
    }
    for (const std::string& l : lines) say(l);
    return next;
}

void refusalLog::flushAll(net::Deadline now) {
    std::vector<std::string> lines;
    {
        std::lock_guard lock(mu);
        for (entry& e : order) {
            if (e.count > 0) lines.push_back(countLineLocked(e, now));
        }
        order.clear();
        byKey.clear();
    }
    for (const std::string& l : lines) say(l);
}

uint64_t refusalLog::takeLeftOut() {
    std::lock_guard lock(mu);
    return std::exchange(leftOut, 0);
}

std::string summaryText(const relayFigures& f, const relayCounters& before,
                        net::Clock::duration span, uint64_t leftOut) {
    const relayCounters& c = f.counted;
    std::string s =
        fmt::format("{}, {}, {}, {} open, {} awaiting their header", count(f.channels, "channel"),
                    count(f.games, "game"), count(f.watchers, "watcher"),
                    count(f.openJoins, "join"), f.unheaded);
    if (f.threads) s += ", " + count(*f.threads, "thread");
    if (f.descriptors && f.descriptorLimit) {
        s += fmt::format(", {} of {} files open", *f.descriptors, *f.descriptorLimit);
    } else if (f.descriptors) {
        s += fmt::format(", {} files open", *f.descriptors);
    }
    s += fmt::format("; in the last {}: {}, {}, {} to hosts, {} to players", formatSpan(span),
                     count(c.accepted - before.accepted, "connection"),
                     count(c.joins - before.joins, "join"),
                     formatBytes(c.bytesToHost - before.bytesToHost),
                     formatBytes(c.bytesToPlayer - before.bytesToPlayer));
    // Refusals by reason, the most first; the names are the metrics'.
    std::vector<std::pair<uint64_t, size_t>> by;
    uint64_t refused = 0;
    for (size_t i = 0; i < refusalCount; i++) {
        const uint64_t n = c.refused[i] - before.refused[i];
        refused += n;
        if (n > 0) by.emplace_back(n, i);
    }
    std::stable_sort(by.begin(), by.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    if (refused == 0) {
        s += ", none refused";
    } else {
        s += fmt::format(", {} refused (", refused);
        for (size_t i = 0; i < by.size(); i++) {
            s += fmt::format("{}{} {}", i ? ", " : "", by[i].first,
                             refusalReason(static_cast<refusal>(by[i].second)));
        }
        s += ")";
    }
    s += ", " + count(c.headerTimeouts - before.headerTimeouts, "header timeout");
    if (leftOut > 0) s += fmt::format(", {} refusals not logged one by one", leftOut);
    return s;
}

opsLog::opsLog(const relaySettings& cfg, sayFn say, std::function<relayFigures()> figures)
    : refusals(cfg, say),
      interval(cfg.summaryInterval),
      say(std::move(say)),
      figures(std::move(figures)),
      lastAt(net::Clock::now()) {
    refusals.onWaiting([this] {
        {
            std::lock_guard lock(mu);
            nearer = true;
        }
        cv.notify_all();
    });
}

opsLog::~opsLog() {
    stopThread();
}

Status opsLog::start() {
    {
        std::lock_guard lock(mu);
        lastAt = net::Clock::now();
        last = figures().counted;
    }
    auto t = net::Thread::start([this] { run(); });
    if (!t) return wrap("relay log", t.error());
    thread = std::move(*t);
    return ok();
}

void opsLog::run() {
    std::unique_lock lock(mu);
    while (!stopping) {
        const auto now = net::Clock::now();
        net::Deadline next = refusals.flush(now);
        if (interval.count() > 0) {
            if (now - lastAt >= interval) {
                // Held while the figures are counted, so that the last line
                // cannot slip in between and count a span twice.
                const relayFigures f = figures();
                say("relay summary: " + summaryText(f, last, now - lastAt, refusals.takeLeftOut()));
                last = f.counted;
                lastAt = now;
            }
            next = std::min(next, lastAt + interval);
        }
        cv.wait_until(lock, next, [&] { return stopping || std::exchange(nearer, false); });
    }
}

void opsLog::stopThread() {
    {
        std::lock_guard lock(mu);
        stopping = true;
    }
    cv.notify_all();
    if (thread.joinable()) thread.join();
}

void opsLog::end(const std::string& how) {
    stopThread();
    const auto now = net::Clock::now();
    refusals.flushAll(now);
    std::lock_guard lock(mu);
    const relayFigures f = figures();
    say("relay stopping" + how + ": " + summaryText(f, last, now - lastAt, refusals.takeLeftOut()));
    last = f.counted;
    lastAt = now;
}

std::string limitsText(const relaySettings& s) {
    const auto per = [](size_t burst, std::chrono::milliseconds every) {
        return fmt::format("{} at once, then one per {}", burst, formatDuration(every));
    };
    std::string t = fmt::format(
        "limits: {}; {} on threads (hosts and joins); {} before their header per source and {} in "
        "all, {} for a header; {} "
        "without a record per source and {} in all; {} per game, {} per source of a full game; "
        "lists up to {}, records up to {}; {}, ",
        count(s.maxConnections, "connection"), count(s.maxThreaded, "connection"),
        count(s.maxUnheadedPerSource, "connection"), s.maxUnheaded, formatDuration(s.headerWait),
        count(s.maxSilentHostsPerSource, "host"), s.maxSilentHosts, count(s.maxJoins, "join"),
        s.joinShare, formatBytes(s.maxListLine), formatBytes(s.maxRecord),
        count(s.maxChannels, "channel"));
    t += s.channelIdle.count() > 0
             ? fmt::format("forgotten after {} unused", formatDuration(s.channelIdle))
             : std::string("forgotten only when the table is full");
    t += fmt::format("; wrong passwords {} per source; lists {} per host",
                     per(s.guessBurst, s.guessInterval), per(s.publishBurst, s.publishInterval));
    if (s.sourcePublishInterval.count() > 0) {
        t += fmt::format(" and {} per source in a channel",
                         per(s.sourcePublishBurst, s.sourcePublishInterval));
    }
    if (s.summaryInterval.count() > 0)
        t += fmt::format("; a summary every {}", formatDuration(s.summaryInterval));
    return t;
}

}  // namespace vq::relay
