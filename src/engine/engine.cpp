// The engine core: configuration, state, log and change notification.
#include "engine/engine.h"

#include <algorithm>
#include <thread>

#include "engine/advert.h"
#include "platform/thread.h"
#include "util/log.h"

namespace vq::engine {

namespace {
constexpr size_t loopStack = 512 * 1024;
}

std::string joinSummary(std::chrono::milliseconds took, uint64_t sent, uint64_t received) {
    using namespace std::chrono;
    std::string d;
    if (took < minutes(1)) {
        // Cut off, not rounded: 12345 ms gives 123 tenths and "12,3 s", and 59999 ms gives "59,9
        // s", never "60,0 s".
        const auto tenths = took.count() / 100;
        d = fmt::format("{},{} s", tenths / 10, tenths % 10);
    } else if (took < hours(1)) {
        d = fmt::format("{} min {:02} s", duration_cast<minutes>(took).count(),
                        duration_cast<seconds>(took).count() % 60);
    } else {
        // Seconds are dropped here: 3725000 ms is 62 whole minutes, shown as "1 h 02 min".
        d = fmt::format("{} h {:02} min", duration_cast<hours>(took).count(),
                        duration_cast<minutes>(took).count() % 60);
    }
    return fmt::format("nach {}: {} Bytes gesendet, {} Bytes empfangen", d, sent, received);
}

std::shared_ptr<Engine> Engine::create(engine::Config c, engineTimings t) {
    // The constructor is private, out of reach of make_shared. The engine has to live in a
    // shared_ptr because runLoop calls shared_from_this.
    return std::shared_ptr<Engine>(new Engine(std::move(c), t));
}

Engine::Engine(engine::Config c, engineTimings t) : t_(t), cfg(std::move(c)) {}

engine::Config Engine::Config() {
    std::lock_guard lock(mu);
    return cfg;
}

void Engine::SetConfig(const engine::Config& c) {
    UpdateConfig([&](engine::Config& cur) {
        cur.Relay = c.Relay;
        cur.Channel = c.Channel;
        cur.Pass = c.Pass;
        cur.Offer = c.Offer;
        cur.Peers = c.Peers;
        cur.GameDLL = c.GameDLL;
    });
}

engine::Config Engine::UpdateConfig(const std::function<void(engine::Config&)>& change) {
    engine::Config next;
    std::vector<std::function<void()>> ends;
    {
        std::lock_guard lock(mu);
        next = cfg;
        // Works on a copy, so cfg stays as it was if change throws.
        change(next);
        // Only the saved fields are the caller's to change.
        next.GameAddr = cfg.GameAddr;
        next.AdvertiseTo = cfg.AdvertiseTo;
        ends = storeConfigLocked(next);
    }
    // Logging takes mu, which is not recursive, so this has to wait until the block above has
    // released it.
    logf("Einstellungen übernommen: Relay {}, Kanal {}", next.Relay, next.Channel);
    for (const auto& end : ends) end();
    changed();
    return next;
}

std::vector<std::function<void()>> Engine::storeConfigLocked(engine::Config next) {
    cfg = std::move(next);
    // Bumped even when next equals the old settings, so waiters wake on every store.
    cfgGen++;
    cfgChanged.notify_all();
    std::vector<std::function<void()>> ends;
    for (auto it = sessionEnds.begin(); it != sessionEnds.end();) {
        if (endsSession(it->second.kind, it->second.opened, cfg)) {
            // Set before end runs, so a session that wakes up because of end already finds fired()
            // true.
            it->second.fired->store(true);
            ends.push_back(std::move(it->second.end));
            // Taking the hook out under mu is what makes end run only once; the guard's later
            // erase by id then finds nothing.
            it = sessionEnds.erase(it);
        } else {
            ++it;
        }
    }
    return ends;
}

bool Engine::failureNote::news(const std::string& text) {
    std::lock_guard lock(mu);
    if (last == text) return false;
    last = text;
    return true;
}

void Engine::failureNote::over() {
    std::lock_guard lock(mu);
    last.reset();
}

uint64_t Engine::configGen() {
    std::lock_guard lock(mu);
    return cfgGen;
}

bool Engine::waitConfigChange(uint64_t gen, std::optional<std::chrono::milliseconds> d) {
    std::unique_lock lock(mu);
    // Comparing generations instead of relying on the wake-up catches a change made after the
    // caller read gen but before it began to wait.
    const auto moved = [&] { return cfgGen != gen || stopping_.load(); };
    if (d) {
        // The result is ignored: a timeout returns true just like a change does.
        cfgChanged.wait_for(lock, *d, moved);
    } else {
        cfgChanged.wait(lock, moved);
    }
    return !stopping_.load();
}

Engine::sessionEndGuard::sessionEndGuard(Engine& e, relaySession kind, const engine::Config& opened,
                                         std::function<void()> end)
    : e_(e), fired_(std::make_shared<std::atomic<bool>>(false)) {
    {
        std::lock_guard lock(e_.mu);
        id_ = e_.nextSessionEnd++;
        // The settings may have changed since the session read them.
        if (!endsSession(kind, opened, e_.cfg)) {
            // Check and registration share one hold of mu, so a change either shows up in the
            // check or finds this hook.
            e_.sessionEnds.emplace(id_, sessionEndHook{kind, opened, std::move(end), fired_});
            return;
        }
    }
    // The session was outdated before it was registered: end runs here on the constructing thread,
    // after mu is released, and the destructor's erase has nothing to remove.
    fired_->store(true);
    end();
}

Engine::sessionEndGuard::~sessionEndGuard() {
    std::lock_guard lock(e_.mu);
    e_.sessionEnds.erase(id_);
}

void Engine::OnChange(std::function<void()> f) {
    // An empty function becomes a null pointer, which changed() skips.
    auto p = f ? std::make_shared<const std::function<void()>>(std::move(f)) : nullptr;
    std::lock_guard lock(mu);
    onChange = std::move(p);
}

Snapshot Engine::State() {
    Snapshot s;
    std::lock_guard lock(mu);
    s.Peers = peersOf(cfg);
    s.RelayState = relayState;
    if (local && local->valid()) s.LocalGame = local->Name;
    s.Games.reserve(adverts.size());
    for (const auto& [key, a] : adverts) {
        s.Games.push_back(Entry{a->key, a->currentName(), a->source, a->port});
    }
    // The table is ordered by key already; sort anyway, the order is part of
    // the contract and must not depend on the container.
    std::sort(s.Games.begin(), s.Games.end(),
              [](const Entry& a, const Entry& b) { return a.Key < b.Key; });
    s.Logs.assign(logs.begin(), logs.end());
    s.LogCount = logCount;
    return s;
}

Snapshot Engine::LogSince(uint64_t after) {
    Snapshot s;
    std::lock_guard lock(mu);
    s.RelayState = relayState;
    s.LogCount = logCount;
    // With 250 lines logged and 200 held, after = 245 gives 5 lines and after = 0 gives all 200.
    // Clamping after to logCount keeps the unsigned subtraction from wrapping when the caller is
    // ahead.
    const uint64_t held = std::min<uint64_t>(logs.size(), logCount - std::min(after, logCount));
    s.Logs.assign(logs.end() - static_cast<std::ptrdiff_t>(held), logs.end());
    return s;
}

void Engine::logLine(const std::string& msg) {
    std::string line = timeOfDay() + " " + msg;
    {
        std::lock_guard lock(mu);
        logs.push_back(std::move(line));
        if (logs.size() > maxLogLines) logs.pop_front();
        logCount++;
    }
    changed();
}

void Engine::changed() {
    std::shared_ptr<const std::function<void()>> f;
    {
        std::lock_guard lock(mu);
        // The copied pointer keeps the callback alive if OnChange replaces it meanwhile, and
        // calling it without mu lets it use State().
        f = onChange;
    }
    if (f) (*f)();
}

void Engine::setRelayState(const std::string& text) {
    bool differs;
    {
        std::lock_guard lock(mu);
        differs = relayState != text;
        relayState = text;
    }
    if (differs) changed();
}

void Engine::Start() {
    runLoop(&Engine::localLoop);
    runLoop(&Engine::hostLoop);
    runLoop(&Engine::watchLoop);
    runLoop(&Engine::peersLoop);
}

void Engine::runLoop(void (Engine::*loop)()) {
    {
        std::lock_guard lock(stopMu);
        // Counted before the thread exists, so stop() cannot see zero while a loop is still
        // starting.
        runningLoops++;
    }
    // The thread's own reference keeps the engine alive for as long as the loop runs.
    auto self = shared_from_this();
    auto body = [self, loop] {
        (self.get()->*loop)();
        std::lock_guard lock(self->stopMu);
        self->runningLoops--;
        self->stopCv.notify_all();
    };
    // A loop that cannot start is retried: the engine is useless without it.
    while (!platform::spawn(body, loopStack)) {
        logf("Thread konnte nicht gestartet werden, neuer Versuch");
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

bool Engine::sleepFor(std::chrono::milliseconds d) {
    std::unique_lock lock(stopMu);
    // The predicate matters because ending loops notify stopCv too; without it they would cut the
    // pause short.
    stopCv.wait_for(lock, d, [this] { return stopping_.load(); });
    return !stopping_.load();
}

void Engine::track(const platform::ConnPtr& c) {
    std::lock_guard lock(stopMu);
    // stop() has already gone through tracked by then, so a latecomer is closed here.
    if (stopping_) c->close();
    tracked.insert(c);
}

void Engine::untrack(const platform::ConnPtr& c) {
    std::lock_guard lock(stopMu);
    tracked.erase(c);
}

void Engine::stop() {
    {
        std::lock_guard lock(stopMu);
        stopping_ = true;
        // Closed before the wait below, since a loop may be blocked in I/O on one of them.
        for (const auto& c : tracked) c->close();
        stopCv.notify_all();
    }
    {
        // waitConfigChange tests stopping_ under mu, not stopMu. Taking mu here means a waiter has
        // either seen the flag or is already waiting, so the wake-up cannot fall in between.
        std::lock_guard lock(mu);
        cfgChanged.notify_all();
    }
    {
        std::unique_lock lock(stopMu);
        stopCv.wait(lock, [this] { return runningLoops == 0; });
    }
    // Comes last, when no loop is left that could add an advert again.
    removeAdverts([](const advert&) { return true; });
}

}  // namespace vq::engine
