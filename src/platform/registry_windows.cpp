/*
 * Opens the key under HKEY_CURRENT_USER, queries one value and closes the key before looking at
 * the outcome, so neither failure path leaves it open.
 */
#include <windows.h>

#include "platform/registry.h"
#include "platform/winerr.h"

namespace vq::platform {

Result<uint32_t> readUserRegistryDword(const std::string& key, const std::string& value) {
    HKEY k = nullptr;
    // A missing key is normal (a fresh profile has no theme values yet).
    if (const LONG rc =
            RegOpenKeyExW(HKEY_CURRENT_USER, widen(key).c_str(), 0, KEY_QUERY_VALUE, &k);
        rc != ERROR_SUCCESS) {
        return errorf("open registry key {}: {}", key,
                      winErrorText(static_cast<unsigned long>(rc)));
    }
    // size goes in as the room in data and comes back as the value's length; a longer value fails
    // with ERROR_MORE_DATA.
    DWORD type = 0, data = 0, size = sizeof data;
    const LONG rc = RegQueryValueExW(k, widen(value).c_str(), nullptr, &type,
                                     reinterpret_cast<BYTE*>(&data), &size);
    RegCloseKey(k);
    if (rc != ERROR_SUCCESS) {
        return errorf("read registry value {}\\{}: {}", key, value,
                      winErrorText(static_cast<unsigned long>(rc)));
    }
    // Four bytes of REG_BINARY also fit, so the type is checked too.
    if (type != REG_DWORD || size != sizeof data) {
        return errorf("read registry value {}\\{}: not a 32-bit number", key, value);
    }
    return static_cast<uint32_t>(data);
}

}  // namespace vq::platform
