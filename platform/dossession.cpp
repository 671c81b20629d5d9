/*
 * dossession.cpp - the program type query and the session start.
 *
 * The system has one kind of program file, so the type query only says
 * whether a file is one: a regular file that the user may execute and
 * that begins as an ELF image or a "#!" script does.
 *
 * A session is a process of its own: posix_spawn, no shell, in a new
 * session (setsid) so that it keeps running when xMEL or xMEL's terminal
 * goes, with standard input, output and error on /dev/null, an empty
 * signal mask, every signal at its default action, and none of xMEL's
 * file descriptors.  The argument text is split with shell quoting rules
 * (argsplit.h); argv[0] is the program path.
 *
 * Nobody waits for a session, but the process is still xMEL's child, and
 * an unreaped child would stay a zombie for as long as xMEL runs.  Each
 * start therefore leaves a small detached reaper thread that waits for
 * that one process id and ends with it.  A double fork would avoid the
 * thread, but posix_spawn cannot start an intermediate child without
 * executing a program, and fork() in a threaded process is not safe.
 */
#include "platform/doscalls.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/argsplit.h"

extern char** environ;

namespace {

/* What a reaper needs: it only waits, far below any stack limit. */
constexpr unsigned kReaperStack = 16384;

APIRET FromErrno(int err) {
    switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ETXTBSY:
        return ERROR_ACCESS_DENIED;
    case ENOEXEC:
        return ERROR_INVALID_EXE_SIGNATURE;
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

void ReapChild(void* arg) {
    pid_t pid = static_cast<pid_t>(reinterpret_cast<intptr_t>(arg));
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

/* The session's environment: a block of "NAME=value" texts, each ending
 * in a zero byte, the block ending in an empty text. */
std::vector<char*> EnvironmentFromBlock(char* block) {
    std::vector<char*> env;
    for (char* p = block; *p; p += std::strlen(p) + 1) env.push_back(p);
    env.push_back(nullptr);
    return env;
}

class SpawnSetup {
public:
    SpawnSetup() {
        ok_ = posix_spawnattr_init(&attr_) == 0;
        if (!ok_) return;
        ok_ = posix_spawn_file_actions_init(&actions_) == 0;
        if (!ok_) {
            posix_spawnattr_destroy(&attr_);
            return;
        }
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        int rc = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        rc |= posix_spawnattr_setsigmask(&attr_, &none);
        rc |= posix_spawnattr_setsigdefault(&attr_, &all);
        rc |= posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
        rc |= posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
        rc |= posix_spawn_file_actions_adddup2(&actions_, 1, 2);
        /* Whatever xMEL holds open (its X connection, sockets of running
         * checks, the profile) is none of the mail program's business. */
        rc |= posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
        ok_ = rc == 0;
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    bool ok() const { return ok_; }
    const posix_spawnattr_t* attr() const { return &attr_; }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }

private:
    bool ok_ = false;
    posix_spawnattr_t attr_;
    posix_spawn_file_actions_t actions_;
};

}  // namespace

APIRET DosQueryAppType(PCSZ pszName, PULONG pFlags) {
    if (pFlags) *pFlags = 0;
    if (!pszName || !*pszName) return ERROR_FILE_NOT_FOUND;

    struct stat st;
    if (stat(pszName, &st) != 0) return FromErrno(errno);
    if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
    if (access(pszName, X_OK) != 0) return ERROR_ACCESS_DENIED;

    /* O_NONBLOCK: should the name have turned into a FIFO since the stat,
     * the open must not hang the task. */
    int fd = open(pszName, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return FromErrno(errno);
    unsigned char magic[4] = {0, 0, 0, 0};
    ssize_t got = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        do {
            got = read(fd, magic, sizeof magic);
        } while (got < 0 && errno == EINTR);
    }
    close(fd);
    if (got < 0) return ERROR_ACCESS_DENIED;

    if (got == 4 && std::memcmp(magic,
                                "\x7f"
                                "ELF",
                                4) == 0)
        return NO_ERROR;
    if (got >= 2 && magic[0] == '#' && magic[1] == '!') return NO_ERROR;
    return ERROR_INVALID_EXE_SIGNATURE;
}

APIRET DosStartSession(PSTARTDATA psd, PULONG pidSession, PULONG ppid) {
    if (pidSession) *pidSession = 0;
    if (ppid) *ppid = 0;
    /* The record must reach at least to the session type. */
    if (!psd || psd->Length < 32 || !psd->PgmName || !*psd->PgmName) return ERROR_INVALID_PARAMETER;

    /* Related, FgBg, TraceOpt, PgmTitle and InheritOpt have nothing to
     * choose here: every session is independent, the window manager puts
     * a new window in front, and the environment and working directory
     * are xMEL's either way.  A termination queue is not offered. */
    std::vector<std::string> words = platform::SplitArguments(psd->PgmInputs ? psd->PgmInputs : "");
    std::vector<char*> argv;
    argv.reserve(words.size() + 2);
    argv.push_back(psd->PgmName);
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    std::vector<char*> envBlock;
    char** envp = environ;
    if (psd->Environment) {
        envBlock = EnvironmentFromBlock(static_cast<char*>(psd->Environment));
        envp = envBlock.data();
    }

    SpawnSetup setup;
    if (!setup.ok()) return ERROR_INVALID_PARAMETER;

    pid_t pid = -1;
    int rc = posix_spawn(&pid, psd->PgmName, setup.actions(), setup.attr(), argv.data(), envp);
    if (rc != 0) return FromErrno(rc);

    /* Should no reaper start, the child stays a zombie until xMEL ends;
     * the program itself runs all the same. */
    _beginthread(ReapChild, nullptr, kReaperStack, reinterpret_cast<void*>(static_cast<intptr_t>(pid)));

    /* The new session's id is the id of its first process. */
    if (pidSession) *pidSession = static_cast<ULONG>(pid);
    if (ppid) *ppid = static_cast<ULONG>(pid);
    return NO_ERROR;
}
