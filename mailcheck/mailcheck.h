/*
 * mailcheck.h - the mailbox check: the report message's status codes,
 * StartPoll and the poll task, and the check itself as a function that
 * tests call directly.
 *
 * StartPoll runs on the main thread and returns at once; the check runs
 * on its own thread and reports only by posting UM_MAILSTATUS (mp1 the
 * count, mp2 the code) to hwndClient.
 */
#ifndef XMEL_MAILCHECK_H
#define XMEL_MAILCHECK_H

#include "platform/os2def.h"

#define ST_OK 0
#define ST_HOST_NOT_FOUND 1
#define ST_CONNECT_FAILED 2
#define ST_GREETING_REJECTED 3
#define ST_USER_REJECTED 4
#define ST_PASS_REJECTED 5
#define ST_STAT_REJECTED 6
#define ST_NOT_A_PROGRAM 7
#define ST_NO_PROGRAM_PATH 8
#define ST_SETTINGS_INCOMPLETE 9

/* The four fields one check works from, copied together. */
struct POLLFIELDS {
    CHAR szServer[128];
    CHAR szPort[33];
    CHAR szUser[33];
    CHAR szPassword[33];
};

void StartPoll(void);
void PollTask(void* arg);

/* One whole check with these fields; returns the status code and sets
 * *pulCount (0 unless ST_OK). */
ULONG CheckMailbox(const POLLFIELDS* pf, ULONG* pulCount);

/* Short text for a status code, e.g. "password rejected". */
PCSZ StatusText(ULONG ulCode);

/* The time limits of one check, in milliseconds: the name lookup, the
 * connect to each address, each reply (the TLS handshake included), the
 * reply to QUIT, and the whole check.  A check reads them once, when it
 * starts. */
struct POLLLIMITS {
    ULONG msLookup;
    ULONG msConnect;
    ULONG msReply;
    ULONG msQuit;
    ULONG msCheck;
};
void QueryPollLimits(POLLLIMITS* ppl);
/* For tests, which shrink the limits so that a silent server costs them
 * milliseconds; NULL restores the defaults. */
void SetPollLimits(const POLLLIMITS* ppl);

/* The decimal conversion of the check (leading white space, one sign,
 * digits modulo 2^32, read as signed). */
LONG DecimalValue(PCSZ psz);
/* The message count from a STAT reply that is a zero-terminated text;
 * works in place on the buffer. */
LONG MessageCount(PSZ pszReply);

/* The conversation (greeting, USER, PASS, STAT, QUIT) on a stream that is
 * already connected, with the lines made from pf's user name and
 * password; returns the status code and sets *pulCount as CheckMailbox
 * does.  The stream stays open. */
struct SOCKSTREAM;
ULONG Pop3Exchange(SOCKSTREAM* pstream, const POLLFIELDS* pf, ULONG* pulCount);

#endif
