// Asks fontconfig, which knows every font installed for the user and the
// system, in the order the desktop prefers for a sans-serif text.
#include <fontconfig/fontconfig.h>

#include <cstring>

#include "ui/fontfind.h"

namespace vq::ui {

namespace {

// Keeps one loaded configuration for as long as the object lives, so later lookups need not load
// it again. The object owns cfg and releases it in its destructor.
class fontconfigFonts : public SystemFonts {
public:
    explicit fontconfigFonts(FcConfig* cfg) : cfg_(cfg) {}
    ~fontconfigFonts() override { FcConfigDestroy(cfg_); }

    std::optional<systemFace> faceFor(char32_t c) override {
        FcPattern* pat = FcPatternCreate();
        FcCharSet* want = FcCharSetCreate();
        FcCharSetAddChar(want, c);
        FcPatternAddCharSet(pat, FC_CHARSET, want);
        FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
        FcPatternAddBool(pat, FC_SCALABLE, FcTrue);
        // Both substitutions must come before the sort: the first applies the user's and the
        // system's rules, which turn the sans-serif alias into real families, the second fills in
        // the properties still unset.
        FcConfigSubstitute(cfg_, pat, FcMatchPattern);
        FcDefaultSubstitute(pat);
        FcResult res;
        FcFontSet* set = FcFontSort(cfg_, pat, FcTrue, nullptr, &res);
        std::optional<systemFace> found;
        // The sort ranks faces by closeness to the pattern and does not promise that the first one
        // has the character, so each is checked in turn and the first usable one wins. A null set
        // leaves found empty.
        for (int i = 0; set && i < set->nfont && !found; i++) {
            found = usable(set->fonts[i], c);
        }
        // The strings that usable reads belong to the patterns in the set; the face found holds
        // its own copy of the path, so the set can go now.
        if (set) FcFontSetDestroy(set);
        FcCharSetDestroy(want);
        FcPatternDestroy(pat);
        return found;
    }

private:
    // The face when it has the character and is a format the atlas reads.
    static std::optional<systemFace> usable(FcPattern* font, char32_t c) {
        FcCharSet* cs = nullptr;
        if (FcPatternGetCharSet(font, FC_CHARSET, 0, &cs) != FcResultMatch ||
            !FcCharSetHasChar(cs, c)) {
            return std::nullopt;
        }
        FcChar8* format = nullptr;
        if (FcPatternGetString(font, FC_FONTFORMAT, 0, &format) != FcResultMatch)
            return std::nullopt;
        const char* f = reinterpret_cast<const char*>(format);
        // CFF is fontconfig's name for OpenType faces with PostScript outlines. Other formats,
        // such as Type 1 or PCF, are passed over even when they have the character.
        if (std::strcmp(f, "TrueType") != 0 && std::strcmp(f, "CFF") != 0) return std::nullopt;
        FcChar8* file = nullptr;
        if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch) return std::nullopt;
        int index = 0;
        FcPatternGetInteger(font, FC_INDEX, 0, &index);
        return systemFace{reinterpret_cast<const char*>(file), index};
    }

    FcConfig* cfg_;
};

}  // namespace

std::unique_ptr<SystemFonts> SystemFonts::open() {
    // Null here makes open return null, and a Fonts object given null goes on with the built-in
    // face alone.
    FcConfig* cfg = FcInitLoadConfigAndFonts();
    if (!cfg) return nullptr;
    return std::make_unique<fontconfigFonts>(cfg);
}

}  // namespace vq::ui
