// Windows has no font lookup by character that a program can call simply,
// so this asks a few sans-serif faces that come with Windows, in this order,
// from the system's font folder: the user interface's own face first, then
// faces with wide coverage of symbols and of East Asian scripts.
#include <stb_truetype.h>

#include <map>

#include "platform/env.h"
#include "platform/files.h"
#include "ui/fontfind.h"
#include "util/bytes.h"

namespace vq::ui {

namespace {

constexpr const char* candidates[] = {
    "segoeui.ttf", "arial.ttf",  "tahoma.ttf", "seguisym.ttf",
    "msyh.ttc",    "meiryo.ttc", "malgun.ttf",
};

class windowsFonts : public SystemFonts {
public:
    explicit windowsFonts(std::string folder) : folder_(std::move(folder)) {}

    std::optional<systemFace> faceFor(char32_t c) override {
        for (const char* name : candidates) {
            const std::string path = folder_ + "\\" + name;
            const Bytes* data = load(path);
            if (!data) continue;
            stbtt_fontinfo info;
            const int offset = stbtt_GetFontOffsetForIndex(data->data(), 0);
            if (offset < 0 || !stbtt_InitFont(&info, data->data(), offset)) continue;
            if (stbtt_FindGlyphIndex(&info, static_cast<int>(c)) != 0) return systemFace{path, 0};
        }
        return std::nullopt;
    }

private:
    // The file's bytes, read once; null when it cannot be read.
    const Bytes* load(const std::string& path) {
        auto it = files_.find(path);
        if (it == files_.end()) {
            auto data = platform::readFile(path);
            it = files_.emplace(path, data ? std::move(*data) : Bytes{}).first;
        }
        return it->second.empty() ? nullptr : &it->second;
    }

    std::string folder_;
    std::map<std::string, Bytes> files_;
};

}  // namespace

std::unique_ptr<SystemFonts> SystemFonts::open() {
    auto root = platform::getEnv("SystemRoot");
    if (!root || root->empty()) root = platform::getEnv("WINDIR");
    if (!root || root->empty()) return nullptr;
    return std::make_unique<windowsFonts>(*root + "\\Fonts");
}

}  // namespace vq::ui
