// guitest: helpers for the window's tests: a headless ImGui context that
// draws frames without any window system, and a settings file in a scratch
// folder.
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>

#include <atomic>
#include <cfloat>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_testaccess.h"
#include "platform/files.h"
#include "settings/settings.h"
#include "testing/testing.h"
#include "ui/gui.h"
#include "ui/saver.h"
#include "ui/theme.h"

namespace vq::ui::guitest {

// The theme with the built-in face only, so that tests do not depend on the
// fonts installed here.
inline std::unique_ptr<Theme> builtinTheme() {
    return newTheme(std::make_unique<Fonts>(builtinFaceData(), nullptr));
}

// An ImGui context of a display size, with no window behind it.
class Headless {
public:
    explicit Headless(ImVec2 size, std::unique_ptr<Theme> theme = builtinTheme())
        : th(std::move(theme)) {
        ctx_ = ImGui::CreateContext(th->fonts().atlas());
        ImGui::SetCurrentContext(ctx_);
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = size;
        io.DeltaTime = 1.f / 60;
        th->applyStyle(ImGui::GetStyle());
        unsigned char* px;
        int w, h;
        io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    }
    ~Headless() { ImGui::DestroyContext(ctx_); }
    Headless(const Headless&) = delete;
    Headless& operator=(const Headless&) = delete;

    void resize(ImVec2 size) { ImGui::GetIO().DisplaySize = size; }

    // One ImGui frame around body.
    void frame(const std::function<void()>& body) {
        ImGui::SetCurrentContext(ctx_);
        ImGui::NewFrame();
        body();
        ImGui::Render();
    }

    // A left click at the point: pressed in one frame, released in the next.
    void click(ImVec2 at, const std::function<void()>& body) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = at;
        io.MouseDown[0] = true;
        frame(body);
        io.MouseDown[0] = false;
        frame(body);
        io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    }

    // Return pressed in one frame and released in the next, as in the
    // focused widget.
    void pressReturn(const std::function<void()>& body) {
        ImGuiIO& io = ImGui::GetIO();
        io.KeyMap[ImGuiKey_Enter] = returnKey;
        io.KeysDown[returnKey] = true;
        frame(body);
        io.KeysDown[returnKey] = false;
        frame(body);
    }

    std::unique_ptr<Theme> th;

private:
    static constexpr int returnKey = 257;  // any free index of KeysDown
    ImGuiContext* ctx_;
};

// The boxes of one name, in drawing order.
inline std::vector<tracedBox> boxes(const std::vector<tracedBox>& trace, const std::string& what) {
    std::vector<tracedBox> out;
    for (const tracedBox& b : trace) {
        if (b.what == what) out.push_back(b);
    }
    return out;
}

inline ImVec2 center(const tracedBox& b) {
    return ImVec2((b.min.x + b.max.x) / 2, (b.min.y + b.max.y) / 2);
}

// The engine's log without the time prefixes.
inline std::vector<std::string> logOf(engine::Engine& e) {
    std::vector<std::string> out;
    for (const std::string& l : e.State().Logs) out.push_back(l.size() > 9 ? l.substr(9) : l);
    return out;
}

inline size_t countLines(engine::Engine& e, const std::string& prefix) {
    size_t n = 0;
    for (const std::string& l : logOf(e)) n += l.rfind(prefix, 0) == 0;
    return n;
}

// A settings file in a scratch folder and a Saver that writes it.
struct SettingsFile {
    testing::ScratchDir dir;
    std::string path = dir / "velloquin/settings.json";
    std::atomic<int> writes{0};

    Saver::WriteFunc writer() {
        return [this](const engine::Config& c) {
            writes++;
            return settings::saveSettingsTo(path, c);
        };
    }
    bool exists() const { return platform::readFile(path).ok(); }
    engine::Config read() const { return settings::loadSettingsFrom(path); }
};

}  // namespace vq::ui::guitest
