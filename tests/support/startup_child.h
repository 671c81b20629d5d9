/*
 * startup_child.h - what the settings, dialog and start-up tests share:
 * running a piece of the program in a forked child (so that it meets
 * fresh process-wide values, as a new process would), keeping the
 * session bus out of reach for a while (a Secret Service that is not
 * there yet), and the rule for tests that need a real service.
 *
 * The child runs the function and ends with _exit and the function's
 * result; what it has to tell beyond that it writes to the pipe it is
 * given.  The parent never waits forever: a child that has not ended
 * after the time allowed is killed by its process id.
 */
#ifndef XMEL_TESTS_STARTUP_CHILD_H
#define XMEL_TESTS_STARTUP_CHILD_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "support/need_service.h"

namespace xmeltest {

inline bool EnvEquals(const char* pszName, const char* pszValue) {
    const char* p = std::getenv(pszName);
    return p != nullptr && std::strcmp(p, pszValue) == 0;
}

/* scripts/with-keyring.sh runs the tests beside a private Secret Service
 * and says so with XMEL_KEYRING=1. */
inline bool KeyringAvailable() { return EnvEquals("XMEL_KEYRING", "1"); }

/* The keyring is shared by every test of a run, and entries of the time
 * before profiles are seen by every profile: tests that use it take turns
 * through a lock in the private runtime folder of scripts/with-keyring.sh
 * (the same lock the keystore tests take).  Held while the object
 * lives. */
class KeyringTurn {
public:
    KeyringTurn();
    ~KeyringTurn();
    bool Held() const { return fd_ >= 0; }
    KeyringTurn(const KeyringTurn&) = delete;
    KeyringTurn& operator=(const KeyringTurn&) = delete;

private:
    int fd_ = -1;
};

/* While it lives, this process finds no session bus: the keystore
 * then answers "cannot be reached" at once, and no test ever touches a
 * keyring it did not start.  Restore() (or the end of the object) brings
 * the bus back.  Only while no other thread of the test runs. */
class SessionBusHidden {
public:
    SessionBusHidden();
    ~SessionBusHidden() { Restore(); }
    void Restore();
    SessionBusHidden(const SessionBusHidden&) = delete;
    SessionBusHidden& operator=(const SessionBusHidden&) = delete;

private:
    bool restored_ = false;
    bool hadAddress_ = false, hadRuntime_ = false;
    std::string address_, runtime_;
};

struct ChildOutcome {
    bool exited = false;   /* ended through exit/_exit */
    int code = -1;         /* its exit code */
    int signal = 0;        /* or the signal that ended it */
    bool timedOut = false; /* killed after the time allowed */
    std::string data;      /* what it wrote to the pipe */
};

/* Fork; in the child run body(fdPipe) and _exit with its result.  The
 * parent reads the pipe to its end and collects the child. */
ChildOutcome RunInChild(const std::function<int(int fdPipe)>& body, int secondsAllowed = 30);

/* Write all of a buffer to a pipe (child side). */
void WriteAll(int fd, const void* pv, size_t cb);

std::string Describe(const ChildOutcome& o);

/* A child that stays while the parent does something beside it: it runs
 * body(fdUp, fdGo) and ends with its result; it tells the parent bytes
 * through fdUp (TellParent) and waits on fdGo (AwaitParent) until the
 * parent lets it go.  A child still there at the end is killed. */
class StayingChild {
public:
    explicit StayingChild(const std::function<int(int fdUp, int fdGo)>& body);
    ~StayingChild();
    StayingChild(const StayingChild&) = delete;
    StayingChild& operator=(const StayingChild&) = delete;
    pid_t pid() const { return pid_; }
    /* The next byte the child told; 0 at the pipe's end or after 20 s. */
    char Heard();
    /* A byte rather than the pipe's end: children forked later hold
     * copies of the parent's end. */
    void LetGo();
    /* Lets it go and collects it: its exit code, -1 when a signal ended it. */
    int Finish();
    void Kill();
    bool Ended();

private:
    pid_t pid_ = -1;
    int up_ = -1, go_ = -1;
    bool ended_ = false;
    bool let_ = false;
    int status_ = 0;
};

/* Whether process `pid` waits for a record lock (fcntl), as
 * /proc/locks shows. */
bool WaitsForARecordLock(pid_t pid);

/* Child side of a StayingChild. */
void TellParent(int fdUp, char c);
/* The next byte from the parent; 0 at the pipe's end or after 20 s. */
char AwaitParent(int fdGo);

}  // namespace xmeltest

/* A forked child of a process that runs threads may start only what a
 * fork leaves whole: ThreadSanitizer ends such a child as soon as it
 * starts a thread, and under the sanitizers' runtimes a child that runs
 * a TLS check beside the parent's server thread was seen to hang.  Tests
 * that fork beside a running server thread skip in the sanitizer builds;
 * the normal build runs them. */
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define SKIP_FORK_BESIDE_THREADS() \
    GTEST_SKIP() << "a forked child beside running threads is not run under the sanitizers"
#else
#define SKIP_FORK_BESIDE_THREADS() (void)0
#endif

#endif
