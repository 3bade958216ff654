/*
 * Starts a child with posix_spawn, collects its output through two pipes and reads another
 * process's threads and descriptors from /proc. pump() moves the output into out_ and err_, and
 * endsWithin() calls it between checks for the end, so a child that writes a lot does not block on
 * a full pipe. exited_ is set once the child is reaped and guards against a second wait or kill.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>

#include "platform/process.h"
#include "platform/syserr.h"

extern char** environ;

namespace vq::platform {

Result<std::unique_ptr<Process>> Process::start(const std::vector<std::string>& argv) {
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) return errorf("pipe: {}", sysErrorText(errno));
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]), ::close(outPipe[1]);
        return errorf("pipe: {}", sysErrorText(errno));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The pipe ends carry O_CLOEXEC, but dup2 clears it on the copies, so the child keeps just
    // descriptors 1 and 2 of them.
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    // The parent's copies of the write ends are closed next, on success and failure alike; while
    // one stayed open, pump() would never see the end of the stream.
    posix_spawn_file_actions_destroy(&fa);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (rc != 0) {
        ::close(outPipe[0]), ::close(errPipe[0]);
        return errorf("start {}: {}", argv[0], sysErrorText(rc));
    }
    std::unique_ptr<Process> p(new Process);
    p->pid_ = pid;
    p->outFd_ = outPipe[0];
    p->errFd_ = errPipe[0];
    return p;
}

Process::~Process() {
    if (!exited_) {
        kill();
        // Reaps the child so that no zombie stays, and still reads from the pipes, so they are
        // closed after it.
        wait(std::chrono::seconds(5));
    }
    if (outFd_ >= 0) ::close(static_cast<int>(outFd_));
    if (errFd_ >= 0) ::close(static_cast<int>(errFd_));
}

bool Process::pump(std::chrono::milliseconds timeout) {
    pollfd fds[2];
    int n = 0;
    if (outFd_ >= 0) fds[n++] = {static_cast<int>(outFd_), POLLIN, 0};
    if (errFd_ >= 0) fds[n++] = {static_cast<int>(errFd_), POLLIN, 0};
    if (n == 0) return false;
    if (::poll(fds, n, static_cast<int>(timeout.count())) <= 0) return true;
    for (int i = 0; i < n; i++) {
        if (fds[i].revents == 0) continue;
        char buf[4096];
        const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        // Told by descriptor, not by index: once standard output has ended, standard error sits in
        // slot 0.
        const bool isOut = fds[i].fd == outFd_;
        if (got > 0) {
            (isOut ? out_ : err_).append(buf, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            ::close(fds[i].fd);
            (isOut ? outFd_ : errFd_) = -1;
        }
    }
    return true;
}

bool Process::endsWithin(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!exited_) {
        int st = 0;
        const pid_t r = ::waitpid(static_cast<pid_t>(pid_), &st, WNOHANG);
        if (r == static_cast<pid_t>(pid_)) {
            exited_ = true;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        if (std::chrono::steady_clock::now() >= end) return false;
        // With both streams ended pump() returns false at once, and without the sleep this loop
        // would spin until the child exits.
        if (!pump(std::chrono::milliseconds(20))) ::usleep(20000);
    }
    return true;
}

void Process::reapKilled() {
    int st = 0;
    ::waitpid(static_cast<pid_t>(pid_), &st, 0);
    exited_ = true;
    status_ = 128 + SIGKILL;
}

Result<Holdings> holdingsOf(long pid) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path("/proc") / std::to_string(pid);
    Holdings h;
    std::error_code ec;
    for (fs::directory_iterator it(dir / "task", ec), end; !ec && it != end; it.increment(ec)) {
        h.threads++;
    }
    if (ec) return errorf("threads of process {}: {}", pid, ec.message());
    // Sorts by descriptor number, as the directory comes in no set order. Positions are not
    // numbers: with 0, 1 and 5 open, files[2] is the target of 5.
    std::map<long, std::string> files;
    for (fs::directory_iterator it(dir / "fd", ec), end; !ec && it != end; it.increment(ec)) {
        long fd = 0;
        const std::string name = it->path().filename().string();
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
        std::error_code linkErr;
        const fs::path target = fs::read_symlink(it->path(), linkErr);
        if (linkErr) continue;  // closed while being listed
        files[fd] = target.string();
    }
    if (ec) return errorf("descriptors of process {}: {}", pid, ec.message());
    for (auto& [fd, target] : files) h.files.push_back(std::move(target));
    return h;
}

void Process::kill() {
    // After the child is reaped the system may give its pid to another process, so exited_ must be
    // checked first.
    if (!exited_ && pid_ > 0) ::kill(static_cast<pid_t>(pid_), SIGKILL);
}

}  // namespace vq::platform
