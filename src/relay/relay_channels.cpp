// The channel table: channels by name with their passwords, found or made
// by channelFor, and forgotten once unused for the idle time or, when the
// table is full, the longest unused first.
#include "relay/relay_server.h"
#include "util/quote.h"

namespace vq::relay {

// Returns whether the two texts are the same without stopping at the first difference. A
// difference in length is set in diff before the loop, because the shorter text is read as if
// padded with zero bytes: "ab" and "ab" plus a NUL byte would otherwise compare equal.
bool passwordsEqual(std::string_view a, std::string_view b) {
    // Every byte of the longer text is looked at, whatever the outcome.
    unsigned diff = a.size() == b.size() ? 0 : 1;
    const size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; i++) {
        const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0u;
        const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0u;
        diff |= x ^ y;
    }
    return diff == 0;
}

// Each successful call counts one user of the channel, and the returned pointer's deleter gives
// that use back through release. Copies of the pointer share the one use. A refusal returns before
// anything is counted.
Result<channelPtr> server::channelFor(const std::string& given, const std::string& pass,
                                      const std::string& from) {
    const std::string name = given.empty() ? "public" : given;
    if (name.size() > cfg.maxChannelName) {
        stats.refuse(refusal::channelNameTooLong);
        return errorf("channel name too long");
    }
    if (pass.size() > cfg.maxPassword) {
        stats.refuse(refusal::passwordTooLong);
        return errorf("password too long");
    }
    std::lock_guard lock(mu);
    const auto now = platform::Clock::now();
    // Must come before the lookup: a channel whose idle time is over is then made anew with this
    // caller's password instead of being compared with the old one.
    forgetIdleLocked(now);
    auto it = channels.find(name);
    if (it != channels.end()) {
        const std::string& want = it->second.ch->pass;
        // Only a password that must be compared is a guess.
        if (!(pass.empty() && want.empty())) {
            // Asked before comparing, so a source without credit is refused even when its password
            // is right.
            if (!mayGuessLocked(from, now)) {
                stats.refuse(refusal::tooManyGuesses);
                return errorf("too many wrong passwords, try again later");
            }
            if (!passwordsEqual(pass, want)) {
                stats.refuse(refusal::wrongPassword);
                wrongGuessLocked(from, now);
                return errorf("wrong password for channel {}", quote(name));
            }
        }
    } else {
        if (channels.size() >= cfg.maxChannels) {
            // The idle list holds the channels with no users, so an empty one means that the whole
            // table is in use and nothing may be forgotten.
            if (idle.empty()) {
                stats.refuse(refusal::tooManyChannels);
                return errorf("too many channels");
            }
            const auto unused = channels.find(*idle.front());
            idle.pop_front();
            channels.erase(unused);
        }
        // The public channel never gets a password, whatever its first caller sent.
        auto ch = std::make_shared<channel>(name == "public" ? std::string() : pass);
        it = channels.emplace(name, tableEntry{ch, 0, idle.end()}).first;
        logf("channel {} created ({})", quote(name),
             ch->pass.empty() ? "no password" : "password protected");
    }
    tableEntry& e = it->second;
    // A new entry has no place in the idle list yet; only a channel that release had put there is
    // taken out, which keeps it from being forgotten while in use.
    if (e.users++ == 0 && e.at != idle.end()) {
        idle.erase(e.at);
        e.at = idle.end();
    }
    // The holder shares the channel's life and tells the table when it goes.
    std::weak_ptr<server> self = weak_from_this();
    return channelPtr(e.ch.get(), [self, ch = e.ch, name](channel*) {
        if (auto r = self.lock()) r->release(name);
    });
}

// Channels join the idle list at the back as their last user goes, so its front is the longest
// unused. Making room and forgetIdleLocked both rely on this order.
void server::release(const std::string& name) {
    std::lock_guard lock(mu);
    auto it = channels.find(name);
    if (it == channels.end() || --it->second.users > 0) return;
    idle.push_back(&it->first);
    it->second.at = std::prev(idle.end());
    it->second.unusedSince = platform::Clock::now();
}

// Credit is kept as time and grows with the clock up to guessBurst intervals. With 1 s and 5, five
// wrong passwords at once use up 5 s, the sixth attempt is refused, and a second later one more is
// allowed. This only refills; wrongGuessLocked charges.
bool server::mayGuessLocked(const std::string& from, platform::Deadline now) {
    auto it = guessing.find(from);
    if (it == guessing.end()) return true;
    guesses& g = it->second;
    const auto full = cfg.guessInterval * static_cast<int64_t>(cfg.guessBurst);
    g.credit = std::min<platform::Clock::duration>(g.credit + (now - g.at), full);
    g.at = now;
    return g.credit >= cfg.guessInterval;
}

void server::wrongGuessLocked(const std::string& from, platform::Deadline now) {
    const auto full = cfg.guessInterval * static_cast<int64_t>(cfg.guessBurst);
    auto it = guessing.find(from);
    if (it == guessing.end()) {
        if (guessing.size() >= std::max<size_t>(cfg.maxGuessSources, 1)) {
            // Forget the sources whose credit has grown back; if none has,
            // one of them: the table stays bounded.
            for (auto g = guessing.begin(); g != guessing.end();) {
                // A source back at full credit is treated just like one without an entry, so
                // forgetting it loses nothing.
                const bool refilled = g->second.credit + (now - g->second.at) >= full;
                g = refilled ? guessing.erase(g) : std::next(g);
            }
            if (guessing.size() >= std::max<size_t>(cfg.maxGuessSources, 1))
                guessing.erase(guessing.begin());
        }
        it = guessing.emplace(from, guesses{full, now}).first;
    }
    it->second.credit -= cfg.guessInterval;
}

void server::forgetIdleLocked(platform::Deadline now) {
    if (cfg.channelIdle.count() <= 0) return;
    while (!idle.empty()) {
        const auto it = channels.find(*idle.front());
        // The list runs from the longest unused on, so the first channel still within its time
        // ends the search.
        if (now - it->second.unusedSince < cfg.channelIdle) return;
        idle.pop_front();
        channels.erase(it);
    }
}

}  // namespace vq::relay
