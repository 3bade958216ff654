// What the window's buttons and check box do, driven directly and through
// ImGui clicks on a headless context, and the save that follows each.
#include <thread>

#include "ui/guitest.h"

namespace vq::ui {
namespace {

using guitest::countLines;
using guitest::Headless;
using guitest::SettingsFile;

// The tests lean on what is left unset here as well as on what is set: Offer keeps the default,
// which is on, and Peers has no value until a peer is added.
engine::Config startConfig() {
    engine::Config c = engine::defaultConfig();
    c.Relay = "127.0.0.1:7112";
    c.Channel = "clan";
    c.Pass = "old";
    return c;
}

// Wires engine, saver and window record together without drawing anything. Members are destroyed
// in reverse order, so the ui goes before the theme it holds by reference.
struct Fixture {
    SettingsFile file;
    std::shared_ptr<engine::Engine> e;
    std::shared_ptr<Saver> saver;
    std::unique_ptr<Theme> th = guitest::builtinTheme();
    std::unique_ptr<ui> u;

    // The order matters: the saver needs the engine, and the ui constructor already reads the
    // engine's configuration into its editors.
    explicit Fixture(engine::Config c = startConfig()) {
        e = engine::Engine::create(std::move(c));
        // The last argument is the saver's exit function; an empty one keeps the test process
        // running.
        saver = std::make_shared<Saver>(e, file.writer(), [](int) {});
        // The callback holds its own reference to the saver, so the saver lives as long as the ui
        // that may call it.
        u = std::make_unique<ui>(e, *th, [s = saver] { s->save(); });
    }
};

TEST(GuiInput, ApplyTakesTheEditors) {
    struct Case {
        const char* name;
        std::string relay, channel, pass;
        std::string wantRelay, wantChannel, wantPass;
    };
    const Case cases[] = {
        {"trims relay and channel", "  127.0.0.1:7001 \t", " lan ", "pw", "127.0.0.1:7001", "lan",
         "pw"},
        {"password kept exactly", "127.0.0.1:7002", "c", "  two spaces  ", "127.0.0.1:7002", "c",
         "  two spaces  "},
        {"empty channel is public", "127.0.0.1:7002", "", "", "127.0.0.1:7002", "public", ""},
        {"blank channel is public", "127.0.0.1:7002", "   ", "x", "127.0.0.1:7002", "public", "x"},
        {"nothing changed", "127.0.0.1:7112", "clan", "old", "127.0.0.1:7112", "clan", "old"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A new fixture per case starts the write count and the engine's log from nothing, which
        // the checks for exactly one line and one write rely on.
        Fixture f;
        f.u->relay.text = tc.relay;
        f.u->chann.text = tc.channel;
        f.u->pass.text = tc.pass;
        // Only the value changes and offerToggled stays false, so the apply branch alone carries
        // it to the engine. With the flag set, handleInput would save a second time.
        f.u->offer = false;
        // click() merely counts; the work happens in handleInput, so no ImGui frame is needed
        // here.
        f.u->apply.click();
        f.u->handleInput();

        const engine::Config got = f.e->Config();
        EXPECT_EQ(got.Relay, tc.wantRelay);
        EXPECT_EQ(got.Channel, tc.wantChannel);
        EXPECT_EQ(got.Pass, tc.wantPass);
        EXPECT_FALSE(got.Offer);
        // Trimming affects the engine's value, not the editor: " lan " stays as typed while the
        // engine gets "lan". Only an empty or blank channel is replaced in the editor, by
        // "public".
        EXPECT_EQ(f.u->chann.text,
                  tc.channel.find_first_not_of(" ") == std::string::npos ? "public" : tc.channel);
        // One line even when nothing changed, and the file holds it all.
        EXPECT_EQ(countLines(*f.e, "Einstellungen übernommen: Relay " + tc.wantRelay + ", Kanal " +
                                       tc.wantChannel),
                  1u);
        const engine::Config saved = f.file.read();
        EXPECT_EQ(saved.Relay, tc.wantRelay);
        EXPECT_EQ(saved.Channel, tc.wantChannel);
        EXPECT_EQ(saved.Pass, tc.wantPass);
        EXPECT_FALSE(saved.Offer);
        EXPECT_EQ(f.file.writes, 1);
    }
}

// Apply sets four fields on the engine's current configuration instead of writing back a copy
// taken when the window opened. The fixture builds the ui before these two changes, so such a
// stale copy would lose them.
TEST(GuiInput, ApplyKeepsPeersAndGameDLLOfTheEngine) {
    Fixture f;
    f.e->AddPeer("127.0.0.1:6209");  // after the window opened, e.g. from another window
    f.e->UpdateConfig([](engine::Config& c) { c.GameDLL = "/games/warcraft/Game.dll"; });
    f.u->apply.click();
    f.u->handleInput();
    const engine::Config saved = f.file.read();
    ASSERT_TRUE(saved.Peers);
    EXPECT_EQ(*saved.Peers, std::vector<std::string>{"127.0.0.1:6209"});
    EXPECT_EQ(saved.GameDLL, "/games/warcraft/Game.dll");
}

TEST(GuiInput, OfferTogglesAndSavesAtOnceWithoutTheEditors) {
    Fixture f;
    // Typed but never applied: the toggle's save must still write the old relay.
    f.u->relay.text = "127.0.0.1:7999";
    // Starts with false because the default is on, so each of the three rounds is a real change.
    for (bool want : {false, true, false}) {
        f.u->offer = want;
        // handleInput reacts to this flag, not to a difference in offer, so a test that sets offer
        // by hand must set both.
        f.u->offerToggled = true;
        f.u->handleInput();
        EXPECT_EQ(f.e->Config().Offer, want);
        EXPECT_EQ(f.file.read().Offer, want);
        EXPECT_EQ(f.file.read().Relay, "127.0.0.1:7112");
    }
    EXPECT_EQ(f.file.writes, 3);
}

TEST(GuiInput, AddTrimsIgnoresBlanksAndEmptiesTheEditor) {
    Fixture f;
    f.u->peer.text = "   ";
    f.u->add.click();
    f.u->handleInput();
    EXPECT_EQ(f.u->peer.text, "   ");  // blanks stay where they were typed
    // Peers is still without a value, which is not the same as holding an empty list.
    EXPECT_FALSE(f.e->Config().Peers);
    EXPECT_EQ(f.file.writes, 0);

    f.u->peer.text = "  127.0.0.1:6205 ";
    f.u->add.click();
    f.u->handleInput();
    EXPECT_EQ(f.u->peer.text, "");
    ASSERT_TRUE(f.file.read().Peers);
    EXPECT_EQ(*f.file.read().Peers, std::vector<std::string>{"127.0.0.1:6205"});

    // Already listed: the editor empties and the file is written, no second entry.
    f.u->peer.text = "127.0.0.1:6205";
    f.u->add.click();
    f.u->handleInput();
    EXPECT_EQ(f.u->peer.text, "");
    EXPECT_EQ(*f.file.read().Peers, std::vector<std::string>{"127.0.0.1:6205"});
    // One write for the first add and one for the repeated peer; the blank text returned before
    // any save.
    EXPECT_EQ(f.file.writes, 2);
}

TEST(GuiInput, EqualPeersShareOneRemoveButtonAndOneClickRemovesBoth) {
    engine::Config c = startConfig();
    c.Peers = std::vector<std::string>{"127.0.0.1:6201", "127.0.0.1:6202", "127.0.0.1:6201"};
    Fixture f(c);
    // The theme moves into the headless context, so the ui is made again on that context's theme
    // before anything is drawn.
    Headless h(ImVec2(900, 840), std::move(f.th));
    f.u = std::make_unique<ui>(f.e, *h.th, [s = f.saver] { s->save(); });
    std::vector<tracedBox> trace;
    f.u->trace = &trace;
    auto draw = [&] {
        // Boxes are appended to the trace, so without this the counts would add up over several
        // frames.
        trace.clear();
        f.u->frame();
    };
    h.frame(draw);
    const auto buttons = guitest::boxes(trace, "button:entfernen");
    ASSERT_EQ(buttons.size(), 3u);
    // The map is keyed by peer text: three rows with two different texts make two clickables.
    EXPECT_EQ(f.u->drop.size(), 2u);

    // The third row's button; the click is acted on in the frame after it.
    h.click(guitest::center(buttons[2]), draw);
    h.frame(draw);
    EXPECT_EQ(f.e->Config().Peers, std::vector<std::string>{"127.0.0.1:6202"});
    EXPECT_EQ(*f.file.read().Peers, std::vector<std::string>{"127.0.0.1:6202"});
    EXPECT_EQ(countLines(*f.e, "Direktverbindung entfernt: 127.0.0.1:6201"), 1u);
    // One more frame, because its snapshot is taken after the removal and so shows the single row
    // that is left.
    h.frame(draw);
    EXPECT_EQ(guitest::boxes(trace, "button:entfernen").size(), 1u);
}

TEST(GuiInput, ClicksOnTheDrawnWidgets) {
    Fixture f;
    Headless h(ImVec2(900, 840), std::move(f.th));
    f.u = std::make_unique<ui>(f.e, *h.th, [s = f.saver] { s->save(); });
    std::vector<tracedBox> trace;
    f.u->trace = &trace;
    auto draw = [&] {
        trace.clear();
        f.u->frame();
    };
    h.frame(draw);
    const auto box = guitest::boxes(trace, "checkbox:on");
    ASSERT_EQ(box.size(), 1u);
    h.click(guitest::center(box[0]), draw);
    // The click has only been noted so far; the engine changes in the next frame's handleInput.
    EXPECT_TRUE(f.u->pendingInput());
    h.frame(draw);
    EXPECT_FALSE(f.e->Config().Offer);
    EXPECT_FALSE(f.file.read().Offer);
    EXPECT_EQ(guitest::boxes(trace, "checkbox:off").size(), 1u);

    f.u->chann.text = " spaced ";
    const auto apply = guitest::boxes(trace, "button:Übernehmen");
    ASSERT_EQ(apply.size(), 1u);
    h.click(guitest::center(apply[0]), draw);
    // The click was seen while drawing, after that frame's handleInput had run, so it takes this
    // frame to apply and save it.
    h.frame(draw);
    EXPECT_EQ(f.file.read().Channel, "spaced");
}

// Return in the Relay, Kanal or Passwort field does what "Übernehmen" does,
// Return in the peer field what "Hinzufügen" does.
TEST(GuiInput, ReturnInAFieldAppliesIt) {
    struct Case {
        const char* editor;
        std::function<void(ui&)> type;
        std::function<bool(const engine::Config&)> applied;
    };
    const Case cases[] = {
        {"editor:##relay", [](ui& u) { u.relay.text = "neu.example:7112"; },
         [](const engine::Config& c) { return c.Relay == "neu.example:7112"; }},
        {"editor:##channel", [](ui& u) { u.chann.text = "neu"; },
         [](const engine::Config& c) { return c.Channel == "neu"; }},
        {"editor:##pass", [](ui& u) { u.pass.text = "geheim"; },
         [](const engine::Config& c) { return c.Pass == "geheim"; }},
        {"editor:##peer", [](ui& u) { u.peer.text = "10.0.0.9"; },
         [](const engine::Config& c) {
             return engine::peersOf(c) == std::vector<std::string>{"10.0.0.9"};
         }},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.editor);
        Fixture f;
        Headless h(ImVec2(900, 840), std::move(f.th));
        f.u = std::make_unique<ui>(f.e, *h.th, [s = f.saver] { s->save(); });
        std::vector<tracedBox> trace;
        f.u->trace = &trace;
        auto draw = [&] {
            trace.clear();
            f.u->frame();
        };
        h.frame(draw);
        // The text is set before the field gets the keyboard, since an active ImGui text field
        // works on its own copy and would ignore a change from outside.
        tc.type(*f.u);
        const auto box = guitest::boxes(trace, tc.editor);
        ASSERT_EQ(box.size(), 1u);
        h.click(guitest::center(box[0]), draw);  // the field takes the keyboard
        // Focusing the field must not apply anything, otherwise the checks after Return would
        // prove nothing.
        EXPECT_FALSE(tc.applied(f.e->Config()));
        h.pressReturn(draw);
        h.frame(draw);
        EXPECT_TRUE(tc.applied(f.e->Config()));
        EXPECT_TRUE(tc.applied(f.file.read()));
    }
}

TEST(GuiInput, FailedSaveIsLoggedAndTheEngineKeepsTheChange) {
    // Built by hand instead of with the fixture, because the saver needs a writer that fails.
    auto e = engine::Engine::create(startConfig());
    int writes = 0;
    auto saver = std::make_shared<Saver>(
        e,
        [&](const engine::Config&) {
            writes++;
            return Status(errorf("open /ro/settings.json: read-only file system"));
        },
        [](int) {});
    auto th = guitest::builtinTheme();
    ui u(e, *th, [saver] { saver->save(); });
    u.pass.text = "new secret";
    u.apply.click();
    u.handleInput();
    EXPECT_EQ(writes, 1);
    // The engine is updated before the save is tried, and a failed save does not roll it back.
    EXPECT_EQ(e->Config().Pass, "new secret");
    EXPECT_EQ(
        countLines(
            *e, "Einstellungen nicht gespeichert: open /ro/settings.json: read-only file system"),
        1u);
}

// Quitting (the tray's "Beenden", a stop request, closing the window without
// a tray) ends the process with the status asked for, also when the save
// fails; the failure is said in the engine's log and on standard error.
TEST(GuiInput, SaveAndExitReportsAFailedSave) {
    // fails and status vary independently: a failed save still exits with 0, and a good save still
    // exits with 1.
    struct Case {
        const char* name;
        bool fails;
        int status;
    };
    const Case cases[] = {
        {"saved", false, 0}, {"window failed, saved", false, 1}, {"not saved", true, 0}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto e = engine::Engine::create(startConfig());
        // No case asks for -1, so an exit function that was never called shows up as a mismatch.
        int exited = -1;
        Saver s(
            e,
            [&](const engine::Config&) {
                // Both arms are turned into Status so that the conditional has one type.
                return tc.fails ? Status(errorf("disk full")) : Status(ok());
            },
            [&](int st) { exited = st; });
        testing::LogCapture log;
        s.saveAndExit(tc.status);
        EXPECT_EQ(exited, tc.status);
        // Compared with tc.fails, so a successful save is also checked to log no failure.
        EXPECT_EQ(log.contains("Einstellungen nicht gespeichert: disk full"), tc.fails);
        EXPECT_EQ(countLines(*e, "Einstellungen nicht gespeichert: disk full"), tc.fails ? 1u : 0u);
    }
}

// The window's check box and peer buttons run on the window's thread, the
// tray's check item on the tray's: whatever the interleaving, no change is
// lost and the file ends with the engine's latest configuration.
TEST(GuiInput, ConcurrentChangesAndSavesLoseNothing) {
    SettingsFile file;
    auto e = engine::Engine::create(startConfig());
    auto write = file.writer();
    auto saver = std::make_shared<Saver>(
        e,
        [&](const engine::Config& c) {
            std::this_thread::yield();  // widen the window between reading and writing
            return write(c);
        },
        [](int) {});
    auto th = guitest::builtinTheme();
    constexpr int rounds = 60;
    std::thread window([&] {
        // Built on the thread that uses it, as the ui record belongs to the window's thread; only
        // the engine and the saver are shared with the other one.
        ui u(e, *th, [saver] { saver->save(); });
        for (int i = 0; i < rounds; i++) {
            u.peer.text = "10.0.0." + std::to_string(i);
            u.add.click();
            u.handleInput();
        }
    });
    std::thread tray([&] {
        // 61 toggles, an odd number, so Offer must end off. After an even number it would be on
        // again, as if nothing had been toggled.
        for (int i = 0; i < rounds + 1; i++) {
            e->UpdateConfig([](engine::Config& c) { c.Offer = !c.Offer; });
            saver->save();
        }
    });
    window.join();
    tray.join();
    const engine::Config now = e->Config();
    EXPECT_FALSE(now.Offer);  // toggled an odd number of times from on
    ASSERT_TRUE(now.Peers);
    EXPECT_EQ(now.Peers->size(), size_t(rounds));
    // Comparing the encoded forms covers all that the file stores. It fails if a save that read
    // the configuration earlier is written after a newer one.
    EXPECT_EQ(settings::encodeSettings(file.read()), settings::encodeSettings(now));
}

}  // namespace
}  // namespace vq::ui
