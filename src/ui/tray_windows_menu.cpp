// The Windows tray's pure pieces: the menu lines, command numbers, the icon
// and its image, the tooltip text.
#include "platform/winerr.h"
#include "ui/icon.h"
#include "ui/tray_windows.h"

namespace vq::ui {
namespace {

// Least significant byte first: 16 00 00 00 gives 0x16. The caller checks that at + n lies within
// b; n is at most 4.
uint32_t readLE(const Bytes& b, size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) v |= uint32_t(b[at + size_t(i)]) << (8 * i);
    return v;
}

constexpr size_t icoHeaderSize = 6;
constexpr size_t icoEntrySize = 16;

}  // namespace

// The + 1 keeps 0 free, which TrackPopupMenu returns when nothing was chosen.
unsigned trayCommandId(trayItem item) {
    return static_cast<unsigned>(item) + 1;
}

// Tries each item's number, so a new trayItem must join this list or its command is ignored.
std::optional<trayItem> trayItemOfCommand(unsigned id) {
    for (trayItem item : {trayItem::open, trayItem::status, trayItem::offer, trayItem::quit}) {
        if (trayCommandId(item) == id) return item;
    }
    return std::nullopt;
}

std::vector<winMenuLine> winTrayMenu(const trayView& v) {
    std::vector<winMenuLine> lines;
    for (const trayMenuEntry& m : trayMenu) {
        winMenuLine l;
        if (m.separator) {
            l.separator = true;
            l.enabled = false;
        } else {
            l.id = trayCommandId(m.item);
            l.title = platform::widen(m.item == trayItem::status ? v.status : m.title);
            l.enabled = m.enabled;
            l.checked = m.checkItem && v.offer;
        }
        lines.push_back(std::move(l));
    }
    return lines;
}

Bytes trayIconFor(bool light, int size) {
    return icoWrap(iconPNG(size, light ? lightTrayColor : darkTrayColor), size);
}

// Reads the first directory entry only. The span points into ico, which must outlive it.
std::optional<std::span<const uint8_t>> icoImage(const Bytes& ico) {
    // These 22 bytes cover every field read below.
    if (ico.size() < icoHeaderSize + icoEntrySize) return std::nullopt;
    // Type 1 is an icon, 2 a cursor.
    if (readLE(ico, 0, 2) != 0 || readLE(ico, 2, 2) != 1 || readLE(ico, 4, 2) == 0) {
        return std::nullopt;
    }
    // 64 bits wide, so that offset + size cannot wrap round and pass the check against ico.size().
    const uint64_t size = readLE(ico, icoHeaderSize + 8, 4);
    const uint64_t offset = readLE(ico, icoHeaderSize + 12, 4);
    if (size == 0 || offset < icoHeaderSize + icoEntrySize || offset + size > ico.size()) {
        return std::nullopt;
    }
    return std::span<const uint8_t>(ico.data() + offset, size_t(size));
}

std::wstring trayTipText(const std::string& tip) {
    std::wstring w = platform::widen(tip);
    if (w.size() < trayTipCapacity) return w;
    // One unit stays free for the terminating null. The cut counts UTF-16 units, so it can split a
    // surrogate pair.
    w.resize(trayTipCapacity - 1);
    // A high surrogate at the end would be half a character.
    if (w.back() >= 0xD800 && w.back() <= 0xDBFF) w.pop_back();
    return w;
}

}  // namespace vq::ui
