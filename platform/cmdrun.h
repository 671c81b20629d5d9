/*
 * cmdrun.h - runs a short command and takes what it prints: a password
 * or an access token from a password store or a sign-in helper.
 *
 * No shell: the words are the argument vector, the first looked up in
 * PATH.  The command gets standard input on /dev/null, xMEL's environment
 * and working folder, an empty signal mask with every signal at its
 * default, and none of xMEL's other file descriptors; it runs in a process
 * group of its own, which is killed as a whole when the time is up or it
 * prints too much.  Its standard output goes into the caller's buffer and
 * nowhere else; its standard error is kept (the first 4 KiB) for the
 * user to read.  The run ends when the command has ended, not when the
 * last of its own children lets go of the pipes (an agent it starts may
 * keep them open).
 *
 * Any thread; nothing here writes to standard error.
 */
#ifndef XMEL_CMDRUN_H
#define XMEL_CMDRUN_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

enum class CommandEnd {
    Ended,      /* it ended by itself; exitStatus says how */
    NotStarted, /* the program could not be started (error: errno) */
    Signalled,  /* a signal ended it (exitStatus: the signal) */
    TimedOut,   /* not ended by the deadline: killed */
    TooMuch,    /* printed more than the buffer holds: killed */
};

struct CommandRun {
    CommandEnd end = CommandEnd::NotStarted;
    int exitStatus = 0;
    int error = 0;
    size_t cbOut = 0;    /* bytes of standard output in the buffer */
    std::string errText; /* the start of its standard error */
};

/* Runs words[0] with the words as its arguments until it ends or the
 * monotonic deadline (sock_clock_ms's clock, milliseconds) passes; its
 * standard output goes into pchOut (at most cbOut bytes). */
CommandRun RunForOutput(const std::vector<std::string>& words, uint64_t msDeadline, char* pchOut, size_t cbOut);

}  // namespace platform

#endif
