/*
 * Builds one ImGui atlas from the built-in face plus single characters taken from system faces,
 * and extends it between frames. While drawing, note collects characters the atlas lacks; addNoted
 * later finds a face for each and calls build once for the whole batch. What was chosen lives in
 * builtinExtra_ and in the chars of each loaded face, so any rebuild, also one at a new scale,
 * brings it all back. build must run before font or has can find anything.
 */
#include "ui/fonts.h"

#include <imgui_internal.h>
#include <stb_truetype.h>

#include <iterator>

#include "platform/files.h"

namespace vq::ui {

namespace {

// Every character of the window's fixed texts: Latin-1 with the umlauts and
// ß, Latin Extended-A, the general punctuation („ “ – …), the euro sign, and
// the replacement glyph that ImGui then draws for any character it lacks.
constexpr ImWchar fixedRanges[] = {0x0020, 0x017F, 0x2010, 0x205E, 0x20AC, 0x20AC, 0xFFFD, 0xFFFD};

// One range per character; ImGui wants pairs ending with 0.
std::vector<ImWchar> rangesOf(const std::set<ImWchar>& chars, bool withFixed) {
    // Example without the fixed ranges: the characters 0x3BB and 0x416 give 0x3BB, 0x3BB, 0x416,
    // 0x416, 0.
    std::vector<ImWchar> r;
    if (withFixed) r.assign(std::begin(fixedRanges), std::end(fixedRanges));
    for (ImWchar c : chars) {
        r.push_back(c);
        r.push_back(c);
    }
    r.push_back(0);
    return r;
}

bool parseFace(const unsigned char* data, int index, stbtt_fontinfo* info) {
    // The offset is negative when the file has no face of that index. The parsed info points into
    // data, so it is usable only while those bytes stay in place.
    const int offset = stbtt_GetFontOffsetForIndex(data, index);
    return offset >= 0 && stbtt_InitFont(info, data, offset) != 0;
}

}  // namespace

// Only a view of the built-in bytes is kept, so they must outlive this object. The atlas stays
// empty until build is called.
Fonts::Fonts(std::string_view builtin, std::unique_ptr<SystemFonts> system, size_t maxAdded)
    : builtin_(builtin), system_(std::move(system)), maxAdded_(maxAdded) {
    stbtt_fontinfo info;
    builtinOk_ = !builtin_.empty() &&
                 parseFace(reinterpret_cast<const unsigned char*>(builtin_.data()), 0, &info);
    atlas_.Flags |= ImFontAtlasFlags_NoMouseCursors;
}

Fonts::~Fonts() = default;

void Fonts::build(float scale) {
    scale_ = scale;
    // Clearing frees the fonts, so every ImFont pointer handed out earlier is dead after this and
    // must be fetched again through font.
    atlas_.Clear();
    fonts_.clear();
    // Every range array first: the atlas keeps pointers into them.
    ranges_.clear();
    ranges_.push_back(rangesOf(builtinExtra_, true));
    std::vector<face*> merged;
    for (auto& [where, f] : faces_) {
        // A loaded face can have no characters, when it was looked up for one that it turned out
        // to lack. Skipping it in both lists keeps merged[i] in step with ranges_[i + 1];
        // ranges_[0] belongs to the built-in face.
        if (f.chars.empty()) continue;
        ranges_.push_back(rangesOf(f.chars, false));
        merged.push_back(&f);
    }
    for (float sp : fontSizes) {
        const float px = sp * scale;
        ImFontConfig cfg;
        // The bytes belong to the program or to faces_; with ownership the atlas would free them
        // on Clear and the next build would read freed memory.
        cfg.FontDataOwnedByAtlas = false;
        cfg.OversampleH = 2;
        cfg.OversampleV = 1;
        ImFont* font;
        if (builtinOk_) {
            font = atlas_.AddFontFromMemoryTTF(const_cast<char*>(builtin_.data()),
                                               static_cast<int>(builtin_.size()), px, &cfg,
                                               ranges_[0].data());
        } else {
            cfg.SizePixels = px;
            font = atlas_.AddFontDefault(&cfg);
        }
        for (size_t i = 0; i < merged.size(); i++) {
            ImFontConfig m;
            // Merging adds glyphs to the font added last, so these calls must directly follow the
            // one that made the base font of this size.
            m.MergeMode = true;
            m.FontDataOwnedByAtlas = false;
            m.FontNo = merged[i]->index;
            m.OversampleH = 1;
            m.OversampleV = 1;
            atlas_.AddFontFromMemoryTTF(merged[i]->data.data(),
                                        static_cast<int>(merged[i]->data.size()), px, &m,
                                        ranges_[i + 1].data());
        }
        fonts_.push_back(font);
    }
    atlas_.Build();
}

// Sizes are compared exactly, so only the values in fontSizes match. For 15 the loop ends with
// body at 3, the index of 16, and that font is returned. Null before the first build.
ImFont* Fonts::font(float sp) {
    size_t body = 0;
    for (size_t i = 0; i < std::size(fontSizes); i++) {
        if (fontSizes[i] == sp && i < fonts_.size()) return fonts_[i];
        if (fontSizes[i] == 16) body = i;
    }
    return body < fonts_.size() ? fonts_[body] : nullptr;
}

// All sizes are built from the same ranges, so looking in one of them answers for all.
bool Fonts::has(ImWchar c) {
    ImFont* f = font(16);
    return f && f->FindGlyphNoFallback(c) != nullptr;
}

// Only collects, because the atlas must not change while a frame is using it.
void Fonts::note(std::string_view text) {
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        unsigned int c = 0;
        const int n = ImTextCharFromUtf8(&c, p, end);
        if (n <= 0) break;
        p += n;
        // Controls are not drawn; characters beyond the 16-bit range are
        // drawn as the replacement glyph by this ImGui build.
        if (c < 0x20 || c == 0x7F || c > 0xFFFF) continue;
        const auto w = static_cast<ImWchar>(c);
        // Without tried_, a character that no face has would be noted and looked up again on every
        // frame.
        if (tried_.count(w) || has(w)) continue;
        noted_.insert(w);
    }
}

bool Fonts::faceHas(const Bytes& data, int index, ImWchar c) const {
    stbtt_fontinfo info;
    return parseFace(data.data(), index, &info) && stbtt_FindGlyphIndex(&info, c) != 0;
}

Fonts::face* Fonts::loadFace(const systemFace& where) {
    // The pointers returned stay valid when more faces are loaded, since a map does not move its
    // entries.
    if (auto it = faces_.find(where); it != faces_.end()) return &it->second;
    if (unusable_.count(where)) return nullptr;
    auto data = platform::readFile(where.path);
    stbtt_fontinfo info;
    if (!data || data->empty() || !parseFace(data->data(), where.index, &info)) {
        unusable_.insert(where);
        return nullptr;
    }
    face& f = faces_[where];
    f.data = std::move(*data);
    f.index = where.index;
    return &f;
}

bool Fonts::addNoted() {
    bool changed = false;
    for (ImWchar c : noted_) {
        tried_.insert(c);
        // Goes on instead of stopping, so that the characters over the limit also end up in
        // tried_. With a limit of 64 and 80 new characters, 64 are added and the other 16 are
        // never queued again.
        if (added_ >= maxAdded_) continue;
        if (builtinOk_) {
            stbtt_fontinfo info;
            parseFace(reinterpret_cast<const unsigned char*>(builtin_.data()), 0, &info);
            if (stbtt_FindGlyphIndex(&info, c) != 0) {
                builtinExtra_.insert(c);
                added_++;
                changed = true;
                continue;
            }
        }
        face* from = nullptr;
        // Faces already in memory come first, which saves a system lookup and keeps the number of
        // loaded files small.
        for (auto& [where, f] : faces_) {
            if (faceHas(f.data, f.index, c)) {
                from = &f;
                break;
            }
        }
        if (!from && system_) {
            if (auto where = system_->faceFor(c)) {
                from = loadFace(*where);
                // The lookup's answer is checked against the parsed file, since a character
                // counted as added without a glyph would use up the limit for nothing.
                if (from && !faceHas(from->data, from->index, c)) from = nullptr;
            }
        }
        if (from) {
            from->chars.insert(c);
            added_++;
            changed = true;
        }
    }
    noted_.clear();
    if (changed) build(scale_);
    return changed;
}

}  // namespace vq::ui
