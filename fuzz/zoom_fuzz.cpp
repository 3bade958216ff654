// The camera distance patch on arbitrary Game.dll contents: a patch either
// leaves the file alone or can be undone to the byte; reading the distance
// never fails on odd files.
#include <filesystem>

#include "fuzzutil.h"
#include "platform/files.h"
#include "zoom/zoom.h"

using namespace vq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& dir = fuzz::scratch::dir();
    const std::string dll = dir + "/Game.dll";
    const std::string backup = zoom::backupPath(dll);
    std::error_code ec;
    std::filesystem::remove(backup, ec);
    const Bytes input(data, data + size);
    fuzz::check(bool(platform::writeFile(dll, input, 0644)), "write the input file");

    (void)zoom::currentZoom(dll);
    const double distance = zoom::defaultCameraDistance + double(size % 8351);
    const Status st = zoom::patchZoom(dll, distance);
    auto now = platform::readFile(dll);
    fuzz::check(now.ok(), "the DLL is still there");
    if (!st) {
        fuzz::check(*now == input, "a failed patch leaves the DLL unchanged");
        return 0;
    }
    auto saved = platform::readFile(backup);
    fuzz::check(saved.ok() && *saved == input, "the backup holds the unpatched DLL");
    fuzz::check(now->size() == input.size(), "a patch keeps the DLL's size");
    if (zoom::findAll(input, zoom::movFloat(float(distance))).empty()) {
        // The four patched instructions are then the only ones with that value.
        fuzz::check(zoom::currentZoom(dll).ok(), "a patched DLL has a camera distance");
    }
    fuzz::check(bool(zoom::restoreZoom(dll)), "restore the DLL");
    auto back = platform::readFile(dll);
    fuzz::check(back.ok() && *back == input, "restoring gives back the DLL to the byte");
    return 0;
}
