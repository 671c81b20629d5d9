/*
 * startup_child.cpp - the forked child runner and the hidden session bus
 * of startup_child.h.
 */
#include "support/startup_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace xmeltest {

KeyringTurn::KeyringTurn() {
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    std::string lock = std::string(run != nullptr ? run : "/tmp") + "/xmel-keyring.lock";
    fd_ = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

KeyringTurn::~KeyringTurn() {
    if (fd_ >= 0) close(fd_);
}

SessionBusHidden::SessionBusHidden() {
    if (const char* p = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        hadAddress_ = true;
        address_ = p;
    }
    if (const char* p = std::getenv("XDG_RUNTIME_DIR")) {
        hadRuntime_ = true;
        runtime_ = p;
    }
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("XDG_RUNTIME_DIR");
}

void SessionBusHidden::Restore() {
    if (restored_) return;
    restored_ = true;
    if (hadAddress_) setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    if (hadRuntime_) setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
}

void WriteAll(int fd, const void* pv, size_t cb) {
    const char* p = static_cast<const char*>(pv);
    while (cb > 0) {
        ssize_t n = write(fd, p, cb);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        cb -= static_cast<size_t>(n);
    }
}

ChildOutcome RunInChild(const std::function<int(int fdPipe)>& body, int secondsAllowed) {
    ChildOutcome out;
    int fds[2];
    if (pipe(fds) != 0) return out;
    fflush(nullptr); /* nothing buffered is written twice */
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return out;
    }
    if (pid == 0) {
        close(fds[0]);
        int rc = body(fds[1]);
        close(fds[1]);
        fflush(nullptr);
        _exit(rc);
    }
    close(fds[1]);

    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secondsAllowed);
    auto left = [&] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        return ms.count() > 0 ? static_cast<int>(ms.count()) : 0;
    };
    bool open = true;
    while (open) {
        int ms = left();
        if (ms == 0) break;
        pollfd pfd{fds[0], POLLIN, 0};
        int r = poll(&pfd, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buf[4096];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            open = false;
        } else {
            out.data.append(buf, static_cast<size_t>(n));
        }
    }
    close(fds[0]);

    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return out;
        if (left() == 0) {
            out.timedOut = true;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status)) {
        out.exited = !out.timedOut;
        out.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        out.signal = WTERMSIG(status);
    }
    return out;
}

std::string Describe(const ChildOutcome& o) {
    if (o.timedOut) return "the child did not end in time and was killed";
    if (o.exited) return "the child exited with " + std::to_string(o.code);
    if (o.signal) return "the child was ended by signal " + std::to_string(o.signal);
    return "the child could not be run";
}

bool WaitsForARecordLock(pid_t pid) {
    /* A waiting request is a line "N: -> POSIX  ADVISORY  WRITE PID ...". */
    std::ifstream in("/proc/locks");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string n, arrow, kind, mode, type, holder;
        if (words >> n >> arrow >> kind >> mode >> type >> holder && arrow == "->" && holder == std::to_string(pid))
            return true;
    }
    return false;
}

void TellParent(int fdUp, char c) {
    if (write(fdUp, &c, 1) != 1) _exit(97);
}

char AwaitParent(int fdGo) {
    pollfd pfd{fdGo, POLLIN, 0};
    char c = 0;
    if (poll(&pfd, 1, 20000) != 1 || read(fdGo, &c, 1) != 1) return 0;
    return c;
}

StayingChild::StayingChild(const std::function<int(int fdUp, int fdGo)>& body) {
    int up[2], go[2];
    if (pipe(up) != 0) return;
    if (pipe(go) != 0) {
        close(up[0]);
        close(up[1]);
        return;
    }
    fflush(nullptr); /* nothing buffered is written twice */
    pid_ = fork();
    if (pid_ == 0) {
        close(up[0]);
        close(go[1]);
        alarm(30); /* never outlives a broken test */
        int rc = body(up[1], go[0]);
        fflush(nullptr);
        _exit(rc);
    }
    close(up[1]);
    close(go[0]);
    up_ = up[0];
    go_ = go[1];
}

StayingChild::~StayingChild() {
    if (pid_ > 0 && !ended_) Kill();
    if (up_ >= 0) close(up_);
    if (go_ >= 0) close(go_);
}

char StayingChild::Heard() { return AwaitParent(up_); }

void StayingChild::LetGo() {
    if (go_ >= 0 && !let_) let_ = write(go_, "g", 1) == 1;
}

int StayingChild::Finish() {
    LetGo();
    if (pid_ > 0 && !ended_ && waitpid(pid_, &status_, 0) == pid_) ended_ = true;
    return ended_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

void StayingChild::Kill() {
    /* No LetGo: a write to the pipe of a child already killed would end
     * the test with SIGPIPE. */
    let_ = true;
    if (pid_ > 0 && !ended_) kill(pid_, SIGKILL);
    Finish();
}

bool StayingChild::Ended() {
    if (pid_ > 0 && !ended_ && waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
    return ended_;
}

}  // namespace xmeltest
