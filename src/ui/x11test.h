// x11test: a display of the tests' own for the window tests: an Xvfb server
// (Mesa draws in software) with the openbox window manager, so that windows
// can be minimised and closed as on a desktop, and the X tools that type,
// click and take screenshots.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "testing/png.h"
#include "testing/testing.h"

namespace vq::ui::x11test {

using namespace std::chrono_literals;

// How long a step on the display may take: generous, since Xvfb, the window
// manager, Mesa's software renderer and the program share a loaded machine
// (and run under the sanitizers). Every wait polls for the state it needs.
constexpr std::chrono::milliseconds patience = 90s;

// The program's full path from PATH, or empty.
inline std::string which(const std::string& name) {
    const std::string path = platform::getEnv("PATH").value_or("/usr/bin:/bin");
    size_t start = 0;
    while (start <= path.size()) {
        const size_t colon = std::min(path.find(':', start), path.size());
        const std::string full = path.substr(start, colon - start) + "/" + name;
        if (platform::readFile(full).ok()) return full;
        start = colon + 1;
    }
    return "";
}

// A child process whose id is known, so that it can be asked to end
// (started through a shell that prints its id and then becomes the program).
struct Child {
    std::unique_ptr<platform::Process> p;
    std::string pid;

    static Child start(std::vector<std::string> argv) {
        Child c;
        std::vector<std::string> sh{"/bin/sh", "-c", "echo $$; exec \"$@\"", "sh"};
        sh.insert(sh.end(), argv.begin(), argv.end());
        auto p = platform::Process::start(sh);
        if (!p) {
            ADD_FAILURE() << p.error().msg;
            return c;
        }
        c.p = std::move(*p);
        if (!c.p->waitForOutput("\n", patience)) ADD_FAILURE() << "no process id from " << argv[0];
        c.pid = c.p->out().substr(0, c.p->out().find('\n'));
        return c;
    }
    void signal(const char* sig) const {
        auto k = platform::Process::start({"/bin/kill", std::string("-") + sig, pid});
        if (k) (*k)->wait(patience);
    }
    // Asks it to end and waits, killing it when the wait is over; its exit
    // status.
    int stop(const char* sig = "TERM", std::chrono::milliseconds wait = patience) {
        if (!p) return -1;
        signal(sig);
        return p->wait(wait).status;
    }
};

// What a tool run to its end did; status -1 when it could not start.
struct ranTool {
    int status = -1;
    std::string out, err;
};

inline ranTool attempt(std::vector<std::string> argv,
                       std::chrono::milliseconds timeout = patience) {
    const std::string full = which(argv[0]);
    if (full.empty()) {
        ADD_FAILURE() << argv[0] << " is missing: scripts/setup installs it";
        return {};
    }
    argv[0] = full;
    auto p = platform::Process::start(argv);
    if (!p) {
        ADD_FAILURE() << p.error().msg;
        return {};
    }
    const int status = (*p)->wait(timeout).status;
    return {status, (*p)->out(), (*p)->err()};
}

// Runs a tool to its end, which must succeed; its standard output.
inline std::string run(const std::vector<std::string>& argv,
                       std::chrono::milliseconds timeout = patience) {
    const ranTool r = attempt(argv, timeout);
    if (r.status != 0)
        ADD_FAILURE() << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": status "
                      << r.status << ": " << r.err;
    return r.out;
}

// Xvfb with openbox; DISPLAY names it while the object lives. Start it
// before any other thread of the test.
class Display {
public:
    Display() {
        for (const char* tool : {"Xvfb", "openbox", "xprop", "xdotool", "import"}) {
            if (which(tool).empty()) {
                ADD_FAILURE() << tool << " is missing: scripts/setup installs it";
                return;
            }
        }
        // A server that came up without its window manager is tried afresh.
        for (int attempt = 0; attempt < 3 && !ready_; attempt++) {
            if (!start()) stop();
        }
        if (!ready_) ADD_FAILURE() << "no X display with openbox: " << problem_;
    }
    ~Display() { stop(); }
    bool ok() const { return ready_; }

    // The id of the visible top-level window with the exact title, waiting for it.
    std::string window(const std::string& title, std::chrono::milliseconds timeout = patience) {
        std::string id;
        testing::eventually(
            [&] {
                auto p = platform::Process::start(
                    {which("xdotool"), "search", "--onlyvisible", "--name", "^" + title + "$"});
                if (!p) return false;
                (*p)->wait(30s);
                id = (*p)->out().substr(0, (*p)->out().find('\n'));
                return !id.empty();
            },
            timeout);
        return id;
    }
    bool visible(const std::string& title) { return !window(title, 1ms).empty(); }

    // The window's own area as an image.
    std::optional<testing::Image> capture(const std::string& id, const std::string& path) {
        run({"import", "-window", id, "png:" + path});
        auto data = platform::readFile(path);
        if (!data) return std::nullopt;
        return testing::decodePNG(*data);
    }

    // Waits until the window shows the colour at the point: it has drawn
    // its first frames (a click before them would find no widget).
    bool shows(const std::string& id, int x, int y, testing::Pixel want, const std::string& path) {
        return testing::eventually(
            [&] {
                auto img = capture(id, path);
                return img && img->width > x && img->height > y && img->at(x, y) == want;
            },
            patience);
    }

private:
    bool start() {
        // The server picks a free display number itself and says which,
        // on the line after the shell's process id.
        server_ = Child::start(
            {which("Xvfb"), "-displayfd", "1", "-screen", "0", "1000x900x24", "-nolisten", "tcp"});
        if (!server_.p) return false;
        const std::string& out = server_.p->out();
        testing::eventually(
            [&] {
                server_.p->readFor(50ms);
                return std::count(out.begin(), out.end(), '\n') >= 2;
            },
            patience);
        const size_t first = out.find('\n');
        const size_t second = out.find('\n', first + 1);
        if (second == std::string::npos) {
            problem_ = "Xvfb did not start: " + server_.p->err();
            return false;
        }
        name_ = ":" + out.substr(first + 1, second - first - 1);
        env_.reset();
        env_.emplace("DISPLAY", name_);
        // Ready when it has claimed the screen. Its log goes to a cache
        // folder of this display's own: the user's is shared by every
        // display of a parallel test run.
        cacheEnv_.reset();
        cacheEnv_.emplace("XDG_CACHE_HOME", cache_.path());
        wm_ = Child::start({which("openbox"), "--sm-disable"});
        if (!wm_.p) return false;
        // Now and then it ends at once on a loaded machine; that attempt is
        // over then, rather than when the patience is.
        bool ended = false;
        ready_ = testing::eventually(
                     [&] {
                         if (wm_.p->endsWithin(0ms)) return ended = true;
                         auto p = platform::Process::start(
                             {which("xprop"), "-root", "_NET_SUPPORTING_WM_CHECK"});
                         if (!p) return false;
                         (*p)->wait(30s);
                         return (*p)->out().find("window id") != std::string::npos;
                     },
                     patience) &&
                 !ended;
        if (!ready_) {
            problem_ = "openbox did not start on " + name_ + ": " +
                       (ended ? "status " + std::to_string(wm_.p->wait(0ms).status) + ": " : "") +
                       wm_.p->err() + logText();
        }
        return ready_;
    }
    // Neither needs long to end; one that is slow to is killed rather than
    // waited for.
    std::string logText() const {
        auto log = platform::readFile(cache_ / "openbox/openbox.log");
        return log ? std::string(log->begin(), log->end()) : "";
    }
    void stop() {
        ready_ = false;
        wm_.stop("TERM", 5s);
        server_.stop("TERM", 5s);
        wm_ = {};
        server_ = {};
    }

    Child server_, wm_;
    std::string name_, problem_;
    bool ready_ = false;
    std::optional<testing::ScopedEnv> env_;
    testing::ScratchDir cache_;
    std::optional<testing::ScopedEnv> cacheEnv_;
};

// How many pixels of the image have exactly the colour.
inline size_t countColor(const testing::Image& img, uint8_t r, uint8_t g, uint8_t b) {
    size_t n = 0;
    for (const testing::Pixel& p : img.pixels) n += p.r == r && p.g == g && p.b == b;
    return n;
}

}  // namespace vq::ui::x11test
