// The window mode's costs on an X display (run it under Xvfb, see
// bench/README.md): time from start to the first frame, frames drawn while
// nothing happens, frames for one engine change, and the process's CPU time
// and resident memory while idle with 10 games and 200 log lines.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>

#include "engine/engine.h"
#include "engine/engine_testaccess.h"
#include "platform/net.h"
#include "ui/backend/toolkit.h"
#include "ui/window.h"

namespace vq::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int envInt(const char* name, int def) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::atoi(v) : def;
}

// Resident memory in MiB, from /proc/self/status.
double rssMiB() {
    // Reads the first word of each line and, when it is another key, uses the same string to
    // swallow the rest of that line. The kernel gives the value in kB, so 51200 becomes 50 MiB.
    // Without a VmRSS line the result is 0.
    std::ifstream f("/proc/self/status");
    std::string key;
    while (f >> key) {
        if (key == "VmRSS:") {
            double kb = 0;
            f >> kb;
            return kb / 1024;
        }
        std::getline(f, key);
    }
    return 0;
}

// Processor time of the whole process, all threads together, so the window's work counts even
// though another thread asks. Sleeping adds nothing; only the difference between two calls is
// used.
double cpuSeconds() {
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

// Waits until the frame count has not moved for a while (the window system's
// first exposes and resizes are done).
uint64_t settle(ui::WindowMode& m) {
    uint64_t last = m.framesForTest();
    // Every change in the count restarts the one second of quiet, checked about every 20 ms. A
    // window that kept drawing more often than that would hold this loop forever.
    for (auto quietSince = Clock::now(); Clock::now() - quietSince < 1s;) {
        std::this_thread::sleep_for(20ms);
        const uint64_t now = m.framesForTest();
        if (now != last) quietSince = Clock::now();
        last = now;
    }
    return last;
}

int run() {
    // Taken before anything else, so the time to the first frame includes creating the engine,
    // filling in the games and log lines, and starting the toolkit.
    const auto start = Clock::now();
    const int idleSeconds = envInt("IDLE_SECONDS", 10);

    engine::Config c = engine::defaultConfig();
    c.Relay = "";
    c.GameAddr = "";
    c.AdvertiseTo = "";
    engine::engineTimings t;
    // Proxy ports from a free part of the range above the usual one.
    auto probe = platform::listenTcp("127.0.0.1:0");
    if (probe) {
        t.firstProxyPort = (*probe)->addr().port;
        t.lastProxyPort = static_cast<uint16_t>(t.firstProxyPort + 200);
        (*probe)->close();
    }
    auto e = engine::Engine::create(c, t);
    lan::gameInfo g;
    g.Raw = {1, 2, 3};
    for (int i = 0; i < 10; i++) {
        g.Name = fmt::format("Spiel Nummer {} – Inselkampf", i + 1);
        // The games are put in through the test access, each under its own key from Relay:g1 to
        // Relay:g10. Start is never called on this engine.
        engine::engineForTest::ensureAdvert(*e, fmt::format("Relay:g{}", i + 1), "Relay", g,
                                            nullptr);
    }
    for (int i = 0; i < 200; i++)
        e->logf("Logzeile {}: Spiel \"Spiel Nummer {}\" wird lokal angeboten", i, i % 10);

    // Read after the games and log lines exist but before the toolkit starts, so the later figure
    // minus this one shows what the window adds.
    const double rssBefore = rssMiB();
    auto tk = ui::backend::Toolkit::init();
    if (!tk) {
        fmt::print(stderr, "window_bench: {} (run it under xvfb-run)\n", tk.error().msg);
        return 1;
    }
    // The save callback reports success without storing anything, so the benchmark writes no
    // settings through it.
    auto saver = std::make_shared<ui::Saver>(
        e, [](const engine::Config&) { return Status(ok()); }, [](int) {});
    auto mode = std::make_shared<ui::WindowMode>(e, saver, **tk);
    // The weak pointer keeps the engine's callback from extending the window's life. Once the
    // window is gone, lock gives null and a change does nothing.
    e->OnChange([m = std::weak_ptr<ui::WindowMode>(mode)] {
        if (auto mode = m.lock()) mode->invalidate();
    });

    struct Row {
        std::string what, value;
    };
    // Filled by the driver thread alone and read here only after the join, so it needs no lock.
    std::vector<Row> rows;
    // The measuring runs on its own thread because windowTask occupies this one until the driver
    // stops it. The captured references stay valid since run joins the thread before returning.
    std::thread driver([&] {
        while (mode->framesForTest() == 0) std::this_thread::sleep_for(200us);
        const double first =
            std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        rows.push_back({"start to first frame", fmt::format("{:.0f} ms", first)});
        const uint64_t settled = settle(*mode);
        rows.push_back({"frames until settled (first exposes)", fmt::format("{}", settled)});

        const double cpu0 = cpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
        const double cpu1 = cpuSeconds();
        rows.push_back({fmt::format("frames in {} idle seconds", idleSeconds),
                        fmt::format("{}", mode->framesForTest() - settled)});
        // CPU milliseconds per second of wall time: 0.05 s used over 10 idle seconds gives 5.0
        // ms/s.
        rows.push_back({"CPU time while idle",
                        fmt::format("{:.1f} ms/s", (cpu1 - cpu0) * 1000 / idleSeconds)});
        rows.push_back(
            {"resident memory (10 games, 200 log lines)", fmt::format("{:.1f} MiB", rssMiB())});
        rows.push_back(
            {"of which before the window system started", fmt::format("{:.1f} MiB", rssBefore)});

        // A fresh baseline, so frames drawn during the idle stretch are not charged to the change.
        // The second of sleep gives the window time to draw whatever the log line causes.
        const uint64_t before = mode->framesForTest();
        e->logLine("Direktverbindung hinzugefügt: 127.0.0.1:6205");
        std::this_thread::sleep_for(1s);
        rows.push_back(
            {"frames for one engine change", fmt::format("{}", mode->framesForTest() - before)});
        mode->stopForTest();
    });
    mode->windowTask();
    driver.join();
    // The callback is removed before the engine stops, so changes during the stop no longer reach
    // the window.
    e->OnChange(nullptr);
    engine::engineForTest::stop(*e);

    fmt::print("| Window mode (Xvfb, Mesa software OpenGL) | |\n|---|---|\n");
    for (const Row& r : rows) fmt::print("| {} | {} |\n", r.what, r.value);
    return 0;
}

}  // namespace
}  // namespace vq::bench

int main() {
    return vq::bench::run();
}
