/*
 * mailcheck.cpp - the mailbox check: StartPoll, the poll task, and the
 * POP3 conversation that turns a mailbox into a count or a status code.
 *
 * A check is one short conversation on a thread of its own: greeting,
 * USER, PASS, STAT, QUIT, then one UM_MAILSTATUS report.  It works from a
 * copy of the four settings fields taken under the settings lock, keeps
 * everything in fixed buffers, and is bounded in time at every wait, so a
 * silent or hostile server costs one thread for at most the check's time
 * limit and never the window.
 *
 * A reply is a line: it is assembled from as many receives as it takes,
 * up to its LF, within 1023 bytes; bytes behind the LF stay for the next
 * reply, as on any byte stream.  On port 995 the same conversation runs
 * inside TLS (sockets.h); there is no plain-text fallback there.
 */
#include "mailcheck/mailcheck.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "common/xmel.h"
#include "platform/doscalls.h"
#include "platform/pmwin.h"
#include "platform/sockets.h"
#include "platform/trace.h"
#include "settings/settings.h"

#define LINE_SIZE 64
#define REPLY_SIZE 1024
#define REPLY_CAP (REPLY_SIZE - 1) /* the longest reply, its line end included */
#define STAT_MIN_BYTES 8

/* The poll task keeps the platform's 32 767-byte task stack.  Measured
 * (tests/test_pop3_stack.cpp: the deepest byte written, thread-local
 * block and thread descriptor included): a plain check about 11.6 KB, a
 * TLS check with chain verification (EC or RSA 2048) about 16.4 KB.  The
 * name lookup does not run on this stack but on its helper thread (about
 * 7.8 KB there).  Sanitizer builds get their larger room from
 * DosEffectiveStackSize. */

static const POLLLIMITS plDefaults = {
    10000, /* msLookup */
    10000, /* msConnect, per address */
    15000, /* msReply */
    5000,  /* msQuit */
    45000, /* msCheck */
};

static std::mutex mtxLimits;
static POLLLIMITS plCurrent = plDefaults;

/* The receive side of one conversation: bytes that have arrived but are
 * not yet part of a reply. */
struct REPLYREADER {
    SOCKSTREAM* pstream;
    CHAR achHeld[REPLY_SIZE];
    ULONG cbHeld;
    BOOL fClosed; /* the server closed the stream in order */
};

void QueryPollLimits(POLLLIMITS* ppl) {
    std::lock_guard<std::mutex> lock(mtxLimits);
    *ppl = plCurrent;
}

void SetPollLimits(const POLLLIMITS* ppl) {
    std::lock_guard<std::mutex> lock(mtxLimits);
    plCurrent = ppl ? *ppl : plDefaults;
}

PCSZ StatusText(ULONG ulCode) {
    switch (ulCode) {
    case ST_OK:
        return "mailbox checked";
    case ST_HOST_NOT_FOUND:
        return "server not found";
    case ST_CONNECT_FAILED:
        return "connection failed";
    case ST_GREETING_REJECTED:
        return "greeting rejected";
    case ST_USER_REJECTED:
        return "user name rejected";
    case ST_PASS_REJECTED:
        return "password rejected";
    case ST_STAT_REJECTED:
        return "mailbox status rejected";
    case ST_NOT_A_PROGRAM:
        return "mail program is not a program";
    case ST_NO_PROGRAM_PATH:
        return "no mail program path";
    case ST_SETTINGS_INCOMPLETE:
        return "settings incomplete";
    default:
        return "unknown status";
    }
}

LONG DecimalValue(PCSZ psz) {
    ULONG ulValue = 0;
    BOOL fNegative = FALSE;

    while (*psz == ' ' || *psz == '\t' || *psz == '\n' || *psz == '\v' || *psz == '\f' || *psz == '\r') psz++;
    if (*psz == '+' || *psz == '-') {
        fNegative = (*psz == '-');
        psz++;
    }
    while (*psz >= '0' && *psz <= '9') {
        ulValue = ulValue * 10u + (ULONG)(*psz - '0');
        psz++;
    }
    if (fNegative) ulValue = 0u - ulValue;
    return (LONG)ulValue;
}

LONG MessageCount(PSZ pszReply) {
    size_t cch = strlen(pszReply);
    ULONG i;
    LONG lCount;

    /* Drop "+OK " (or whatever the first four characters are). */
    if (cch > 4)
        memmove(pszReply, pszReply + 4, cch - 4 + 1);
    else
        pszReply[0] = '\0';

    /* A blank among the first ten characters ends the count. */
    for (i = 0; i < 10 && pszReply[i] != '\0'; i++) {
        if (pszReply[i] == ' ') {
            pszReply[i] = '\0';
            break;
        }
    }

    lCount = DecimalValue(pszReply);
    if (lCount > 99) lCount = 99;
    return lCount;
}

/* Moves the first cbLine held bytes into pchReply as a reply. */
static LONG TakeReply(REPLYREADER* prr, CHAR* pchReply, ULONG cbLine) {
    memcpy(pchReply, prr->achHeld, cbLine);
    pchReply[cbLine] = '\0';
    memmove(prr->achHeld, prr->achHeld + cbLine, prr->cbHeld - cbLine);
    prr->cbHeld -= cbLine;
    return (LONG)cbLine;
}

/* One reply into pchReply (REPLY_SIZE bytes, zero-terminated behind the
 * reply): its length with the line end, or -1 when no reply came (a
 * close with nothing held, a reset, an error, the deadline, or a line
 * longer than REPLY_CAP). */
static LONG ReceiveReply(REPLYREADER* prr, CHAR* pchReply, uint64_t msDeadline) {
    for (;;) {
        const CHAR* pchLf = (const CHAR*)memchr(prr->achHeld, '\n', prr->cbHeld);
        long cbGot;

        if (pchLf) return TakeReply(prr, pchReply, (ULONG)(pchLf - prr->achHeld) + 1);
        if (prr->fClosed) /* the partial line at an orderly close is the reply */
            return prr->cbHeld > 0 ? TakeReply(prr, pchReply, prr->cbHeld) : -1;
        if (prr->cbHeld >= REPLY_CAP) return -1;

        cbGot = sock_recv(prr->pstream, prr->achHeld + prr->cbHeld, REPLY_CAP - prr->cbHeld, msDeadline);
        if (cbGot > 0)
            prr->cbHeld += (ULONG)cbGot;
        else if (cbGot == SOCK_CLOSED)
            prr->fClosed = TRUE;
        else
            return -1;
    }
}

static uint64_t StepDeadline(ULONG msStep, uint64_t msCheckDeadline) {
    uint64_t msDeadline = sock_clock_ms() + msStep;
    return msDeadline < msCheckDeadline ? msDeadline : msCheckDeadline;
}

/* Appends a field of at most cbField bytes and "\r\n" to a line. */
static void AppendField(CHAR* pszLine, const CHAR* pszField, size_t cbField) {
    size_t cchLine = strlen(pszLine);
    size_t cchField = strnlen(pszField, cbField);

    memcpy(pszLine + cchLine, pszField, cchField);
    memcpy(pszLine + cchLine + cchField, "\r\n", 3);
}

static BOOL HoldsLineBreak(const CHAR* pszField, size_t cbField) {
    size_t cch = strnlen(pszField, cbField);
    return memchr(pszField, '\r', cch) != NULL || memchr(pszField, '\n', cch) != NULL;
}

/* The exchange of the check on an open stream, with its lines made. */
static ULONG RunExchange(SOCKSTREAM* pstream, const CHAR* pszUserLine, const CHAR* pszPassLine, const POLLLIMITS* ppl,
                         uint64_t msCheckDeadline, ULONG* pulCount) {
    static const CHAR szStatLine[] = "STAT\r\n";
    static const CHAR szQuitLine[] = "QUIT\r\n";
    static const ULONG aulFailure[4] = {ST_GREETING_REJECTED, ST_USER_REJECTED, ST_PASS_REJECTED, ST_STAT_REJECTED};
    static PCSZ const apszStep[4] = {"greeting", "USER", "PASS", "STAT"};
    const CHAR* apszLine[4] = {NULL, pszUserLine, pszPassLine, szStatLine};
    REPLYREADER rr;
    CHAR achReply[REPLY_SIZE];
    CHAR achQuitReply[REPLY_SIZE];
    LONG cbReply;
    ULONG iStep;
    uint64_t msDeadline;

    rr.pstream = pstream;
    rr.cbHeld = 0;
    rr.fClosed = FALSE;
    *pulCount = 0;

    for (iStep = 0; iStep < 4; iStep++) {
        msDeadline = StepDeadline(ppl->msReply, msCheckDeadline);
        /* A failed send is not noticed by itself: it shows in the reply. */
        if (apszLine[iStep]) sock_send(pstream, apszLine[iStep], strlen(apszLine[iStep]), msDeadline);
        cbReply = ReceiveReply(&rr, achReply, msDeadline);
        TraceLine("%s: %s", apszStep[iStep],
                  cbReply < 1          ? "no reply"
                  : achReply[0] == '+' ? "positive reply"
                                       : "negative reply");
        if (cbReply < 1 || achReply[0] != '+') return aulFailure[iStep];
        if (iStep == 3 && cbReply < STAT_MIN_BYTES) return ST_STAT_REJECTED;
    }

    /* The reply to QUIT is awaited but never examined. */
    msDeadline = StepDeadline(ppl->msQuit, msCheckDeadline);
    sock_send(pstream, szQuitLine, strlen(szQuitLine), msDeadline);
    ReceiveReply(&rr, achQuitReply, msDeadline);
    TraceLine("QUIT sent");

    *pulCount = (ULONG)MessageCount(achReply);
    return ST_OK;
}

/* The user and password lines; FALSE (with one line on standard error)
 * when a field holds a line break, which would smuggle a command of its
 * own onto the server. */
static BOOL MakeLines(const POLLFIELDS* pf, CHAR* pszUserLine, CHAR* pszPassLine) {
    if (HoldsLineBreak(pf->szUser, sizeof pf->szUser)) {
        fputs("xmel: the user name holds a line break, which would inject a POP3 command; not checking\n", stderr);
        return FALSE;
    }
    if (HoldsLineBreak(pf->szPassword, sizeof pf->szPassword)) {
        fputs("xmel: the password holds a line break, which would inject a POP3 command; not checking\n", stderr);
        return FALSE;
    }
    AppendField(pszUserLine, pf->szUser, sizeof pf->szUser);
    AppendField(pszPassLine, pf->szPassword, sizeof pf->szPassword);
    return TRUE;
}

ULONG Pop3Exchange(SOCKSTREAM* pstream, const POLLFIELDS* pf, ULONG* pulCount) {
    CHAR achUserLine[LINE_SIZE] = "USER ";
    CHAR achPassLine[LINE_SIZE] = "PASS ";
    POLLLIMITS pl;
    ULONG ulCode;

    *pulCount = 0;
    QueryPollLimits(&pl);
    if (!MakeLines(pf, achUserLine, achPassLine)) return ST_SETTINGS_INCOMPLETE;
    ulCode = RunExchange(pstream, achUserLine, achPassLine, &pl, sock_clock_ms() + pl.msCheck, pulCount);
    explicit_bzero(achPassLine, sizeof achPassLine);
    return ulCode;
}

/* Only digits and dots: the text is an address, converted without a
 * lookup (the all-ones error value of a malformed one is used as it is). */
static BOOL IsDottedText(PCSZ pszServer) {
    for (; *pszServer; pszServer++) {
        if (*pszServer != '.' && (*pszServer < '0' || *pszServer > '9')) return FALSE;
    }
    return TRUE;
}

ULONG CheckMailbox(const POLLFIELDS* pf, ULONG* pulCount) {
    CHAR achUserLine[LINE_SIZE] = "USER ";
    CHAR achPassLine[LINE_SIZE] = "PASS ";
    CHAR szServer[sizeof pf->szServer];
    POLLLIMITS pl;
    SOCKADDRLIST al;
    SOCKSTREAM stream;
    USHORT usPort;
    ULONG iAddr;
    ULONG ulCode;
    BOOL fAddressText;
    int s = -1;
    uint64_t msCheckDeadline;

    *pulCount = 0;
    QueryPollLimits(&pl);
    msCheckDeadline = sock_clock_ms() + pl.msCheck;

    /* Completeness. */
    if (pf->szServer[0] == '\0' || pf->szPort[0] == '\0' || pf->szUser[0] == '\0' || pf->szPassword[0] == '\0') {
        TraceLine("settings incomplete:%s%s%s%s", pf->szServer[0] ? "" : " no server", pf->szPort[0] ? "" : " no port",
                  pf->szUser[0] ? "" : " no user name", pf->szPassword[0] ? "" : " no password");
        return ST_SETTINGS_INCOMPLETE;
    }

    /* Port and lines. */
    {
        CHAR szPort[sizeof pf->szPort];
        memcpy(szPort, pf->szPort, sizeof szPort);
        szPort[sizeof szPort - 1] = '\0';
        usPort = (USHORT)((ULONG)DecimalValue(szPort) & 0xFFFFu);
    }
    if (!MakeLines(pf, achUserLine, achPassLine)) return ST_SETTINGS_INCOMPLETE;

    /* Server address. */
    memcpy(szServer, pf->szServer, sizeof szServer);
    szServer[sizeof szServer - 1] = '\0';
    memset(&al, 0, sizeof al);
    fAddressText = IsDottedText(szServer);
    if (fAddressText) {
        sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_port = bswap(usPort);
        sin.sin_addr.s_addr = inet_addr(szServer);
        memcpy(&al.aAddr[0], &sin, sizeof sin);
        al.acbAddr[0] = sizeof sin;
        al.cAddr = 1;
    } else {
        in6_addr a6;
        uint64_t msLookup = StepDeadline(pl.msLookup, msCheckDeadline);
        TraceLine("looking up %s", szServer);
        if (sock_lookup(szServer, bswap(usPort), &al, msLookup) != SOCK_FOUND) {
            TraceLine("host not found");
            explicit_bzero(achPassLine, sizeof achPassLine);
            return ST_HOST_NOT_FOUND;
        }
        fAddressText = inet_pton(AF_INET6, szServer, &a6) == 1;
    }

    /* Connect: each address in turn. */
    for (iAddr = 0; iAddr < al.cAddr; iAddr++) {
        uint64_t msConnect = StepDeadline(pl.msConnect, msCheckDeadline);
        CHAR szAddr[INET6_ADDRSTRLEN] = "?";
        const sockaddr* psa = (const sockaddr*)&al.aAddr[iAddr];
        if (psa->sa_family == AF_INET)
            inet_ntop(AF_INET, &((const sockaddr_in*)psa)->sin_addr, szAddr, sizeof szAddr);
        else if (psa->sa_family == AF_INET6)
            inet_ntop(AF_INET6, &((const sockaddr_in6*)psa)->sin6_addr, szAddr, sizeof szAddr);
        TraceLine("connecting to %s port %u", szAddr, (unsigned)usPort);
        s = sock_connect(psa, al.acbAddr[iAddr], msConnect);
        if (s >= 0) break;
        TraceLine("connect failed");
    }
    if (s < 0) {
        explicit_bzero(achPassLine, sizeof achPassLine);
        return ST_CONNECT_FAILED;
    }
    sock_stream_open(&stream, s);

    /* POP3 over TLS: an address text is checked against the certificate's
     * addresses, a name against its names (and sent as SNI). */
    if (SockIsTlsPort(usPort)) {
        uint64_t msHandshake = StepDeadline(pl.msReply, msCheckDeadline);
        TraceLine("TLS handshake");
        if (sock_start_tls(&stream, fAddressText ? NULL : szServer, (const sockaddr*)&al.aAddr[iAddr], msHandshake) !=
            0) {
            TraceLine("TLS handshake or certificate check failed");
            sock_stream_close(&stream);
            explicit_bzero(achPassLine, sizeof achPassLine);
            return ST_CONNECT_FAILED;
        }
    }

    ulCode = RunExchange(&stream, achUserLine, achPassLine, &pl, msCheckDeadline, pulCount);
    sock_stream_close(&stream);
    explicit_bzero(achPassLine, sizeof achPassLine);
    return ulCode;
}

void PollTask(void* arg) {
    POLLFIELDS pf;
    HAB habTask;
    HMQ hmqTask;
    ULONG ulCount = 0;
    ULONG ulCode;

    (void)arg;
    habTask = WinInitialize(0);
    hmqTask = WinCreateMsgQueue(habTask, 0);

    LockSettings();
    memcpy(pf.szServer, settings.szServer, sizeof pf.szServer);
    memcpy(pf.szPort, settings.szPort, sizeof pf.szPort);
    memcpy(pf.szUser, settings.szUser, sizeof pf.szUser);
    memcpy(pf.szPassword, settings.szPassword, sizeof pf.szPassword);
    UnlockSettings();
    pf.szServer[sizeof pf.szServer - 1] = '\0';
    pf.szPort[sizeof pf.szPort - 1] = '\0';
    pf.szUser[sizeof pf.szUser - 1] = '\0';
    pf.szPassword[sizeof pf.szPassword - 1] = '\0';

    ulCode = CheckMailbox(&pf, &ulCount);
    explicit_bzero(&pf, sizeof pf);

    WinPostMsg(hwndClient, UM_MAILSTATUS, MPFROMLONG(ulCount), MPFROMLONG(ulCode));
    WinDestroyMsgQueue(hmqTask);
    WinTerminate(habTask);
}

void StartPoll(void) { _beginthread(PollTask, NULL, TASK_STACK_SIZE, NULL); }
