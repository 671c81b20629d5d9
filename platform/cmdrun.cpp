/*
 * cmdrun.cpp - the short command of cmdrun.h: posix_spawnp with two
 * pipes, and one poll() loop over the pipes and the child's pidfd.
 */
#include "platform/cmdrun.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/sockets.h"

// Runs one child process to its end and collects its two output streams within a deadline.
// RunForOutput makes the pipes, has Spawn start the child on their write ends, then polls the read
// ends and a pidfd, with Drain emptying whichever is ready. The parent must drop its write ends
// after the spawn and make the read ends non-blocking before the first Drain. The child is reaped
// last, so its pid stays valid for the group kill.
extern char** environ;

namespace platform {
namespace {

constexpr size_t kErrKept = 4096;

int RemainingMs(uint64_t msDeadline) {
    uint64_t now = sock_clock_ms();
    // The cap keeps a far deadline within int for poll(); the caller's loop simply asks again.
    // With now 900 and a deadline of 1000 it gives 100, and at 1000 or later 0.
    return now >= msDeadline ? 0 : static_cast<int>(std::min<uint64_t>(msDeadline - now, 1u << 30));
}

struct Pipes {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    ~Pipes() {
        for (int fd : {out[0], out[1], err[0], err[1]})
            if (fd >= 0) close(fd);
    }
    // While the parent holds a write end, read() never reports end of file. The -1 keeps the
    // destructor from closing the same numbers twice.
    void CloseWriteEnds() {
        close(out[1]), close(err[1]);
        out[1] = err[1] = -1;
    }
};

/* The spawn: /dev/null in, the pipes out, a group of its own, no mask. */
int Spawn(const std::vector<std::string>& words, Pipes* pp, pid_t* ppid) {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    sigset_t none, all;
    std::vector<char*> argv;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);

    sigemptyset(&none);
    sigfillset(&all);
    if (posix_spawnattr_init(&attr) != 0) return ENOMEM;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        posix_spawnattr_destroy(&attr);
        return ENOMEM;
    }
    int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 means a new group whose id is the child's pid, which is what lets kill(-pid) reach
    // its descendants.
    rc |= posix_spawnattr_setpgroup(&attr, 0);
    rc |= posix_spawnattr_setsigmask(&attr, &none);
    rc |= posix_spawnattr_setsigdefault(&attr, &all);
    rc |= posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    rc |= posix_spawn_file_actions_adddup2(&actions, pp->out[1], 1);
    rc |= posix_spawn_file_actions_adddup2(&actions, pp->err[1], 2);
    // Must follow the two dup2 actions, since the pipe ends they copy from are normally numbered 3
    // or higher.
    rc |= posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (rc == 0) rc = posix_spawnp(ppid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc;
}

/* Reads what the pipe holds now; false at its end (or an error). */
bool Drain(int fd, char* pch, size_t cbRoom, size_t* pcbGot, bool* pfOver) {
    char achSpill[512];
    for (;;) {
        // Once the room is used up, reading goes on into the spill buffer, so output that fits
        // exactly is told from too much: with room for 8, 8 bytes and then end of file leave
        // *pfOver alone, a ninth byte sets it.
        char* pDest = cbRoom > *pcbGot ? pch + *pcbGot : achSpill;
        size_t cbAsk = cbRoom > *pcbGot ? cbRoom - *pcbGot : sizeof achSpill;
        ssize_t got = read(fd, pDest, cbAsk);
        if (got > 0) {
            if (pDest == achSpill) {
                *pfOver = true;
                explicit_bzero(achSpill, sizeof achSpill);
            } else {
                *pcbGot += static_cast<size_t>(got);
            }
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // An empty pipe that is still open gives EAGAIN and returns true; this relies on
        // O_NONBLOCK, without which read() would block past the deadline.
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

}  // namespace

CommandRun RunForOutput(const std::vector<std::string>& words, uint64_t msDeadline, char* pchOut, size_t cbOut) {
    CommandRun run;
    Pipes pipes;
    pid_t pid = -1;
    char achErr[kErrKept];
    size_t cbErr = 0;

    if (words.empty()) {
        run.error = ENOENT;
        return run;
    }
    if (pipe2(pipes.out, O_CLOEXEC) != 0 || pipe2(pipes.err, O_CLOEXEC) != 0) {
        run.error = errno;
        return run;
    }
    run.error = Spawn(words, &pipes, &pid);
    if (run.error != 0) return run;
    pipes.CloseWriteEnds();
    fcntl(pipes.out[0], F_SETFL, O_NONBLOCK);
    fcntl(pipes.err[0], F_SETFL, O_NONBLOCK);
    // If this fails, pidfd is -1, an entry poll() ignores.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));

    bool outOpen = true, errOpen = true, exited = false, over = false, errOver = false;
    while (!exited && (outOpen || errOpen || pidfd >= 0) && !over) {
        pollfd afd[3] = {
            {outOpen ? pipes.out[0] : -1, POLLIN, 0}, {errOpen ? pipes.err[0] : -1, POLLIN, 0}, {pidfd, POLLIN, 0}};
        int ms = RemainingMs(msDeadline);
        if (ms == 0) break;
        int n = poll(afd, 3, ms);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (afd[0].revents) outOpen = Drain(pipes.out[0], pchOut, cbOut, &run.cbOut, &over);
        // Excess error text only sets errOver, which does not stop the loop; the child can keep
        // writing without blocking on a full pipe.
        if (afd[1].revents) errOpen = Drain(pipes.err[0], achErr, sizeof achErr, &cbErr, &errOver);
        if (afd[2].revents) exited = true;
        /* Without a pidfd the end of both pipes stands for the end. */
        if (pidfd < 0 && !outOpen && !errOpen) exited = true;
    }
    if (exited) {
        /* What it wrote before it ended is in the pipes by now. */
        if (outOpen) Drain(pipes.out[0], pchOut, cbOut, &run.cbOut, &over);
        if (errOpen) Drain(pipes.err[0], achErr, sizeof achErr, &cbErr, &errOver);
    }
    int status = 0;
    // Sent before waitpid(), while the unreaped child still reserves its pid.
    if (!exited || over) kill(-pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (pidfd >= 0) close(pidfd);
    run.errText.assign(achErr, cbErr);
    explicit_bzero(achErr, sizeof achErr);
    // Tested first, because the last drain can find too much output even after a normal exit.
    if (over) {
        run.end = CommandEnd::TooMuch;
    } else if (!exited) {
        run.end = CommandEnd::TimedOut;
    } else if (WIFSIGNALED(status)) {
        run.end = CommandEnd::Signalled;
        run.exitStatus = WTERMSIG(status);
    } else {
        run.end = CommandEnd::Ended;
        run.exitStatus = WEXITSTATUS(status);
    }
    return run;
}

}  // namespace platform
