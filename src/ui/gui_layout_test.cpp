// The frame's layout on a headless ImGui context: card heights, the fields
// of the card "Verbindung", the status dot, the lists.
#include <cmath>

#include "ui/guitest.h"

namespace vq::ui {
namespace {

using guitest::boxes;
using guitest::Headless;

// The boxes recorded in one frame, kept after the window and its context are gone. The lookups go
// by the traced name, such as "card:Verbindung".
struct Drawn {
    std::vector<tracedBox> trace;
    // Expects exactly one box of that name. A miss is reported but does not stop the test: the
    // caller gets an empty box to go on with. The reference points into trace, so it lasts only as
    // long as this object is alive and unchanged.
    const tracedBox& one(const std::string& what) const {
        // Static, because the function returns a reference that must still be valid after the
        // call.
        static const tracedBox none{};
        auto all = boxes(trace, what);
        EXPECT_EQ(all.size(), 1u) << what;
        for (const tracedBox& b : trace) {
            if (b.what == what) return b;
        }
        return none;
    }
    float height(const std::string& what) const {
        const tracedBox& b = one(what);
        return b.max.y - b.min.y;
    }
    float width(const std::string& what) const {
        const tracedBox& b = one(what);
        return b.max.x - b.min.x;
    }
};

// Draws one frame of a window of the size from the snapshot.
Drawn drawFrame(ImVec2 size, const engine::Snapshot& s, float scale = 1) {
    // Never started, and the snapshot is handed to layout() directly, so the picture depends only
    // on size, snapshot and scale.
    auto e = engine::Engine::create(engine::defaultConfig());
    auto th = guitest::builtinTheme();
    th->useScale(scale);
    Headless h(size, std::move(th));
    ui u(e, *h.th, [] {});
    Drawn d;
    u.trace = &d.trace;
    h.frame([&] { u.layout(s); });
    return d;
}

TEST(GuiLayout, ListCardsShareTheRestInTheRatioOfTheirWeights) {
    engine::Snapshot s;
    s.RelayState = "Nicht verbunden";
    // The height of everything but the two list cards, from a tall window.
    const Drawn tall = drawFrame(ImVec2(900, 1400), s);
    // 16 is the margin at the top and at the bottom. What remains after both list cards is the
    // fixed height of all the other parts.
    const float own =
        1400 - 2 * 16 - tall.height("card:Spiele im Kanal") - tall.height("card:Protokoll");
    // Besides checking the measurement, this makes sure that the height 300 used further down
    // really is too small.
    ASSERT_GT(own, 300);
    for (float h : {1400.f, 840.f, 700.f}) {
        SCOPED_TRACE(h);
        const Drawn d = drawFrame(ImVec2(900, h), s);
        const float games = d.height("card:Spiele im Kanal"), log = d.height("card:Protokoll");
        // Whatever the window's height, the two lists together take exactly what the fixed parts
        // leave, give or take a pixel of rounding.
        EXPECT_NEAR(games + log, h - 2 * 16 - own, 1);
        // Weights 1.4 to 1: of 480 left over, the games would get 280 and the log 200.
        EXPECT_NEAR(games / log, 1.4, 0.02);
        // Both fill the column's width.
        EXPECT_FLOAT_EQ(d.width("card:Spiele im Kanal"), 900 - 2 * 16);
        EXPECT_FLOAT_EQ(d.width("card:Protokoll"), 900 - 2 * 16);
    }
    // Nothing left over: both get no height.
    for (float h : {own + 32, own, 300.f}) {
        // The rest, h - 32 - own, is 0 for the first height and below 0 for the other two; a
        // negative rest must not turn into a negative height.
        SCOPED_TRACE(h);
        const Drawn d = drawFrame(ImVec2(900, h), s);
        EXPECT_EQ(d.height("card:Spiele im Kanal"), 0);
        EXPECT_EQ(d.height("card:Protokoll"), 0);
    }
}

TEST(GuiLayout, FieldsShrinkThreeTwoTwoAndTheButtonKeepsItsWidth) {
    engine::Snapshot s;
    // Below 0 means not measured yet; the first window sets the width that the others must match.
    float button = -1;
    for (float w : {1200.f, 900.f, 660.f}) {
        SCOPED_TRACE(w);
        const Drawn d = drawFrame(ImVec2(w, 840), s);
        const float relay = d.width("field:Relay"), chann = d.width("field:Kanal"),
                    pass = d.width("field:Passwort (leer = public)");
        const float b = d.width("button:Übernehmen");
        if (button < 0) button = b;
        EXPECT_EQ(b, button);
        // The fields divide what the button leaves in sevenths, 3 for the relay and 2 for each of
        // the others, so the ratio is 3 / 2. A window 900 wide has 900 - 32 - 28 = 840 for fields
        // and button together.
        EXPECT_NEAR(relay / chann, 1.5, 0.02);
        EXPECT_NEAR(chann, pass, 1);
        // Card edge, 14 dp inside: the fields and the button fill the row.
        EXPECT_NEAR(relay + chann + pass + b, w - 2 * 16 - 2 * 14, 1);
        // Bottom edges line up; the button stands 1 dp above them.
        EXPECT_EQ(d.one("editor:##relay").max.y, d.one("button:Übernehmen").max.y + 1);
        // The editor box leaves 10 dp free on the field's right.
        EXPECT_EQ(d.one("field:Relay").max.x - d.one("editor:##relay").max.x, 10);
    }
}

TEST(GuiLayout, StatusDotIsOkOnlyForConnected) {
    struct Case {
        std::string state;
        bool ok;
    };
    // Includes near misses of "Verbunden": a small first letter and a word one letter short must
    // both give the bad colour.
    const Case cases[] = {
        {"Verbunden mit 127.0.0.1:7112, Kanal \"public\"", true},
        {"Verbunden", true},
        {"Nicht verbunden", false},
        {"Kein Relay eingestellt", false},
        {"Getrennt: dial tcp 127.0.0.1:7112: connection refused", false},
        {"verbunden mit 127.0.0.1:7112, Kanal \"public\"", false},
        {"Verbunde", false},
        {"", false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.state);
        engine::Snapshot s;
        s.RelayState = tc.state;
        const Drawn d = drawFrame(ImVec2(900, 840), s);
        // one() also checks that a single circle is drawn in the whole frame.
        EXPECT_EQ(d.one("circle").color, (tc.ok ? okColor : badColor).u32());
        // With an empty state there is no text to look for; only the dot is checked.
        if (!tc.state.empty()) {
            EXPECT_EQ(boxes(d.trace, "label:" + tc.state).size(), 1u);
        }
    }
}

TEST(GuiLayout, TitlesInUpperCaseAndOwnGame) {
    engine::Snapshot s;
    Drawn d = drawFrame(ImVec2(900, 840), s);
    // The titles are drawn in upper case, while the traced card names keep their own spelling, as
    // in "card:Spiele im Kanal".
    for (const char* t :
         {"VERBINDUNG", "SPIELE IM KANAL", "DIREKT GEGEN IP", "KAMERA-ZOOM", "PROTOKOLL"}) {
        EXPECT_EQ(boxes(d.trace, std::string("label:") + t).size(), 1u) << t;
    }
    EXPECT_EQ(d.one("label:Kein eigenes Spiel offen").color, mutedColor.u32());
    // Only the name is added to the same snapshot, so the text and its colour change for that
    // reason alone.
    s.LocalGame = "Bastis Spiel";
    d = drawFrame(ImVec2(900, 840), s);
    EXPECT_EQ(d.one("label:Bastis Spiel").color, okColor.u32());
    EXPECT_TRUE(boxes(d.trace, "label:Kein eigenes Spiel offen").empty());
}

TEST(GuiLayout, GameList) {
    engine::Snapshot s;
    Drawn d = drawFrame(ImVec2(900, 840), s);
    EXPECT_EQ(
        boxes(d.trace,
              "label:Keine. Sobald jemand im Kanal hostet, erscheint das Spiel hier und in der "
              "LAN-Liste des Spiels.")
            .size(),
        1u);
    // gameList() draws the last three values of an entry: name, source and port. The first one is
    // not shown.
    s.Games = {{"Direkt:127.0.0.1:6205", "Peer game", "127.0.0.1:6205", 6114},
               {"Relay:g1", "Relay game", "Relay", 6113}};
    d = drawFrame(ImVec2(900, 840), s);
    const tracedBox first = d.one("label:Peer game"), second = d.one("label:Relay game");
    // Rows keep the order of the snapshot; nothing sorts them by name or port.
    EXPECT_LT(first.min.y, second.min.y);
    EXPECT_EQ(d.one("label:Port 6113").color, mutedColor.u32());
    EXPECT_EQ(d.one("label:127.0.0.1:6205").color, mutedColor.u32());
}

TEST(GuiLayout, LogShowsTheNewestFirstAndDrawsOnlyWhatIsInView) {
    engine::Snapshot s;
    for (int i = 0; i < 200; i++) s.Logs.push_back(fmt::format("12:00:00 line {}", i));
    const Drawn d = drawFrame(ImVec2(900, 840), s);
    std::vector<tracedBox> lines;
    for (const tracedBox& b : d.trace) {
        // rfind() with position 0 can match only at the start, which makes it a prefix test.
        if (b.what.rfind("label:12:00:00 line ", 0) == 0) lines.push_back(b);
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_LT(lines.size(), 40u);  // the card shows a few; 200 are not drawn
    EXPECT_EQ(lines[0].what, "label:12:00:00 line 199");
    EXPECT_EQ(lines[1].what, "label:12:00:00 line 198");
    EXPECT_LT(lines[0].min.y, lines[1].min.y);
    // Every line drawn is inside the list.
    const tracedBox list = d.one("list:##logs");
    // Only the top edge is compared, since the last line may be cut off by the end of the list.
    EXPECT_LE(lines.back().min.y, list.max.y);
}

TEST(GuiLayout, LengthsFollowTheContentScale) {
    engine::Snapshot s;
    const Drawn one = drawFrame(ImVec2(900, 840), s, 1);
    // Window and scale are both doubled, so the layout has the same room in dp and each length
    // should come out twice as large. The tolerances leave space for rounding to whole pixels.
    const Drawn two = drawFrame(ImVec2(1800, 1680), s, 2);
    EXPECT_NEAR(two.height("button:Übernehmen"), 2 * one.height("button:Übernehmen"), 2);
    EXPECT_NEAR(two.one("card:Verbindung").min.x, 2 * one.one("card:Verbindung").min.x, 0.5);
}

}  // namespace
}  // namespace vq::ui
