// One instance on Linux: flock on a lock file says who holds it, a Unix
// socket beside it carries a later start's word. Both live in the user's
// runtime folder ($XDG_RUNTIME_DIR, else a folder of the user's own in /tmp).
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/env.h"
#include "platform/instance.h"
#include "platform/syserr.h"
#include "platform/thread.h"

namespace vq::platform {
namespace {

constexpr char request[] = "show\n";
constexpr char reply[] = "ok\n";
// How long the holder gives a later start to say what it wants.
constexpr int requestWaitMs = 2000;

Error sysError(const std::string& what, int err) {
    return errorf("{}: {}", what, sysErrorText(err));
}

// Whether path is a folder of this user's that nobody else may enter.
Status ownFolder(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return sysError("runtime folder " + path, errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
        return errorf("runtime folder {} is not this user's own", path);
    }
    return ok();
}

Result<std::string> runtimeFolder() {
    if (auto xdg = getEnv("XDG_RUNTIME_DIR"); xdg && !xdg->empty() && xdg->front() == '/') {
        if (Status st = ownFolder(*xdg); !st) return st.error();
        return *xdg;
    }
    // No session folder: one of the user's own, made so that nobody else
    // can have made it first.
    const std::string dir = "/tmp/velloquin-" + std::to_string(::getuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return sysError("make " + dir, errno);
    }
    if (Status st = ownFolder(dir); !st) return st.error();
    return dir;
}

Result<sockaddr_un> socketAddr(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) return errorf("socket path {} is too long", path);
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return a;
}

// Waits until fd can be read, for at most ms.
bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

// Tells the holder of the socket of this start: true once it answered.
bool tell(const std::string& path, int waitMs) {
    auto addr = socketAddr(path);
    if (!addr) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool told = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0 &&
        ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) ==
            static_cast<ssize_t>(sizeof request - 1) &&
        readable(fd, waitMs)) {
        char buf[8];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        told = n == static_cast<ssize_t>(sizeof reply - 1) && std::memcmp(buf, reply, n) == 0;
    }
    ::close(fd);
    return told;
}

class posixLock final : public InstanceLock {
public:
    posixLock(int lockFd, int listenFd, std::string sockPath, std::function<void()> otherStart)
        : lockFd_(lockFd), listenFd_(listenFd), sockPath_(std::move(sockPath)) {
        auto t = Thread::start([this, otherStart = std::move(otherStart)] { serve(otherStart); });
        if (t) thread_ = std::move(*t);
    }
    bool serving() const { return thread_.joinable(); }
    ~posixLock() override {
        stop_ = true;
        ::shutdown(listenFd_, SHUT_RDWR);  // wakes accept
        if (thread_.joinable()) thread_.join();
        ::close(listenFd_);
        ::unlink(sockPath_.c_str());
        ::close(lockFd_);  // lets go of the lock
    }

private:
    void serve(const std::function<void()>& otherStart) {
        // This thread may be older than the one that takes the requests to
        // end the process (signals.h): it takes none.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        while (!stop_) {
            const int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (stop_) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));  // out of descriptors
                continue;
            }
            // The folder keeps others out; the peer's user is checked all the same.
            ucred cred{};
            socklen_t len = sizeof cred;
            char buf[sizeof request];
            if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
                cred.uid == ::getuid() && readable(c, requestWaitMs) &&
                ::recv(c, buf, sizeof buf, 0) == static_cast<ssize_t>(sizeof request - 1) &&
                std::memcmp(buf, request, sizeof request - 1) == 0) {
                otherStart();
                (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
            }
            ::close(c);
        }
    }

    const int lockFd_;
    const int listenFd_;
    const std::string sockPath_;
    std::atomic<bool> stop_{false};
    Thread thread_;
};

// Serves the socket as the holder of the lock.
Result<std::unique_ptr<InstanceLock>> hold(int lockFd, const std::string& sockPath,
                                           std::function<void()> otherStart) {
    auto addr = socketAddr(sockPath);
    if (!addr) return addr.error();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return sysError("socket", errno);
    // A socket left by a holder that crashed: the lock is ours, so nobody
    // serves it.
    ::unlink(sockPath.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
        ::chmod(sockPath.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
        const int err = errno;
        ::close(fd);
        return sysError("listen on " + sockPath, err);
    }
    auto lock = std::make_unique<posixLock>(lockFd, fd, sockPath, std::move(otherStart));
    if (!lock->serving()) return errorf("no thread to serve {}", sockPath);
    return std::unique_ptr<InstanceLock>(std::move(lock));
}

}  // namespace

Result<instanceClaim> claimInstance(const std::string& name, std::function<void()> otherStart,
                                    std::chrono::milliseconds wait) {
    auto dir = runtimeFolder();
    if (!dir) return dir.error();
    const std::string lockPath = *dir + "/" + name + ".lock";
    const std::string sockPath = *dir + "/" + name + ".sock";
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return sysError("open " + lockPath, errno);
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            auto lock = hold(fd, sockPath, otherStart);
            if (!lock) {
                ::close(fd);
                return lock.error();
            }
            return instanceClaim{std::move(*lock)};
        }
        const int err = errno;
        ::close(fd);
        if (err != EWOULDBLOCK && err != EINTR) return sysError("lock " + lockPath, err);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (tell(sockPath, static_cast<int>(std::max<int64_t>(left.count(), 1)))) {
            return instanceClaim{};
        }
        // The holder is still starting (or just ended): look again.
        if (left.count() <= 0)
            return errorf("the running instance does not answer at {}", sockPath);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace vq::platform
