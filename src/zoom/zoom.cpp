/*
 * Changes the camera distance and the matching view distance in Game.dll by rewriting the
 * constants of known instructions, with a backup of the original beside it. Patching first obtains
 * the original through zoomOriginal, which creates or renews the backup, then edits a copy in
 * memory and replaces the file in one write. isPatchOf ties a DLL to its backup and so decides
 * whether the backup may be used or the game has brought a new file. Restoring uses the same test
 * before writing the backup over the DLL, and currentZoom reads the value from the DLL alone.
 */
#include "zoom/zoom.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "platform/files.h"
#include "util/strings.h"

namespace vq::zoom {
namespace {

const uint8_t movPrefix[] = {0xC7, 0x45, 0xFC};  // mov dword [ebp-4], imm32

// The caller makes sure that four bytes are left at off.
float floatAt(const Bytes& data, size_t off) {
    return std::bit_cast<float>(loadLE32(&data[off]));
}

bool inRange(double v) {
    return v >= defaultCameraDistance && v <= maxCameraDistance;
}

constexpr int maxKeptBackups = 999;

// Holds the four default camera-distance instructions, as the game ships it.
bool unpatched(const Bytes& dll) {
    // An exact count is required: fewer hits mean altered values, more mean a file whose
    // instructions cannot be told apart.
    return findAll(dll, movFloat(float(defaultCameraDistance))).size() == expectedInstructions;
}

}  // namespace

// The value follows the prefix with its lowest byte first, as x86 stores it: 1.0f has the bits
// 3F800000 and gives C7 45 FC 00 00 80 3F.
Bytes movFloat(float v) {
    const uint32_t bits = std::bit_cast<uint32_t>(v);
    return {movPrefix[0],       movPrefix[1],        movPrefix[2],       uint8_t(bits),
            uint8_t(bits >> 8), uint8_t(bits >> 16), uint8_t(bits >> 24)};
}

std::vector<size_t> findAll(const Bytes& data, const Bytes& pattern) {
    std::vector<size_t> out;
    if (pattern.empty()) return out;
    const std::boyer_moore_horspool_searcher search(pattern.begin(), pattern.end());
    auto from = data.begin();
    for (;;) {
        const auto hit = search(from, data.end()).first;
        if (hit == data.end()) return out;
        out.push_back(size_t(hit - data.begin()));
        // Continues one byte after the start of the hit, not after its end, so overlapping matches
        // are found as well.
        from = hit + 1;
    }
}

std::string backupPath(const std::string& dll) {
    return platform::pathText(platform::fsPath(dll).parent_path() / backupName);
}

// Takes the first free number and never reuses a taken one, so older backups stay. A failed lookup
// ends the search, since the name might be in use.
Result<std::string> keptBackupPath(const std::string& dll) {
    const std::string base = backupPath(dll);
    for (int n = 1; n <= maxKeptBackups; n++) {
        std::string path = base + "." + std::to_string(n);
        auto free = platform::nameFree(path);
        if (!free) return free.error();
        if (*free) return path;
    }
    return errorf("{}.1 bis .{} sind alle belegt; bitte alte Sicherungen aufräumen", base,
                  maxKeptBackups);
}

// True when the files differ at most in the four value bytes of the instructions that orig holds
// with default values. Any distance is accepted there, so an unpatched copy counts as a patch too.
bool isPatchOf(const Bytes& dll, const Bytes& orig) {
    if (dll.size() != orig.size()) return false;
    std::vector<size_t> values;  // where the value of an instruction starts
    for (float v : {float(defaultCameraDistance), float(defaultViewDistance)}) {
        for (size_t off : findAll(orig, movFloat(v))) values.push_back(off + sizeof movPrefix);
    }
    std::sort(values.begin(), values.end());
    size_t from = 0;  // bytes before this are checked or a value
    // Compares the stretch before each value and then skips its four bytes. With an instruction at
    // offset 10 the value starts at 13: bytes 0 to 12 are compared and from becomes 17. The sort
    // above is needed because the two searches add their offsets one after the other.
    for (size_t at : values) {
        if (at > from && !std::equal(dll.begin() + from, dll.begin() + at, orig.begin() + from)) {
            return false;
        }
        from = std::max(from, at + 4);
    }
    return std::equal(dll.begin() + std::min(from, dll.size()), dll.end(),
                      orig.begin() + std::min(from, orig.size()));
}

// Returns the bytes to patch from, with a backup of them on disk by the time it succeeds. A
// matching backup is returned instead of the DLL, whose values may already be changed.
Result<Bytes> zoomOriginal(const std::string& dll, std::string* note) {
    const std::string backup = backupPath(dll);
    auto saved = platform::readFile(backup);
    auto data = platform::readFile(dll);
    if (saved) {
        if (!data) {
            if (platform::pathMissing(dll)) return saved;  // nothing there to lose
            return data.error();
        }
        if (isPatchOf(*data, *saved)) return saved;
        // The game put a new Game.dll in place of the one the backup holds.
        if (!unpatched(*data)) {
            return errorf(
                "Game.dll passt nicht zur Sicherung {} und ist selbst schon verändert; bitte "
                "das Original wiederherstellen",
                backup);
        }
        auto kept = keptBackupPath(dll);
        if (!kept) return kept.error();
        // The old backup is safe in its new place before the new one replaces it.
        Status st = platform::writeFileAtomic(*kept, *saved, backupMode);
        if (st) st = platform::writeFileAtomic(backup, *data, backupMode);
        if (!st) return st.error();
        if (note != nullptr) {
            *note = fmt::format(
                "Game.dll wurde ersetzt (Spiel aktualisiert?): neue Sicherung angelegt, die "
                "alte liegt jetzt unter {}",
                *kept);
        }
        return data;
    }
    if (!data) return data.error();
    // Without a backup, an altered DLL must not be saved as the original, or a later restore would
    // bring back the altered values.
    if (!unpatched(*data)) {
        return errorf(
            "Game.dll ist schon verändert und es gibt keine Sicherung; bitte das Original "
            "wiederherstellen");
    }
    if (Status st = platform::writeFileAtomic(backup, *data, backupMode); !st) return st.error();
    return data;
}

Status patchZoom(const std::string& dll, double distance, std::string* note) {
    if (!inRange(distance)) {  // NaN fails both comparisons
        return errorf("Zoom muss zwischen {} und {} liegen", defaultCameraDistance,
                      maxCameraDistance);
    }
    // Comes after the range check, so a refused distance touches no file and makes no backup.
    auto orig = zoomOriginal(dll, note);
    if (!orig) return orig.error();
    const auto camera = findAll(*orig, movFloat(float(defaultCameraDistance)));
    const auto view = findAll(*orig, movFloat(float(defaultViewDistance)));
    if (camera.size() != expectedInstructions || view.size() != expectedInstructions) {
        return errorf("unerwartete Game.dll: {} Kamera-Distanzen, {} Sichtweiten gefunden",
                      camera.size(), view.size());
    }
    // Starts from the original each time, so patching twice does not build on the first patch, and
    // the offsets found in the original fit the copy.
    Bytes patched = *orig;
    const Bytes cameraMov = movFloat(float(distance));
    // The view distance grows to three times the camera distance but never drops below its
    // default.
    const Bytes viewMov = movFloat(float(std::max(defaultViewDistance, 3 * distance)));
    for (size_t off : camera) std::copy(cameraMov.begin(), cameraMov.end(), patched.begin() + off);
    for (size_t off : view) std::copy(viewMov.begin(), viewMov.end(), patched.begin() + off);
    return platform::writeFileAtomic(dll, patched, patchedMode);
}

Status restoreZoom(const std::string& dll, std::string* note) {
    const std::string backup = backupPath(dll);
    auto saved = platform::readFile(backup);
    if (!saved) return saved.error();
    auto data = platform::readFile(dll);
    // A missing DLL is no error here: the test below is skipped and the backup is written in its
    // place. One that exists but cannot be read stops the restore.
    if (!data && !platform::pathMissing(dll)) return data.error();
    if (data && !isPatchOf(*data, *saved)) {
        // Writing the backup now would replace a newer Game.dll with an old one.
        if (!unpatched(*data)) {
            return errorf("Game.dll passt nicht zur Sicherung {}; nichts zurückgeschrieben",
                          backup);
        }
        if (note != nullptr) {
            *note = fmt::format(
                "Game.dll ist unverändert und passt nicht zur Sicherung {} (Spiel "
                "aktualisiert?); nichts zurückgeschrieben",
                backup);
        }
        // An unpatched DLL that differs from the backup needs no restoring, so this is a success
        // and only the note tells of it.
        return ok();
    }
    return platform::writeFileAtomic(dll, *saved, patchedMode);
}

Result<double> currentZoom(const std::string& dll) {
    auto data = platform::readFile(dll);
    if (!data) return data.error();
    // Remembers the result for each value, so the whole file is searched once per distinct
    // candidate and not once per instruction.
    std::map<uint32_t, bool> seen;  // value bits -> occurs exactly four times
    for (size_t off : findAll(*data, Bytes(std::begin(movPrefix), std::end(movPrefix)))) {
        const size_t at = off + sizeof movPrefix;
        // at is at most the file size, because the prefix was matched in full, so the subtraction
        // cannot wrap.
        if (data->size() - at < 4) continue;
        const float v = floatAt(*data, at);
        if (!inRange(v)) continue;
        auto [it, fresh] = seen.try_emplace(std::bit_cast<uint32_t>(v));
        if (fresh) it->second = findAll(*data, movFloat(v)).size() == expectedInstructions;
        // The prefix alone also matches unrelated instructions; a value counts as the distance
        // only if it is in range and occurs the expected number of times. The first such value in
        // file order wins.
        if (it->second) return double(v);
    }
    return errorf("Kamera-Distanz nicht gefunden");
}

}  // namespace vq::zoom
