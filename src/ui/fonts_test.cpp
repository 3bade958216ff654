// The window's fonts: every fixed text is covered by the built-in face, other
// characters are added while running from the built-in or a system face, and
// a character no face has never breaks a frame.
#include "ui/fonts.h"

#include <imgui_internal.h>

#include <optional>

#include "platform/files.h"
#include "testing/testing.h"
#include "ui/guitest.h"

namespace vq::ui {
namespace {

// A system font lookup that answers from a table and counts its questions.
class tableFonts : public SystemFonts {
public:
    std::map<char32_t, systemFace> faces;
    int asked = 0;
    std::optional<systemFace> faceFor(char32_t c) override {
        asked++;
        auto it = faces.find(c);
        if (it == faces.end()) return std::nullopt;
        return it->second;
    }
};

std::vector<ImWchar> chars(std::string_view utf8) {
    std::vector<ImWchar> out;
    const char* p = utf8.data();
    const char* end = p + utf8.size();
    while (p < end) {
        unsigned int c = 0;
        p += ImTextCharFromUtf8(&c, p, end);
        out.push_back(static_cast<ImWchar>(c));
    }
    return out;
}

constexpr char monoFace[] = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
constexpr char32_t monoOnly = 0x2312;  // ⌒: in DejaVu Sans Mono, not in DejaVu Sans

TEST(Fonts, TheBuiltInFaceCoversTheFixedTexts) {
    Fonts f(builtinFaceData(), nullptr);
    ASSERT_TRUE(f.builtinParsed());
    f.build(1);
    for (const char* text :
         {"Übernehmen Hinzufügen Änderung zurück Kamera-Zoom Protokoll",
          "Warcraft III im LAN, über das Internet", "Passwort (leer = public) ß ÄÖÜ äöü",
          "„Zitat“ – Gedankenstrich … €", "Einstellungen übernommen: Relay %s, Kanal %s"}) {
        for (ImWchar c : chars(text)) EXPECT_TRUE(f.has(c)) << text << " U+" << std::hex << c;
    }
    EXPECT_EQ(f.addedChars(), 0u);
}

TEST(Fonts, CharactersAreAddedFromTheBuiltInThenASystemFace) {
    auto system = std::make_unique<tableFonts>();
    system->faces[monoOnly] = {monoFace, 0};
    system->faces[0x4E2D] = {"/etc/hostname", 0};  // found, but no font
    tableFonts* sys = system.get();
    Fonts f(builtinFaceData(), std::move(system));
    f.build(1);
    // Greek and Cyrillic are in the built-in face but not in the fixed ranges.
    const std::string text = "λ Жук ⌒ 中 \x01";
    EXPECT_FALSE(f.has(U'λ'));
    f.note(text);
    EXPECT_TRUE(f.addNoted());
    for (ImWchar c :
         {ImWchar(U'λ'), ImWchar(U'Ж'), ImWchar(U'у'), ImWchar(U'к'), ImWchar(monoOnly)}) {
        EXPECT_TRUE(f.has(c)) << std::hex << c;
    }
    EXPECT_FALSE(f.has(0x4E2D));
    EXPECT_EQ(f.addedChars(), 5u);
    EXPECT_EQ(sys->asked, 2);  // only for what the built-in face lacks
    // Asked once: the same text again changes nothing and asks no more.
    f.note(text);
    EXPECT_FALSE(f.addNoted());
    EXPECT_EQ(sys->asked, 2);
}

TEST(Fonts, TheSystemsFontLookupFindsAFace) {
#ifdef _WIN32
    // Windows: the faces of the system's font folder, here one of the test's
    // own that holds DejaVu Sans Mono under the name of a Windows face
    // (after faces without the character).
    testing::ScratchDir root;
    ASSERT_TRUE(platform::mkdirAll(root / "Fonts", 0755));
    auto mono = platform::readFile(monoFace);
    ASSERT_TRUE(mono) << "fonts-dejavu-core provides DejaVu Sans Mono";
    ASSERT_TRUE(platform::writeFile(root / "Fonts/arial.ttf", toBytes(builtinFaceData()), 0644));
    ASSERT_TRUE(platform::writeFile(root / "Fonts/seguisym.ttf", *mono, 0644));
    testing::ScopedEnv systemRoot("SystemRoot", root.path());
#endif
    auto system = SystemFonts::open();
    ASSERT_TRUE(system);
    auto face = system->faceFor(monoOnly);
    ASSERT_TRUE(face) << "fonts-dejavu-core provides DejaVu Sans Mono";
#ifdef _WIN32
    EXPECT_NE(face->path.find("seguisym.ttf"), std::string::npos) << face->path;
    EXPECT_FALSE(system->faceFor(0x10FFFD)) << "a character no face has";
#endif
    Fonts f(builtinFaceData(), std::move(system));
    f.build(1);
    f.note("⌒");
    EXPECT_TRUE(f.addNoted());
    EXPECT_TRUE(f.has(monoOnly));
}

TEST(Fonts, AddedCharactersAreBounded) {
    Fonts f(builtinFaceData(), nullptr, 64);
    f.build(1);
    std::string text;
    for (char32_t c = 0x0410; c < 0x0410 + 80; c++) {  // Cyrillic, in the built-in face
        text += static_cast<char>(0xC0 | (c >> 6));
        text += static_cast<char>(0x80 | (c & 0x3F));
    }
    f.note(text);
    EXPECT_TRUE(f.addNoted());
    EXPECT_EQ(f.addedChars(), 64u);
    f.note(text);
    EXPECT_FALSE(f.addNoted());
}

// Game names and log lines come from the network: any bytes must draw.
TEST(Fonts, AnyTextDrawsInAFrame) {
    auto e = engine::Engine::create(engine::defaultConfig());
    guitest::Headless h(ImVec2(900, 840));
    ui u(e, *h.th, [] {});
    engine::Snapshot s;
    s.RelayState = "Getrennt: \xff\xfe broken \xe2\x82";
    s.Games = {{"Relay:g1", "中文 🎮 \xc3\x28 \x7f", "Relay", 6113}};
    s.Logs = {"12:00:00 \xf0\x9f\x98\x80 \xed\xa0\x80 surrogate", "12:00:01 \t tab \r\n newline"};
    s.Peers = {"\xc0\xaf"};
    for (int i = 0; i < 3; i++) {
        h.frame([&] { u.layout(s); });
        if (!h.th->fonts().addNoted()) break;
        unsigned char* px;
        int w, ht;
        h.th->fonts().atlas()->GetTexDataAsRGBA32(&px, &w, &ht);
    }
    h.frame([&] { u.layout(s); });
    EXPECT_FALSE(h.th->fonts().addNoted());
}

}  // namespace
}  // namespace vq::ui
