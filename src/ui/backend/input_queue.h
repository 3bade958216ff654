// input_queue: what every window backend does with input between frames,
// whatever its events look like: the hold-back of key and button changes
// until a frame has seen the ones before (inputQueue), and the buttons and
// the pointer as of the events passed on so far (inputState). Main thread
// only, like the window that owns them.
#pragma once

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <optional>
#include <utility>
#include <vector>

namespace vq::ui::backend {

// What an event changes: a key or a button going down or up. Keys have ids
// from 0 and buttons below 0, each in the backend's own numbering; an
// auto-repeat, a character, the pointer and the wheel change nothing.
struct inputChange {
    int id;
    bool release;
};

// This ImGui version reads keys and buttons as held or not when a frame
// starts: a key pressed and released between two frames would go unseen, and
// so would Ctrl+A typed quickly. So a frame sees every press together with
// what was held down at that moment: after a press, the next release (and
// everything after it) is held back until a frame has been drawn, and so is
// a second change of the same key or button.
template <class Event>
class inputQueue {
public:
    // Takes the next event, in the order the window system gave them: hands
    // it to deliver now, or holds it back for after the next frame.
    template <class Deliver>
    void feed(const Event& e, std::optional<inputChange> change, Deliver&& deliver) {
        if (!held_.empty() || (change && mustWait(*change))) {
            held_.push_back({e, change});
            return;
        }
        if (change) {
            changed_.push_back(change->id);
            if (!change->release) pressed_ = true;
        }
        deliver(e);
    }

    // A frame has been drawn: what was held back is fed again, in order, so
    // that it reaches deliver up to the next event that needs a frame of its
    // own; then a frame is due for it.
    template <class Deliver>
    void frameDrawn(Deliver&& deliver) {
        changed_.clear();
        pressed_ = false;
        std::vector<held> later;
        later.swap(held_);
        for (const held& h : later) feed(h.event, h.change, deliver);
        if (!later.empty()) frameDue_ = true;
    }

    // Held-back input was fed again since the last take: the window must
    // draw a frame for it without waiting for another event.
    bool frameDue() const { return frameDue_; }
    bool takeFrameDue() { return std::exchange(frameDue_, false); }

private:
    struct held {
        Event event;
        std::optional<inputChange> change;
    };

    bool mustWait(const inputChange& c) const {
        return (c.release && pressed_) ||
               std::find(changed_.begin(), changed_.end(), c.id) != changed_.end();
    }

    std::vector<int> changed_;  // keys and buttons changed since the last frame
    bool pressed_ = false;      // a key or button went down since the last frame
    std::vector<held> held_;    // for after the next frame
    bool frameDue_ = false;
};

// The mouse buttons and the pointer as of the events passed on to ImGui so
// far. ImGui's backends read them from the system as they are when a frame
// starts; a frame must see them as of the events it was fed, or a click that
// waits behind typed keys would land before them, or elsewhere.
class inputState {
public:
    static constexpr int buttons = IM_ARRAYSIZE(ImGuiIO::MouseDown);

    void button(int b, bool down) {
        if (b < 0 || b >= buttons) return;
        down_[b] = down;
        if (down) pressed_[b] = true;
    }
    void pointer(ImVec2 at) {
        pointer_ = at;
        pointerKnown_ = true;
    }
    // At the start of a frame, after the backends' own NewFrame: a button
    // that went down since the last frame counts as down for this one, even
    // if it is up again.
    void apply(ImGuiIO& io) {
        for (int b = 0; b < buttons; b++) {
            io.MouseDown[b] = down_[b] || pressed_[b];
            pressed_[b] = false;
        }
        if (pointerKnown_ && io.MousePos.x != -FLT_MAX) io.MousePos = pointer_;
    }

private:
    bool down_[buttons] = {};
    bool pressed_[buttons] = {};  // went down since the last frame
    ImVec2 pointer_;
    bool pointerKnown_ = false;
};

}  // namespace vq::ui::backend
