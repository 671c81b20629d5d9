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

}  // namespace xmeltest

#endif
