/*
 * Checks the flags, renders one image in memory and writes it to the path given by -out. The
 * path's ending alone picks the format: .ico in any letter case wraps the PNG, any other name gets
 * plain PNG bytes. Wrong arguments end the process with status 2, a failed encoding or write with
 * 1.
 */
#include "ui/iconcmd.h"

#include <fmt/format.h>

#include "platform/files.h"
#include "ui/icon.h"
#include "util/log.h"
#include "util/options.h"
#include "util/strings.h"

namespace vq::ui {
namespace {

constexpr int64_t maxIcoSize = 256;

bool endsWithIco(const std::string& path) {
    // The length test comes first because size() - 4 would wrap around for shorter paths.
    return path.size() >= 4 && lowerASCII(path.substr(path.size() - 4)) == ".ico";
}

}  // namespace

void iconCmd(const std::vector<std::string>& args) {
    FlagSet fs("icon");
    const std::string* out = fs.String("out", "", "file to write (.png or .ico)");
    const int64_t* size = fs.Int("size", defaultIconSize, "pixel size");
    const bool* mono = fs.Bool("mono", false, "monochrome tray glyph instead of the app icon");
    // The flag pointers hold just the defaults until this call.
    fs.parse(args);
    if (out->empty()) {
        writeStderr(fs.usage());
        exitProcess(2);
    }
    if (*size < 1 || *size > maxIconSize) {
        writeStderr(fmt::format("invalid value \"{}\" for flag -size: not between 1 and {}\n",
                                *size, maxIconSize) +
                    fs.usage());
        exitProcess(2);
    }
    // An ICO header has one byte for the width, 0 meaning 256: it cannot
    // describe a larger image.
    const bool ico = endsWithIco(*out);
    if (ico && *size > maxIcoSize) {
        writeStderr(fmt::format("invalid value \"{}\" for flag -size: an .ico image is at most {} "
                                "pixels\n",
                                *size, maxIcoSize) +
                    fs.usage());
        exitProcess(2);
    }
    // The range check above makes the narrowing lossless.
    const int px = static_cast<int>(*size);
    Bytes img = *mono ? iconPNG(px, monoColor()) : appIconPNG(px);
    // Must come before the wrapping, which adds 22 header bytes even to an empty image.
    if (img.empty()) {
        writeStderr("icon: PNG encoding failed\n");
        exitProcess(1);
    }
    if (ico) img = icoWrap(img, px);
    if (Status st = platform::writeFile(*out, img, 0644); !st) {
        writeStderr(st.error().msg + "\n");
        exitProcess(1);
    }
}

}  // namespace vq::ui
