/*
 * mailcheck.cpp - the mailbox check: StartPoll, the poll task, and the
 * POP3 conversation that turns a mailbox into a count or a status code.
 *
 * A check is one short conversation on a thread of its own: connect,
 * then the exchange (greeting; on a plain port CAPA, and STLS when the
 * server offers it; USER, PASS, STAT, QUIT), then one report.  It works from a
 * copy of the four settings fields taken under the settings lock, keeps
 * everything in fixed buffers, and is bounded in time at every wait, so a
 * silent or hostile server costs one thread for at most the check's time
 * limit and never the window.
 *
 * A reply is a line: it is assembled from as many receives as it takes,
 * up to its LF, within 1023 bytes; bytes behind the LF stay for the next
 * reply, as on any byte stream.  On port 995 the same conversation runs
 * inside TLS from the first byte (sockets.h).  On every other port TLS
 * starts after STLS when the server lists it; once it was offered,
 * nothing goes out in plain text any more, and a server that offered it
 * before and does not now gets no password (tlsguard.h).
 */
#include "mailcheck/mailcheck.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <new>

#include "common/xmel.h"
#include "mailcheck/tlsguard.h"
#include "platform/doscalls.h"
#include "platform/pmwin.h"
#include "platform/sockets.h"
#include "platform/trace.h"
#include "settings/settings.h"

#define LINE_SIZE 64
#define REPLY_SIZE 1024
#define REPLY_CAP (REPLY_SIZE - 1) /* the longest reply, its line end included */
#define STAT_MIN_BYTES 8
#define WORDS_CHARS 80
#define CAPA_MAX_LINES 100 /* more is a list that never ends */

/* The poll task keeps the platform's 32 767-byte task stack.  Measured
 * (tests/test_pop3_stack.cpp: the deepest byte written, thread-local
 * block and thread descriptor included): a plain check about 13 KB, a TLS
 * check with chain verification (EC or RSA 2048), on port 995 or after
 * STLS, about 16 KB, IMAP over TLS about 18 KB.  The name lookup does not
 * run on this stack but on its helper thread (about 7.8 KB there).
 * Sanitizer builds get their larger room from
 * DosEffectiveStackSize. */

static const CHECKLIMITS plDefaults = {
    10000, /* msLookup */
    10000, /* msConnect, per address */
    15000, /* msReply */
    5000,  /* msQuit */
    45000, /* msCheck */
};

static std::mutex mtxLimits;
static CHECKLIMITS plCurrent = plDefaults;

/* The receive side of one conversation: bytes that have arrived but are
 * not yet part of a reply. */
struct REPLYREADER {
    SOCKSTREAM* pstream;
    CHAR achHeld[REPLY_SIZE];
    ULONG cbHeld;
    BOOL fClosed; /* the server closed the stream in order */
};

void QueryCheckLimits(CHECKLIMITS* ppl) {
    std::lock_guard<std::mutex> lock(mtxLimits);
    *ppl = plCurrent;
}

void SetCheckLimits(const CHECKLIMITS* ppl) {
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
    const CHAR* psz;
    BOOL fNegative = FALSE;
    uint64_t ullCount = 0;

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

    /* Read as the decimal conversion reads it, but exactly: a count below
     * zero or beyond 32 bits is no count at all (-1), rather than one
     * that wraps into another number. */
    psz = pszReply;
    while (*psz == ' ' || *psz == '\t' || *psz == '\n' || *psz == '\v' || *psz == '\f' || *psz == '\r') psz++;
    if (*psz == '+' || *psz == '-') fNegative = *psz++ == '-';
    for (; *psz >= '0' && *psz <= '9'; psz++)
        if (ullCount <= UINT32_MAX) ullCount = ullCount * 10u + (uint64_t)(*psz - '0');
    if (ullCount > UINT32_MAX || (fNegative && ullCount != 0)) return -1;
    return ullCount > 99 ? 99 : (LONG)ullCount;
}

/* Moves the first cbLine held bytes into pchReply as a reply. */
static LONG TakeReply(REPLYREADER* prr, CHAR* pchReply, ULONG cbLine) {
    memcpy(pchReply, prr->achHeld, cbLine);
    pchReply[cbLine] = '\0';
    memmove(prr->achHeld, prr->achHeld + cbLine, prr->cbHeld - cbLine);
    prr->cbHeld -= cbLine;
    return (LONG)cbLine;
}

BOOL ReceiveMore(SOCKSTREAM* pstream, CHAR* pchHeld, ULONG* pcbHeld, ULONG cbCap, BOOL* pfClosed, uint64_t msDeadline) {
    long cbGot = sock_recv(pstream, pchHeld + *pcbHeld, cbCap - *pcbHeld, msDeadline);
    if (cbGot > 0)
        *pcbHeld += (ULONG)cbGot;
    else if (cbGot == SOCK_CLOSED)
        *pfClosed = TRUE;
    else
        return FALSE;
    return TRUE;
}

/* One reply into pchReply (REPLY_SIZE bytes, zero-terminated behind the
 * reply): its length with the line end, or -1 when no reply came (a
 * close with nothing held, a reset, an error, the deadline, or a line
 * longer than REPLY_CAP). */
static LONG ReceiveReply(REPLYREADER* prr, CHAR* pchReply, uint64_t msDeadline) {
    for (;;) {
        const CHAR* pchLf = (const CHAR*)memchr(prr->achHeld, '\n', prr->cbHeld);

        if (pchLf) return TakeReply(prr, pchReply, (ULONG)(pchLf - prr->achHeld) + 1);
        if (prr->fClosed) /* the partial line at an orderly close is the reply */
            return prr->cbHeld > 0 ? TakeReply(prr, pchReply, prr->cbHeld) : -1;
        if (prr->cbHeld >= REPLY_CAP) return -1;

        if (!ReceiveMore(prr->pstream, prr->achHeld, &prr->cbHeld, REPLY_CAP, &prr->fClosed, msDeadline)) return -1;
    }
}

static uint64_t StepDeadline(ULONG msStep, uint64_t msCheckDeadline) {
    uint64_t msDeadline = sock_clock_ms() + msStep;
    return msDeadline < msCheckDeadline ? msDeadline : msCheckDeadline;
}

/* ---- The server's words ---------------------------------------------- */

/* The length of the UTF-8 character at pb (at most cb bytes), or 0 when
 * the bytes there are not one. */
static ULONG Utf8Length(const unsigned char* pb, size_t cb) {
    ULONG cbChar, i;
    unsigned long ulCode;

    if (pb[0] < 0x80) return 1;
    if (pb[0] >= 0xC2 && pb[0] <= 0xDF)
        cbChar = 2;
    else if (pb[0] >= 0xE0 && pb[0] <= 0xEF)
        cbChar = 3;
    else if (pb[0] >= 0xF0 && pb[0] <= 0xF4)
        cbChar = 4;
    else
        return 0;
    if (cb < cbChar) return 0;
    ulCode = pb[0] & (0x7Fu >> cbChar);
    for (i = 1; i < cbChar; i++) {
        if ((pb[i] & 0xC0) != 0x80) return 0;
        ulCode = (ulCode << 6) | (pb[i] & 0x3Fu);
    }
    /* Overlong forms, surrogates and what lies beyond U+10FFFF. */
    if ((cbChar == 3 && ulCode < 0x800) || (cbChar == 4 && (ulCode < 0x10000 || ulCode > 0x10FFFF)) ||
        (ulCode >= 0xD800 && ulCode <= 0xDFFF))
        return 0;
    return cbChar;
}

void ServerWords(PCSZ pszReply, PCSZ pszPassword, PSZ pszWords, ULONG cbWords) {
    CHAR achText[REPLY_SIZE];
    size_t cch, cchPassword = pszPassword ? strlen(pszPassword) : 0;
    size_t iIn, iOut = 0;
    ULONG cChars = 0;
    CHAR* pch;

    if (cbWords == 0) return;
    pszWords[0] = '\0';
    /* The text behind the status word, without the line end. */
    snprintf(achText, sizeof achText, "%s", pszReply);
    cch = strcspn(achText, "\r\n");
    achText[cch] = '\0';
    pch = strchr(achText, ' ');
    if (!pch) return;
    while (*pch == ' ') pch++;
    memmove(achText, pch, strlen(pch) + 1);
    cch = strlen(achText);

    /* A server that repeats the password gets it masked, before anything
     * else could split it. */
    if (cchPassword > 0) {
        while ((pch = strstr(achText, pszPassword)) != NULL) {
            *pch = '*';
            memmove(pch + 1, pch + cchPassword, strlen(pch + cchPassword) + 1);
        }
        cch = strlen(achText);
    }

    for (iIn = 0; iIn < cch && cChars < WORDS_CHARS;) {
        const unsigned char* pb = (const unsigned char*)achText + iIn;
        ULONG cbChar = (*pb < 0x20 || *pb == 0x7F) ? 0 : Utf8Length(pb, cch - iIn);
        /* A control character (C0, DEL, C1) or a byte that is not UTF-8
         * shows as one '?'. */
        BOOL fC1 = cbChar == 2 && pb[0] == 0xC2 && pb[1] <= 0x9F;
        if (cbChar == 0 || fC1) {
            if (iOut + 1 >= cbWords) break;
            pszWords[iOut++] = '?';
            iIn += fC1 ? 2 : 1;
        } else {
            if (iOut + cbChar >= cbWords) break;
            memcpy(pszWords + iOut, pb, cbChar);
            iOut += cbChar;
            iIn += cbChar;
        }
        cChars++;
    }
    pszWords[iOut] = '\0';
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

/* ---- The exchange ----------------------------------------------------- */

/* One conversation on an open connection. */
struct POP3TALK {
    MAILCONN* pmc;
    REPLYREADER rr;
    const CHECKFIELDS* pf;
    const CHECKLIMITS* ppl;
    uint64_t msCheckDeadline;
    CHECKREPORT* pcr;
    CHAR achReply[REPLY_SIZE];
};

/* Sends a line (none for the greeting) and receives its reply into
 * achReply by msDeadline; the reply's length, or -1 as ReceiveReply.  The
 * trace shows the reply as the user may see it. */
static LONG Ask(POP3TALK* pt, PCSZ pszLine, PCSZ pszStep, uint64_t msDeadline) {
    LONG cbReply;
    CHAR szWords[WORDS_SIZE];

    /* A failed send is not noticed by itself: it shows in the reply. */
    if (pszLine) sock_send(&pt->pmc->stream, pszLine, strlen(pszLine), msDeadline);
    cbReply = ReceiveReply(&pt->rr, pt->achReply, msDeadline);
    if (cbReply < 1) {
        pt->achReply[0] = '\0';
        TraceLine("%s: no reply", pszStep);
    } else if (fVerboseTrace) {
        ServerWords(pt->achReply, pt->pf->szPassword, szWords, sizeof szWords);
        TraceLine("%s: %s %s", pszStep, pt->achReply[0] == '+' ? "+OK" : "-ERR", szWords);
    }
    return cbReply;
}

/* Ends the check with a code, keeping the words of the reply at hand. */
static ULONG Fail(POP3TALK* pt, ULONG ulCode) {
    ServerWords(pt->achReply, pt->pf->szPassword, pt->pcr->szWords, sizeof pt->pcr->szWords);
    return ulCode;
}

/* Whether a line of the capability list names STLS (names are compared
 * without regard to case). */
static BOOL NamesStls(PCSZ pszLine) {
    return strncasecmp(pszLine, "STLS", 4) == 0 &&
           (pszLine[4] == '\r' || pszLine[4] == '\n' || pszLine[4] == ' ' || pszLine[4] == '\t' || pszLine[4] == '\0');
}

/* The lines of a positive CAPA reply up to its ".", by msDeadline; sets
 * *pfStls when STLS is among them.  FALSE when the list did not end. */
static BOOL ReadCapabilities(POP3TALK* pt, uint64_t msDeadline, BOOL* pfStls) {
    ULONG iLine;

    for (iLine = 0; iLine < CAPA_MAX_LINES; iLine++) {
        if (ReceiveReply(&pt->rr, pt->achReply, msDeadline) < 1) break;
        if (strcmp(pt->achReply, ".\r\n") == 0 || strcmp(pt->achReply, ".\n") == 0) return TRUE;
        if (NamesStls(pt->achReply)) *pfStls = TRUE;
    }
    pt->achReply[0] = '\0'; /* no words of a list that did not end */
    return FALSE;
}

/* On a plain stream: CAPA, and STLS with the handshake when the server
 * lists it.  ST_OK to go on (in TLS, or in plain text when the server
 * offers no TLS and never did), else the code that ends the check. */
static ULONG NegotiateTls(POP3TALK* pt) {
    uint64_t msDeadline = StepDeadline(pt->ppl->msReply, pt->msCheckDeadline);
    LONG cbReply = Ask(pt, "CAPA\r\n", "CAPA", msDeadline);
    BOOL fPositive = cbReply >= 1 && pt->achReply[0] == '+';
    BOOL fStls = FALSE;
    BOOL fListEnded = FALSE;

    if (fPositive) {
        fListEnded = ReadCapabilities(pt, msDeadline, &fStls);
        TraceLine("capabilities:%s%s", fListEnded ? "" : " the list did not end;", fStls ? " STLS" : " no STLS");
    }
    if (fStls) pt->pcr->fTlsOffered = TRUE;
    /* Offered in a list that did not end: not even STLS goes out. */
    if (fStls && !fListEnded) return Fail(pt, ST_CONNECT_FAILED);
    if (fStls) {
        /* From here on nothing but STLS goes out in plain text. */
        msDeadline = StepDeadline(pt->ppl->msReply, pt->msCheckDeadline);
        cbReply = Ask(pt, "STLS\r\n", "STLS", msDeadline);
        if (cbReply < 1 || pt->achReply[0] != '+') return Fail(pt, ST_CONNECT_FAILED);
        TraceLine("TLS handshake");
        if (!UpgradeMailConnection(pt->pmc, pt->rr.cbHeld, msDeadline)) {
            TraceLine("TLS handshake or certificate check failed, or bytes came before it");
            pt->achReply[0] = '\0';
            return ST_CONNECT_FAILED;
        }
        /* Whatever the server said before TLS is forgotten. */
        pt->rr.fClosed = FALSE;
        return ST_OK;
    }
    if (pt->pf->fTlsRequired) {
        /* The reason is the guard's, said on standard error, not the
         * server's words. */
        TlsGuardReport(pt->pf->szServer, pt->pf->szPort, "STLS");
        return ST_CONNECT_FAILED;
    }
    /* No reply at all, or a list that never ends: the server does not
     * take part, at the step before the user name. */
    if (cbReply < 1 || (fPositive && !fListEnded)) return Fail(pt, ST_USER_REJECTED);
    return ST_OK;
}

/* USER, PASS, STAT, QUIT after a positive greeting (and TLS where it was
 * offered).  The password line is made and wiped here, and nowhere else. */
static ULONG LogInAndCount(POP3TALK* pt) {
    static const CHAR szStatLine[] = "STAT\r\n";
    static const CHAR szQuitLine[] = "QUIT\r\n";
    static const ULONG aulFailure[3] = {ST_USER_REJECTED, ST_PASS_REJECTED, ST_STAT_REJECTED};
    static PCSZ const apszStep[3] = {"USER", "PASS", "STAT"};
    CHAR achUserLine[LINE_SIZE] = "USER ";
    CHAR achPassLine[LINE_SIZE] = "PASS ";
    const CHAR* apszLine[3] = {achUserLine, achPassLine, szStatLine};
    CHAR achQuitReply[REPLY_SIZE];
    ULONG iStep;
    ULONG ulCode = ST_OK;
    LONG cbReply = 0;
    LONG lCount;
    uint64_t msDeadline;

    AppendField(achUserLine, pt->pf->szUser, sizeof pt->pf->szUser);
    AppendField(achPassLine, pt->pf->szPassword, sizeof pt->pf->szPassword);
    for (iStep = 0; iStep < 3 && ulCode == ST_OK; iStep++) {
        msDeadline = StepDeadline(pt->ppl->msReply, pt->msCheckDeadline);
        cbReply = Ask(pt, apszLine[iStep], apszStep[iStep], msDeadline);
        if (cbReply < 1 || pt->achReply[0] != '+' || (iStep == 2 && cbReply < STAT_MIN_BYTES))
            ulCode = Fail(pt, aulFailure[iStep]);
    }
    explicit_bzero(achPassLine, sizeof achPassLine);
    if (ulCode != ST_OK) return ulCode;

    /* The reply to QUIT is awaited but never examined. */
    msDeadline = StepDeadline(pt->ppl->msQuit, pt->msCheckDeadline);
    sock_send(&pt->pmc->stream, szQuitLine, strlen(szQuitLine), msDeadline);
    ReceiveReply(&pt->rr, achQuitReply, msDeadline);
    TraceLine("QUIT sent");

    lCount = MessageCount(pt->achReply);
    if (lCount < 0) return ST_STAT_REJECTED;
    pt->pcr->ulCount = (ULONG)lCount;
    return ST_OK;
}

/* The exchange of the check on an open connection. */
static ULONG RunExchange(MAILCONN* pmc, const CHECKFIELDS* pf, const CHECKLIMITS* ppl, uint64_t msCheckDeadline,
                         CHECKREPORT* pcr) {
    POP3TALK talk;
    ULONG ulCode;
    LONG cbReply;

    talk.pmc = pmc;
    talk.rr.pstream = &pmc->stream;
    talk.rr.cbHeld = 0;
    talk.rr.fClosed = FALSE;
    talk.pf = pf;
    talk.ppl = ppl;
    talk.msCheckDeadline = msCheckDeadline;
    talk.pcr = pcr;

    cbReply = Ask(&talk, NULL, "greeting", StepDeadline(ppl->msReply, msCheckDeadline));
    if (cbReply < 1 || talk.achReply[0] != '+') return Fail(&talk, ST_GREETING_REJECTED);
    if (!pmc->stream.pTls) {
        ulCode = NegotiateTls(&talk);
        if (ulCode != ST_OK) return ulCode;
    }
    ulCode = LogInAndCount(&talk);
    explicit_bzero(talk.achReply, sizeof talk.achReply);
    return ulCode;
}

BOOL FieldsFitOneLine(const CHECKFIELDS* pf) {
    if (HoldsLineBreak(pf->szUser, sizeof pf->szUser)) {
        fputs("xmel: the user name holds a line break, which would inject a command of its own; not checking\n",
              stderr);
        return FALSE;
    }
    if (HoldsLineBreak(pf->szPassword, sizeof pf->szPassword)) {
        fputs("xmel: the password holds a line break, which would inject a command of its own; not checking\n", stderr);
        return FALSE;
    }
    return TRUE;
}

ULONG Pop3Exchange(SOCKSTREAM* pstream, const CHECKFIELDS* pf, ULONG* pulCount) {
    CHECKREPORT cr;
    CHECKLIMITS pl;
    MAILCONN mc;
    ULONG ulCode;

    memset(&cr, 0, sizeof cr);
    memset(&mc, 0, sizeof mc);
    *pulCount = 0;
    QueryCheckLimits(&pl);
    if (!FieldsFitOneLine(pf)) return ST_SETTINGS_INCOMPLETE;
    mc.stream = *pstream;
    ulCode = RunExchange(&mc, pf, &pl, sock_clock_ms() + pl.msCheck, &cr);
    *pstream = mc.stream;
    *pulCount = ulCode == ST_OK ? cr.ulCount : 0;
    return ulCode;
}

/* ---- The connection --------------------------------------------------- */

/* Only digits and dots: the text is an address, converted without a
 * lookup (the all-ones error value of a malformed one is used as it is). */
static BOOL IsDottedText(PCSZ pszServer) {
    for (; *pszServer; pszServer++) {
        if (*pszServer != '.' && (*pszServer < '0' || *pszServer > '9')) return FALSE;
    }
    return TRUE;
}

ULONG OpenMailConnection(const CHECKFIELDS* pf, BOOL (*pfnImplicitTls)(USHORT usPort), const CHECKLIMITS* ppl,
                         uint64_t msCheckDeadline, MAILCONN* pmc) {
    SOCKADDRLIST al;
    ULONG iAddr;
    int s = -1;

    memset(pmc, 0, sizeof *pmc);
    pmc->stream.s = -1;

    /* Port. */
    {
        CHAR szPort[sizeof pf->szPort];
        memcpy(szPort, pf->szPort, sizeof szPort);
        szPort[sizeof szPort - 1] = '\0';
        pmc->usPort = (USHORT)((ULONG)DecimalValue(szPort) & 0xFFFFu);
    }

    /* Server address. */
    memcpy(pmc->szServer, pf->szServer, sizeof pmc->szServer);
    pmc->szServer[sizeof pmc->szServer - 1] = '\0';
    memset(&al, 0, sizeof al);
    pmc->fAddressText = IsDottedText(pmc->szServer);
    if (pmc->fAddressText) {
        sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_port = bswap(pmc->usPort);
        sin.sin_addr.s_addr = inet_addr(pmc->szServer);
        memcpy(&al.aAddr[0], &sin, sizeof sin);
        al.acbAddr[0] = sizeof sin;
        al.cAddr = 1;
    } else {
        in6_addr a6;
        uint64_t msLookup = StepDeadline(ppl->msLookup, msCheckDeadline);
        TraceLine("looking up %s", pmc->szServer);
        if (sock_lookup(pmc->szServer, bswap(pmc->usPort), &al, msLookup) != SOCK_FOUND) {
            TraceLine("host not found");
            return ST_HOST_NOT_FOUND;
        }
        pmc->fAddressText = inet_pton(AF_INET6, pmc->szServer, &a6) == 1;
    }

    /* Connect: each address in turn. */
    for (iAddr = 0; iAddr < al.cAddr; iAddr++) {
        uint64_t msConnect = StepDeadline(ppl->msConnect, msCheckDeadline);
        CHAR szAddr[INET6_ADDRSTRLEN] = "?";
        const sockaddr* psa = (const sockaddr*)&al.aAddr[iAddr];
        if (psa->sa_family == AF_INET)
            inet_ntop(AF_INET, &((const sockaddr_in*)psa)->sin_addr, szAddr, sizeof szAddr);
        else if (psa->sa_family == AF_INET6)
            inet_ntop(AF_INET6, &((const sockaddr_in6*)psa)->sin6_addr, szAddr, sizeof szAddr);
        TraceLine("connecting to %s port %u", szAddr, (unsigned)pmc->usPort);
        s = sock_connect(psa, al.acbAddr[iAddr], msConnect);
        if (s >= 0) break;
        TraceLine("connect failed");
    }
    if (s < 0) return ST_CONNECT_FAILED;
    sock_stream_open(&pmc->stream, s);
    memcpy(&pmc->saPeer, &al.aAddr[iAddr], al.acbAddr[iAddr]);
    pmc->cbPeer = al.acbAddr[iAddr];

    if (pfnImplicitTls && pfnImplicitTls(pmc->usPort)) {
        uint64_t msHandshake = StepDeadline(ppl->msReply, msCheckDeadline);
        TraceLine("TLS handshake");
        if (sock_start_tls(&pmc->stream, pmc->fAddressText ? NULL : pmc->szServer, (const sockaddr*)&pmc->saPeer,
                           msHandshake) != 0) {
            TraceLine("TLS handshake or certificate check failed");
            CloseMailConnection(pmc);
            return ST_CONNECT_FAILED;
        }
    }
    return ST_OK;
}

BOOL UpgradeMailConnection(MAILCONN* pmc, ULONG cbUnread, uint64_t msDeadline) {
    if (pmc->cbPeer == 0) return FALSE;
    return sock_upgrade_tls(&pmc->stream, cbUnread, pmc->fAddressText ? NULL : pmc->szServer,
                            (const sockaddr*)&pmc->saPeer, msDeadline) == 0;
}

void CloseMailConnection(MAILCONN* pmc) { sock_stream_close(&pmc->stream); }

/* ---- The check -------------------------------------------------------- */

static BOOL AlwaysTls(USHORT) { return TRUE; }

/* The connection and the conversation of the protocol the Server field
 * and the port ask for; the connection is made to the host behind the
 * scheme. */
static ULONG ConnectAndTalk(const CHECKFIELDS* pf, const CHECKLIMITS* ppl, uint64_t msCheckDeadline, CHECKREPORT* pcr) {
    CHECKFIELDS pfHost;
    MAILCONN mc;
    PCSZ pszHost;
    ULONG ulProto, ulCode;
    USHORT usPort;

    {
        CHAR szPort[sizeof pf->szPort];
        memcpy(szPort, pf->szPort, sizeof szPort);
        szPort[sizeof szPort - 1] = '\0';
        usPort = (USHORT)((ULONG)DecimalValue(szPort) & 0xFFFFu);
    }
    ulProto = MailProtocol(pf->szServer, usPort, &pszHost);
    if (pszHost[0] == '\0') {
        TraceLine("settings incomplete: no server behind the scheme");
        return ST_SETTINGS_INCOMPLETE;
    }
    memcpy(&pfHost, pf, sizeof pfHost);
    memset(pfHost.szServer, 0, sizeof pfHost.szServer);
    memcpy(pfHost.szServer, pszHost, strnlen(pszHost, sizeof pfHost.szServer - 1));

    ulCode = OpenMailConnection(&pfHost, ulProto == PROTO_POP3S || ulProto == PROTO_IMAPS ? AlwaysTls : NULL, ppl,
                                msCheckDeadline, &mc);
    if (ulCode == ST_OK) {
        if (ulProto == PROTO_IMAP || ulProto == PROTO_IMAPS)
            ulCode = ImapExchange(&mc, pf, ulProto == PROTO_IMAP, msCheckDeadline, pcr);
        else
            ulCode = RunExchange(&mc, pf, ppl, msCheckDeadline, pcr);
        CloseMailConnection(&mc);
    }
    explicit_bzero(&pfHost, sizeof pfHost);
    return ulCode;
}

ULONG CheckMailboxEx(const CHECKFIELDS* pf, CHECKREPORT* pcr) {
    CHECKLIMITS pl;
    ULONG ulCode;
    uint64_t msCheckDeadline;

    memset(pcr, 0, sizeof *pcr);
    QueryCheckLimits(&pl);
    msCheckDeadline = sock_clock_ms() + pl.msCheck;

    if (pf->szServer[0] == '\0' || pf->szPort[0] == '\0' || pf->szUser[0] == '\0' || pf->szPassword[0] == '\0') {
        TraceLine("settings incomplete:%s%s%s%s", pf->szServer[0] ? "" : " no server", pf->szPort[0] ? "" : " no port",
                  pf->szUser[0] ? "" : " no user name", pf->szPassword[0] ? "" : " no password");
        ulCode = ST_SETTINGS_INCOMPLETE;
    } else if (!FieldsFitOneLine(pf)) {
        ulCode = ST_SETTINGS_INCOMPLETE;
    } else {
        ulCode = ConnectAndTalk(pf, &pl, msCheckDeadline, pcr);
    }
    if (ulCode != ST_OK) pcr->ulCount = 0;
    pcr->ulCode = ulCode;
    memcpy(pcr->szServer, pf->szServer, sizeof pcr->szServer);
    pcr->szServer[sizeof pcr->szServer - 1] = '\0';
    memcpy(pcr->szPort, pf->szPort, sizeof pcr->szPort);
    pcr->szPort[sizeof pcr->szPort - 1] = '\0';
    return ulCode;
}

ULONG CheckMailbox(const CHECKFIELDS* pf, ULONG* pulCount) {
    CHECKREPORT cr;
    ULONG ulCode = CheckMailboxEx(pf, &cr);
    *pulCount = cr.ulCount;
    return ulCode;
}

/* ---- The report ------------------------------------------------------- */

static CHAR szLastWords[WORDS_SIZE];

void ApplyCheckReport(CHECKREPORT* pcr) {
    if (!pcr) return;
    memcpy(szLastWords, pcr->szWords, sizeof szLastWords);
    szLastWords[sizeof szLastWords - 1] = '\0';
    if (pcr->fTlsOffered) TlsGuardRecord(pcr->szServer, pcr->szPort);
    delete pcr;
}

PCSZ QueryServerWords(void) { return szLastWords; }

void CopyCheckFields(CHECKFIELDS* pf) {
    LockSettings();
    memcpy(pf->szServer, settings.szServer, sizeof pf->szServer);
    memcpy(pf->szPort, settings.szPort, sizeof pf->szPort);
    memcpy(pf->szUser, settings.szUser, sizeof pf->szUser);
    memcpy(pf->szPassword, settings.szPassword, sizeof pf->szPassword);
    UnlockSettings();
    pf->szServer[sizeof pf->szServer - 1] = '\0';
    pf->szPort[sizeof pf->szPort - 1] = '\0';
    pf->szUser[sizeof pf->szUser - 1] = '\0';
    pf->szPassword[sizeof pf->szPassword - 1] = '\0';
    pf->fTlsRequired = TlsGuardMatches(pf->szServer, pf->szPort);
}

void PollTask(void* arg) {
    CHECKFIELDS pf;
    CHECKREPORT cr;
    CHECKREPORT* pcr;
    HAB habTask;
    HMQ hmqTask;
    ULONG ulCode;

    habTask = WinInitialize(0);
    hmqTask = WinCreateMsgQueue(habTask, 0);

    CopyCheckFields(&pf);
    ulCode = CheckMailboxEx(&pf, &cr);
    /* The report goes first: the window has it when the status comes. */
    pcr = new (std::nothrow) CHECKREPORT(cr);
    if (pcr && !WinPostMsg(hwndClient, UM_CHECKREPORT, MPFROMP(pcr), 0)) delete pcr;
    /* The poll's number rides in the code's upper half (see StartPoll). */
    WinPostMsg(hwndClient, UM_MAILSTATUS, MPFROMLONG(cr.ulCount), MPFROMLONG(ulCode | (ULONG)(uintptr_t)arg << 16));
    explicit_bzero(&pf, sizeof pf);

    WinDestroyMsgQueue(hmqTask);
    WinTerminate(habTask);
}

/* A check under way shows as "Checking..." in the tooltip until its
 * UM_MAILSTATUS comes (ApplyMailStatus counts it off). */
ULONG ulChecksRunning = 0;

void StartPoll(void) {
    /* Each poll has a number (1 to 65535, then round again; 0 is no poll):
     * the window drops a report older than the newest it has shown. */
    static USHORT usPolls = 0;
    if (++usPolls == 0) usPolls = 1;
    if (_beginthread(PollTask, NULL, TASK_STACK_SIZE, (void*)(uintptr_t)usPolls) != (TID)-1) ulChecksRunning++;
}
