#include "zoom/zoom.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "platform/files.h"

namespace vq::zoom {
namespace {

const uint8_t movPrefix[] = {0xC7, 0x45, 0xFC};  // mov dword [ebp-4], imm32

float floatAt(const Bytes& data, size_t off) { return std::bit_cast<float>(loadLE32(&data[off])); }

bool inRange(double v) {
    return v >= defaultCameraDistance && v <= maxCameraDistance;
}

}  // namespace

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
        from = hit + 1;
    }
}

std::string backupPath(const std::string& dll) {
    return (std::filesystem::path(dll).parent_path() / backupName).string();
}

Result<Bytes> zoomOriginal(const std::string& dll) {
    const std::string backup = backupPath(dll);
    if (auto saved = platform::readFile(backup)) return saved;
    auto data = platform::readFile(dll);
    if (!data) return data.error();
    if (findAll(*data, movFloat(float(defaultCameraDistance))).size() != expectedInstructions) {
        return errorf(
            "Game.dll ist schon verändert und es gibt keine Sicherung; bitte das Original "
            "wiederherstellen");
    }
    if (Status st = platform::writeFileAtomic(backup, *data, backupMode); !st) return st.error();
    return data;
}

Status patchZoom(const std::string& dll, double distance) {
    if (!inRange(distance)) {  // NaN fails both comparisons
        return errorf("Zoom muss zwischen {} und {} liegen", defaultCameraDistance,
                      maxCameraDistance);
    }
    auto orig = zoomOriginal(dll);
    if (!orig) return orig.error();
    const auto camera = findAll(*orig, movFloat(float(defaultCameraDistance)));
    const auto view = findAll(*orig, movFloat(float(defaultViewDistance)));
    if (camera.size() != expectedInstructions || view.size() != expectedInstructions) {
        return errorf("unerwartete Game.dll: {} Kamera-Distanzen, {} Sichtweiten gefunden",
                      camera.size(), view.size());
    }
    Bytes patched = *orig;
    const Bytes cameraMov = movFloat(float(distance));
    const Bytes viewMov = movFloat(float(std::max(defaultViewDistance, 3 * distance)));
    for (size_t off : camera) std::copy(cameraMov.begin(), cameraMov.end(), patched.begin() + off);
    for (size_t off : view) std::copy(viewMov.begin(), viewMov.end(), patched.begin() + off);
    return platform::writeFileAtomic(dll, patched, patchedMode);
}

Status restoreZoom(const std::string& dll) {
    auto saved = platform::readFile(backupPath(dll));
    if (!saved) return saved.error();
    return platform::writeFileAtomic(dll, *saved, patchedMode);
}

Result<double> currentZoom(const std::string& dll) {
    auto data = platform::readFile(dll);
    if (!data) return data.error();
    std::map<uint32_t, bool> seen;  // value bits -> occurs exactly four times
    for (size_t off : findAll(*data, Bytes(std::begin(movPrefix), std::end(movPrefix)))) {
        const size_t at = off + sizeof movPrefix;
        if (data->size() - at < 4) continue;
        const float v = floatAt(*data, at);
        if (!inRange(v)) continue;
        auto [it, fresh] = seen.try_emplace(std::bit_cast<uint32_t>(v));
        if (fresh) it->second = findAll(*data, movFloat(v)).size() == expectedInstructions;
        if (it->second) return double(v);
    }
    return errorf("Kamera-Distanz nicht gefunden");
}

}  // namespace vq::zoom
