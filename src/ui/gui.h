// gui: the widget state of one open window (the ui record) and everything a
// frame draws and does. A frame depends only on this record and one engine
// Snapshot, never on the window system: it runs the same on every backend
// and headless in tests. All of it runs on the thread that runs the window.
#pragma once

#include <imgui.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "ui/blocks.h"
#include "ui/theme.h"

namespace vq::ui {

// Why the window handles no zoom keys; logged at every start of the window mode.
constexpr char liveZoomMessage[] =
    "Live-Zoom gibt es bisher nur unter Linux, unter Windows und macOS bleibt der Patch in der "
    "Game.dll";
inline Error liveZoomError() {
    return errorf("{}", liveZoomMessage);
}

// The window's title and sizes in dp.
constexpr char windowTitle[] = "Velloquin";
constexpr float windowWidth = 900, windowHeight = 840;
constexpr float windowMinWidth = 660, windowMinHeight = 520;

// The status dot's colour: okColor only for a relay state that begins with
// the exact bytes "Verbunden".
color pillColor(std::string_view relayState);

// Saves the engine's current configuration to the settings file.
using SaveFunc = std::function<void()>;

class ui {
public:
    // Fills the editors and the check box from the engine's configuration.
    ui(std::shared_ptr<engine::Engine> engine, Theme& theme, SaveFunc save);
    // The editors point at the clickables that Return clicks.
    ui(const ui&) = delete;
    ui& operator=(const ui&) = delete;

    // One frame inside an ImGui frame: handleInput, the engine's State(), layout.
    void frame();
    // Acts on the clicks and the toggle since the last frame.
    void handleInput();
    // Draws the whole window from the snapshot (the ImGui display size).
    void layout(const engine::Snapshot& s);
    // Whether clicks wait for the next frame's handleInput; the window then
    // draws that frame at once.
    bool pendingInput() const;

    std::shared_ptr<engine::Engine> e;
    Theme& th;
    editor relay, chann, pass, peer;
    clickable apply, add;
    bool offer = false;
    bool offerToggled = false;  // the user toggled offer since the last frame
    // One remove clickable per peer text, made when the peer is first drawn
    // and kept while the window is open; equal texts share one.
    std::map<std::string, clickable> drop;
    // The scroll positions of the two lists live in ImGui's state of this
    // window under these names.
    static constexpr const char* games = "##games";
    static constexpr const char* logs = "##logs";

    std::vector<tracedBox>* trace = nullptr;  // boxes of the frame, for tests

private:
    Widget header(const Frame& f, const engine::Snapshot& s);
    Widget connection(const Frame& f, const engine::Snapshot& s);
    Widget gameList(const Frame& f, const engine::Snapshot& s);
    Widget peersPanel(const Frame& f, const engine::Snapshot& s);
    Widget zoomPanel(const Frame& f);
    Widget logPanel(const Frame& f, const engine::Snapshot& s);

    SaveFunc save_;
};

}  // namespace vq::ui
