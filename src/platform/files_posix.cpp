/*
 * Reads and writes whole files, makes folders and finds the user's directories through POSIX
 * calls. The functions that write share writeAll, which leaves the descriptor open, so each caller
 * closes it on success and failure alike. Where several steps can fail, the first error is the one
 * returned, and pathError gives it the operation, the path and the system's text.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "platform/files.h"
#include "platform/syserr.h"

namespace vq::platform {
namespace {

Error pathError(const char* op, const std::string& path, int err) {
    return errorf("{} {}: {}", op, path, sysErrorText(err));
}

// A write may take only part of the data, so off moves on by what was taken and the loop sends the
// rest. A call interrupted by a signal is repeated.
Status writeAll(int fd, const Bytes& data, const std::string& path) {
    size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return pathError("write", path, errno);
        }
        off += static_cast<size_t>(n);
    }
    return ok();
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and "a" gives ".".
std::string dirOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

Result<Bytes> readFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return pathError("open", path, errno);
    Bytes out;
    uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            return pathError("read", path, err);
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
}

Status writeFile(const std::string& path, const Bytes& data, int mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return pathError("open", path, errno);
    Status st = writeAll(fd, data, path);
    // close runs in any case, but its error counts only when the writing went well.
    if (::close(fd) != 0 && st) return pathError("close", path, errno);
    return st;
}

Result<Bytes> readSecretFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return pathError("open", path, errno);
    struct stat st {};
    // Stays empty while the checks pass; an empty message below means that none of them refused
    // the file.
    Error refused;
    if (::fstat(fd, &st) != 0) {
        refused = pathError("stat", path, errno);
    } else if (!S_ISREG(st.st_mode)) {
        refused = errorf("{}: not a regular file", path);
    } else if (st.st_uid != ::geteuid()) {
        refused = errorf("{}: owned by another user (uid {})", path, st.st_uid);
    } else if ((st.st_mode & 077) != 0) {
        refused = errorf(
            "{}: permissions {:04o} are too open: others must not read or change it "
            "(chmod 600 {})",
            path, st.st_mode & 07777, path);
    }
    ::close(fd);
    if (!refused.msg.empty()) return refused;
    return readFile(path);
}

Status createSecretFile(const std::string& path, const Bytes& data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return pathError("create", path, errno);
    // Exactly 0600, whatever the umask.
    Status st = ::fchmod(fd, 0600) == 0 ? ok() : Status(pathError("chmod", path, errno));
    if (st) st = writeAll(fd, data, path);
    if (::close(fd) != 0 && st) st = pathError("close", path, errno);
    // Reached only once O_EXCL has made the file here, so a name that was already taken is never
    // removed.
    if (!st) ::unlink(path.c_str());
    return st;
}

Status writeFileAtomic(const std::string& path, const Bytes& data, int mode) {
    std::random_device rd;
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 10 && fd < 0; attempt++) {
        tmp = path + ".tmp" + std::to_string(rd() % 1000000000u);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        // Only a taken name is worth another try with a new number; any other error ends the save.
        if (fd < 0 && errno != EEXIST) return pathError("open", tmp, errno);
    }
    if (fd < 0) return pathError("open", tmp, EEXIST);
    Status st = writeAll(fd, data, tmp);
    // open applied the umask, turning 0666 into 0644 under 022; this sets the mode as asked.
    if (st && ::fchmod(fd, mode) != 0) st = pathError("chmod", tmp, errno);
    // The data goes to disk before the rename, or a crash could leave path naming a file without
    // its contents.
    if (st && ::fsync(fd) != 0) st = pathError("sync", tmp, errno);
    if (::close(fd) != 0 && st) st = pathError("close", tmp, errno);
    if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = pathError("rename", path, errno);
    // After any failed step path still has its old contents, and only the temporary needs
    // removing.
    if (!st) ::unlink(tmp.c_str());
    return st;
}

// Makes the parents first by calling itself: for "/a/b/c" it makes "/a", then "/a/b", then the
// folder. It stops at the first one that exists; one that is no folder is an error.
Status mkdirAll(const std::string& path, int mode) {
    struct stat sb {};
    if (::stat(path.c_str(), &sb) == 0) {
        if (S_ISDIR(sb.st_mode)) return ok();
        return pathError("mkdir", path, ENOTDIR);
    }
    const std::string parent = dirOf(path);
    if (parent != path && parent != "." && parent != "/") {
        if (Status st = mkdirAll(parent, mode); !st) return st;
    }
    // EEXIST is accepted because another process may have made the folder since the stat above.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return pathError("mkdir", path, errno);
    return ok();
}

Result<std::string> userConfigDir() {
    // An empty variable counts as unset and falls through to HOME, but a relative path is an
    // error.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x != '\0') {
        if (x[0] != '/') return errorf("path in $XDG_CONFIG_HOME is relative");
        return std::string(x);
    }
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
        return std::string(h) + "/.config";
    }
    return errorf("neither $XDG_CONFIG_HOME nor $HOME are defined");
}

Result<std::string> userHomeDir() {
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
    return errorf("$HOME is not defined");
}

Result<long> raiseOpenFileLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return errorf("getrlimit: {}", sysErrorText(errno));
    // A process may raise its soft limit up to the hard one without privileges.
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit want = lim;
        want.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &want) != 0) {
            return errorf("setrlimit: {}", sysErrorText(errno));
        }
        lim = want;
    }
    return static_cast<long>(lim.rlim_cur);
}

}  // namespace vq::platform
