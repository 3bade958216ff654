// Files on Windows: paths are UTF-8 inside the program and UTF-16 at the
// system calls; every file is read and written as bytes (no text mode).
#include <windows.h>
// After windows.h, which it needs.
#include <shlobj.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/winerr.h"

namespace vq::platform {
namespace {

// How long a rename over a file that another program holds open is tried.
constexpr std::chrono::milliseconds replaceRetryLimit{2000};

Error pathError(const char* op, const std::string& path, DWORD err) {
    return errorf("{} {}: {}", op, path, winErrorText(err));
}

Status writeAll(HANDLE h, const Bytes& data, const std::string& path) {
    size_t off = 0;
    while (off < data.size()) {
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1 << 30));
        if (!WriteFile(h, data.data() + off, chunk, &n, nullptr))
            return pathError("write", path, GetLastError());
        off += n;
    }
    return ok();
}

HANDLE openForWrite(const std::string& path, DWORD disposition) {
    return CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string dirOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return ".";
    if (slash == 0) return path.substr(0, 1);
    if (slash == 2 && path[1] == ':') return path.substr(0, 3);  // "C:\"
    return path.substr(0, slash);
}

// Renames from over to in one step, even when to exists. While another
// program has to open (a virus scanner, an indexer, a backup, a reader of
// our own), Windows refuses to replace it; such holds are short, so the
// rename is tried again for a while before it counts as failed.
Status replaceFile(const std::string& from, const std::string& to) {
    using namespace std::chrono_literals;
    const auto giveUp = std::chrono::steady_clock::now() + replaceRetryLimit;
    auto pause = 1ms;
    for (;;) {
        if (MoveFileExW(widen(from).c_str(), widen(to).c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return ok();
        }
        const DWORD err = GetLastError();
        const bool held = err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION ||
                          err == ERROR_LOCK_VIOLATION;
        if (!held || std::chrono::steady_clock::now() + pause > giveUp) {
            return pathError("rename", to, err);
        }
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::milliseconds>(pause * 2, 50ms);
    }
}

}  // namespace

Result<Bytes> readFile(const std::string& path) {
    const HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return pathError("open", path, GetLastError());
    Bytes out;
    uint8_t buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            const DWORD err = GetLastError();
            CloseHandle(h);
            return pathError("read", path, err);
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    CloseHandle(h);
    return out;
}

// Windows has no permission bits of this kind: a file in the user's own
// folders is the user's alone already. The mode is accepted and ignored.
Status writeFile(const std::string& path, const Bytes& data, int) {
    const HANDLE h = openForWrite(path, CREATE_ALWAYS);
    if (h == INVALID_HANDLE_VALUE) return pathError("open", path, GetLastError());
    Status st = writeAll(h, data, path);
    if (!CloseHandle(h) && st) return pathError("close", path, GetLastError());
    return st;
}

Result<Bytes> readSecretFile(const std::string& path) {
    return readFile(path);
}

Status createSecretFile(const std::string& path, const Bytes& data) {
    const HANDLE h = openForWrite(path, CREATE_NEW);
    if (h == INVALID_HANDLE_VALUE) return pathError("create", path, GetLastError());
    Status st = writeAll(h, data, path);
    if (!CloseHandle(h) && st) return pathError("close", path, GetLastError());
    if (!st) DeleteFileW(widen(path).c_str());
    return st;
}

Status writeFileAtomic(const std::string& path, const Bytes& data, int) {
    std::random_device rd;
    std::string tmp;
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 10 && h == INVALID_HANDLE_VALUE; attempt++) {
        tmp = path + ".tmp" + std::to_string(rd() % 1000000000u);
        h = openForWrite(tmp, CREATE_NEW);
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
            return pathError("open", tmp, GetLastError());
        }
    }
    if (h == INVALID_HANDLE_VALUE) return pathError("open", tmp, ERROR_FILE_EXISTS);
    Status st = writeAll(h, data, tmp);
    if (st && !FlushFileBuffers(h)) st = pathError("sync", tmp, GetLastError());
    if (!CloseHandle(h) && st) st = pathError("close", tmp, GetLastError());
    if (st) st = replaceFile(tmp, path);
    if (!st) DeleteFileW(widen(tmp).c_str());
    return st;
}

Status mkdirAll(const std::string& path, int mode) {
    const DWORD attrs = GetFileAttributesW(widen(path).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
        if (attrs & FILE_ATTRIBUTE_DIRECTORY) return ok();
        return pathError("mkdir", path, ERROR_DIRECTORY);
    }
    const std::string parent = dirOf(path);
    if (parent != path && parent != ".") {
        if (Status st = mkdirAll(parent, mode); !st) return st;
    }
    if (!CreateDirectoryW(widen(path).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return pathError("mkdir", path, GetLastError());
    }
    return ok();
}

namespace {

Result<std::string> knownFolder(const KNOWNFOLDERID& id, const char* what) {
    wchar_t* p = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &p);
    if (FAILED(hr) || p == nullptr) {
        if (p != nullptr) CoTaskMemFree(p);
        return errorf("the {} folder is unknown", what);
    }
    std::string out = narrow(p);
    CoTaskMemFree(p);
    return out;
}

}  // namespace

// %APPDATA% and %USERPROFILE% as the environment gives them (a user or a
// test may point them elsewhere), else the folders the system knows.
Result<std::string> userConfigDir() {
    if (auto v = getEnv("APPDATA"); v && !v->empty()) return *v;
    return knownFolder(FOLDERID_RoamingAppData, "application data");
}

Result<std::string> userHomeDir() {
    if (auto v = getEnv("USERPROFILE"); v && !v->empty()) return *v;
    return knownFolder(FOLDERID_Profile, "user profile");
}

// Windows has no per-process limit of open handles to raise; the C
// runtime's limit of files does not apply to sockets.
Result<long> raiseOpenFileLimit() {
    return 16384L;
}

}  // namespace vq::platform
