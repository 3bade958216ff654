// The hold-back of input between frames, which both window backends use.
#include "ui/backend/input_queue.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace vq::ui::backend {
namespace {

// Plays a script of events through a queue and writes down what reaches
// ImGui. Events, separated by blanks: "a+" and "a-" a key down and up (any
// letter), "1+" and "1-" a mouse button, "a*" an auto-repeat, "'x" a typed
// character, "@" the pointer moving; "|" a frame drawn, which the result
// shows as "|" too, or as "|>" when held-back events were fed again.
std::string play(const std::string& script) {
    inputQueue<std::string> q;
    std::string out;
    const auto deliver = [&](const std::string& e) { out += (out.empty() ? "" : " ") + e; };
    std::istringstream in(script);
    for (std::string e; in >> e;) {
        if (e == "|") {
            std::string fedAgain;
            q.frameDrawn([&](const std::string& h) { fedAgain += " " + h; });
            const bool any = q.takeFrameDue();
            out += (out.empty() ? "" : " ") + std::string(any ? "|>" : "|") + fedAgain;
            continue;
        }
        std::optional<inputChange> change;
        if (e.size() == 2 && (e[1] == '+' || e[1] == '-')) {
            const bool button = e[0] >= '0' && e[0] <= '9';
            change = inputChange{button ? -1 - (e[0] - '0') : e[0] - 'a', e[1] == '-'};
        }
        q.feed(e, change, deliver);
    }
    return out;
}

TEST(InputQueue, EveryFrameSeesEachPressWithWhatWasHeldThen) {
    const struct {
        const char* name;
        const char* script;
        const char* seen;
    } cases[] = {
        {"a key tapped between two frames", "a+ a- |", "a+ |> a-"},
        {"a click", "1+ 1- |", "1+ |> 1-"},
        {"Ctrl+A typed quickly", "c+ a+ a- c- |", "c+ a+ |> a- c-"},
        {"what follows a held event waits with it", "a+ a- @ 'x b+ |", "a+ |> a- @ 'x b+"},
        {"a key released and pressed again", "a- a+ |", "a- |> a+"},
        {"a key tapped twice needs three frames", "a+ a- a+ a- | | |", "a+ |> a- |> a+ |> a-"},
        {"repeats, characters and the pointer pass", "a+ a* 'a @ |", "a+ a* 'a @ |"},
        {"releases without a press pass", "a- b- 1- |", "a- b- 1- |"},
        {"keys and buttons are told apart", "a+ 0+ |", "a+ 0+ |"},
        {"nothing held, nothing fed again", "a+ | a- |", "a+ | a- |"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(play(c.script), c.seen);
    }
}

TEST(InputState, AFrameSeesAButtonThatWentDownAndUpSinceTheLast) {
    inputState st;
    ImGuiIO io;
    io.MousePos = ImVec2(1, 1);
    st.button(0, true);
    st.button(0, false);
    st.button(1, true);
    st.button(inputState::buttons, true);  // no such button: ignored
    st.pointer(ImVec2(40, 30));
    st.apply(io);
    EXPECT_TRUE(io.MouseDown[0]);
    EXPECT_TRUE(io.MouseDown[1]);
    EXPECT_EQ(io.MousePos.x, 40);
    st.apply(io);
    EXPECT_FALSE(io.MouseDown[0]);
    EXPECT_TRUE(io.MouseDown[1]);
    // A pointer outside the window (ImGui's -FLT_MAX) stays outside.
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    st.apply(io);
    EXPECT_EQ(io.MousePos.x, -FLT_MAX);
}

}  // namespace
}  // namespace vq::ui::backend
