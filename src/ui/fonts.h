// fonts: the window's one regular face at each text size, in one ImGui font
// atlas that every window shares. The built-in face (DejaVu Sans, embedded at
// build time) is built with the characters of every fixed text of the window.
// Game names, peer texts, log lines and typed text may hold any character:
// drawing notes the ones the atlas lacks, and between frames they are added,
// from the built-in face where it has them, else from a system face that has
// them. A character no face has is drawn as the replacement glyph, so a frame
// never depends on what the faces cover.
#pragma once

#include <imgui.h>

#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "ui/fontfind.h"
#include "util/bytes.h"

namespace vq::ui {

// The text sizes of the window, in sp.
inline constexpr float fontSizes[] = {12, 13, 14, 16, 22};

// The embedded face's file (DejaVu Sans).
std::string_view builtinFaceData();

class Fonts {
public:
    // At most this many characters are added while running (unless given
    // otherwise); later ones are drawn as the replacement glyph. Bounds the
    // atlas whatever the relay or a peer sends.
    static constexpr size_t defaultMaxAdded = 1024;

    // system may be null: then only the built-in face is used.
    Fonts(std::string_view builtin, std::unique_ptr<SystemFonts> system,
          size_t maxAdded = defaultMaxAdded);
    ~Fonts();
    Fonts(const Fonts&) = delete;
    Fonts& operator=(const Fonts&) = delete;

    // Builds the atlas with every size at the scale.
    void build(float scale);
    float scale() const { return scale_; }
    ImFontAtlas* atlas() { return &atlas_; }
    // The font of a size in sp; the body size for a size not built.
    ImFont* font(float sp);
    // Whether the built-in face could be parsed; without it the atlas holds
    // ImGui's own font.
    bool builtinParsed() const { return builtinOk_; }

    // Notes the characters of the text that the atlas lacks.
    void note(std::string_view text);
    // Adds the noted characters that some face has and rebuilds the atlas;
    // true when it was rebuilt (the window uploads it and draws again).
    bool addNoted();
    // Whether the atlas holds a glyph of its own for the character.
    bool has(ImWchar c);
    size_t addedChars() const { return added_; }

private:
    struct face {
        Bytes data;
        int index = 0;
        std::set<ImWchar> chars;  // what the atlas takes from it
    };
    face* loadFace(const systemFace& where);
    bool faceHas(const Bytes& data, int index, ImWchar c) const;

    ImFontAtlas atlas_;
    float scale_ = 1;
    std::string_view builtin_;
    bool builtinOk_ = false;
    std::unique_ptr<SystemFonts> system_;
    std::set<ImWchar> builtinExtra_;    // outside the fixed ranges
    std::map<systemFace, face> faces_;  // loaded system faces
    std::set<systemFace> unusable_;     // found, but not readable here
    std::set<ImWchar> noted_;           // waiting for addNoted
    std::set<ImWchar> tried_;           // looked up once already
    size_t added_ = 0;
    const size_t maxAdded_;
    std::vector<std::vector<ImWchar>> ranges_;  // alive while the atlas builds
    std::vector<ImFont*> fonts_;                // one per fontSizes entry
};

}  // namespace vq::ui
