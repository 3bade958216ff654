// fontfind: the system's own fonts, asked for a face that has a character
// the built-in face lacks. One implementation per system (fontconfig on
// Linux, a few faces of the system's font folder on Windows).
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace vq::ui {

// A face in a font file; index picks it in a collection (.ttc).
struct systemFace {
    std::string path;
    int index = 0;
    bool operator==(const systemFace&) const = default;
    bool operator<(const systemFace& o) const {
        return path != o.path ? path < o.path : index < o.index;
    }
};

class SystemFonts {
public:
    // Null when the system's font lookup cannot be used.
    static std::unique_ptr<SystemFonts> open();
    virtual ~SystemFonts() = default;
    // A scalable TrueType or OpenType face of a sans-serif family, where
    // there is one, that has the character; nothing when no face has it.
    virtual std::optional<systemFace> faceFor(char32_t c) = 0;
};

}  // namespace vq::ui
