// The environment through the wide-character calls, so that values are
// UTF-8 inside the program whatever the system's code page.
#include <windows.h>

#include <vector>

#include "platform/env.h"
#include "platform/winerr.h"

namespace vq::platform {

std::optional<std::string> getEnv(const std::string& name) {
    const std::wstring wname = widen(name);
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::vector<wchar_t> buf(n);
    const DWORD got = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
    return narrow(std::wstring(buf.data(), got));
}

// The system's environment block, which getEnv and started processes read.
// The C runtime's copy (getenv) is left alone: it cannot hold an empty
// value, and its _wputenv would delete the variable from the block.
Status setEnv(const std::string& name, const std::string& value) {
    if (!SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str())) {
        return errorf("setenv {}: {}", name, winErrorText(GetLastError()));
    }
    return ok();
}

Status unsetEnv(const std::string& name) {
    if (!SetEnvironmentVariableW(widen(name).c_str(), nullptr) &&
        GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
        return errorf("unsetenv {}: {}", name, winErrorText(GetLastError()));
    }
    return ok();
}

}  // namespace vq::platform
