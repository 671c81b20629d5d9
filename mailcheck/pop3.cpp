/*
 * pop3.cpp - the POP3 conversation that turns a mailbox into a count or
 * a status code (pop3.h).
 */
#include "mailcheck/pop3.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <new>
#include <string>
#include <vector>

#include "mailcheck/newmail.h"
#include "mailcheck/sasl.h"
#include "platform/sockets.h"
#include "platform/trace.h"
#include "settings/tlsguard.h"

#define LINE_SIZE 64
#define REPLY_SIZE 1024
#define REPLY_CAP (REPLY_SIZE - 1) /* the longest reply, its line end included */
#define STAT_MIN_BYTES 8
#define CAPA_MAX_LINES 100 /* more is a list that never ends */

/* The receive side of one conversation: bytes that have arrived but are
 * not yet part of a reply. */
struct REPLYREADER {
    SOCKSTREAM* pstream;
    CHAR achHeld[REPLY_SIZE];
    ULONG cbHeld;
    BOOL fClosed; /* the server closed the stream in order */
};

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
    /* The whole count (the picture shows at most 99 of it itself), up to
     * the largest a LONG holds. */
    return ullCount > 0x7FFFFFFFu ? 0x7FFFFFFF : (LONG)ullCount;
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

        if (pchLf) return TakeReply(prr, pchReply, (ULONG)(pchLf - prr->achHeld) + 1);
        if (prr->fClosed) /* the partial line at an orderly close is the reply */
            return prr->cbHeld > 0 ? TakeReply(prr, pchReply, prr->cbHeld) : -1;
        if (prr->cbHeld >= REPLY_CAP) return -1;

        if (!ReceiveMore(prr->pstream, prr->achHeld, &prr->cbHeld, REPLY_CAP, &prr->fClosed, msDeadline)) return -1;
    }
}

static void AppendField(CHAR* pszLine, const CHAR* pszField, size_t cbField) {
    size_t cchLine = strlen(pszLine);
    size_t cchField = strnlen(pszField, cbField);

    memcpy(pszLine + cchLine, pszField, cchField);
    memcpy(pszLine + cchLine + cchField, "\r\n", 3);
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
    ULONG flCapa; /* what the capability list that holds names */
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
        ServerWords(pt->achReply, CheckPassword(pt->pf), szWords, sizeof szWords);
        TraceLine("%s: %s %s", pszStep, pt->achReply[0] == '+' ? "+OK" : "-ERR", szWords);
    }
    return cbReply;
}

/* Ends the check with a code, keeping the words of the reply at hand. */
static ULONG Fail(POP3TALK* pt, ULONG ulCode) {
    ServerWords(pt->achReply, CheckPassword(pt->pf), pt->pcr->szWords, sizeof pt->pcr->szWords);
    return ulCode;
}

/* What a capability list names (names are compared without regard to
 * case). */
#define CAPA_STLS 0x1u
#define CAPA_PIPELINING 0x2u /* the server reads commands sent ahead */
#define CAPA_USER 0x4u       /* the server takes USER and PASS here */
#define CAPA_SASL_SHIFT 8    /* the SASL line's SASL_LISTS_ flags from this bit on */

/* Whether a line of the capability list is the capability pszName. */
static BOOL NamesCapability(PCSZ pszLine, PCSZ pszName) {
    size_t cch = strlen(pszName);
    return strncasecmp(pszLine, pszName, cch) == 0 &&
           (pszLine[cch] == '\r' || pszLine[cch] == '\n' || pszLine[cch] == ' ' || pszLine[cch] == '\t' ||
            pszLine[cch] == '\0');
}

/* The SASL_LISTS_ flags of a capability line "SASL name name ...". */
static ULONG SaslNames(PCSZ pszLine) {
    ULONG flListed = 0;
    if (strncasecmp(pszLine, "SASL ", 5) != 0) return 0;
    for (PCSZ p = pszLine + 5; *p;) {
        size_t cch = strcspn(p, " \t\r\n");
        flListed |= SaslListFlag(p, cch);
        p += cch;
        p += strspn(p, " \t\r\n");
    }
    return flListed;
}

/* Whether a reply is the "." that ends a multi-line one. */
static BOOL EndsList(PCSZ pszReply) { return strcmp(pszReply, ".\r\n") == 0 || strcmp(pszReply, ".\n") == 0; }

/* The lines of a positive CAPA reply up to its ".", by msDeadline; sets
 * the names it knows in *pflCapa (the mechanisms of its SASL line from
 * CAPA_SASL_SHIFT on).  FALSE when the list did not end. */
static BOOL ReadCapaList(POP3TALK* pt, uint64_t msDeadline, ULONG* pflCapa) {
    ULONG iLine;

    for (iLine = 0; iLine < CAPA_MAX_LINES; iLine++) {
        if (ReceiveReply(&pt->rr, pt->achReply, msDeadline) < 1) break;
        if (EndsList(pt->achReply)) return TRUE;
        if (NamesCapability(pt->achReply, "STLS")) *pflCapa |= CAPA_STLS;
        if (NamesCapability(pt->achReply, "PIPELINING")) *pflCapa |= CAPA_PIPELINING;
        if (NamesCapability(pt->achReply, "USER")) *pflCapa |= CAPA_USER;
        *pflCapa |= SaslNames(pt->achReply) << CAPA_SASL_SHIFT;
    }
    pt->achReply[0] = '\0'; /* no words of a list that did not end */
    return FALSE;
}

/* CAPA and its list: what it names goes to pt->flCapa (nothing for a
 * server that does not know CAPA).  The length of CAPA's reply, or -1 as
 * ReceiveReply; *pfListEnded is FALSE for a positive reply whose list did
 * not end. */
static LONG AskCapabilities(POP3TALK* pt, BOOL* pfListEnded) {
    uint64_t msDeadline = StepDeadline(pt->ppl->msReply, pt->msCheckDeadline);
    LONG cbReply = Ask(pt, "CAPA\r\n", "CAPA", msDeadline);

    pt->flCapa = 0;
    *pfListEnded = TRUE;
    if (cbReply >= 1 && pt->achReply[0] == '+') {
        *pfListEnded = ReadCapaList(pt, msDeadline, &pt->flCapa);
        TraceLine("capabilities:%s%s%s", *pfListEnded ? "" : " the list did not end;",
                  pt->flCapa & CAPA_STLS ? " STLS" : " no STLS", pt->flCapa & CAPA_PIPELINING ? " PIPELINING" : "");
    }
    return cbReply;
}

/* Inside TLS the list is asked again: what the server said in plain text
 * is forgotten.  ST_OK to go on, else the code that ends the check. */
static ULONG CapabilitiesInTls(POP3TALK* pt) {
    BOOL fListEnded;
    LONG cbReply = AskCapabilities(pt, &fListEnded);

    /* No reply, or a list that never ends: the server does not take part,
     * at the step before the user name. */
    if (cbReply < 1 || !fListEnded) return Fail(pt, ST_USER_REJECTED);
    return ST_OK;
}

/* On a plain stream: CAPA, and STLS with the handshake when the server
 * lists it.  ST_OK to go on (in TLS, or in plain text when the server
 * offers no TLS and never did), else the code that ends the check. */
static ULONG NegotiateTls(POP3TALK* pt) {
    uint64_t msDeadline;
    BOOL fListEnded;
    LONG cbReply = AskCapabilities(pt, &fListEnded);
    BOOL fStls = (pt->flCapa & CAPA_STLS) != 0;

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
        return CapabilitiesInTls(pt);
    }
    if (pt->pf->fTlsRequired) {
        /* The reason is the guard's, said on standard error, not the
         * server's words. */
        TlsGuardReport(pt->pf->szServer, pt->pf->szPort, "STLS");
        return ST_CONNECT_FAILED;
    }
    /* No reply at all, or a list that never ends: the server does not
     * take part, at the step before the user name. */
    if (cbReply < 1 || !fListEnded) return Fail(pt, ST_USER_REJECTED);
    return ST_OK;
}

/* The steps of the login and count, and which of them go out in one
 * write with step iStep: those up to the returned one.  One by one unless
 * the server reads ahead (PIPELINING).  The password is sent ahead of
 * USER's answer only where the list also names USER, the server's word
 * that it takes USER and PASS on this connection: a server that would
 * refuse the user name for want of TLS lists no USER, and then PASS waits
 * for USER's answer, so that a password it refuses to see in plain text
 * never goes out. */
#define STEP_USER 0
#define STEP_PASS 1
#define STEP_STAT 2
#define STEP_COUNT 3
#define STEP_UIDL 3 /* behind STAT, where the mark is wanted */
static ULONG SentWith(ULONG flCapa, ULONG iStep, ULONG cSteps) {
    if (!(flCapa & CAPA_PIPELINING)) return iStep + 1;
    if (iStep == STEP_USER && !(flCapa & CAPA_USER)) return STEP_PASS;
    return cSteps;
}

/* Sends the lines of steps iFirst up to iEnd in one write (one write
 * each when no room can be had for them together); the copy that held
 * them is wiped. */
static void SendSteps(POP3TALK* pt, const CHAR* const* apszLine, ULONG iFirst, ULONG iEnd) {
    uint64_t msDeadline = StepDeadline(pt->ppl->msReply, pt->msCheckDeadline);
    size_t cbAll = 0, cb = 0;
    CHAR* pchAll;
    ULONG i;

    for (i = iFirst; i < iEnd; i++) cbAll += strlen(apszLine[i]);
    pchAll = new (std::nothrow) CHAR[cbAll];
    if (iEnd - iFirst > 1) TraceLine("%lu commands in one write", (unsigned long)(iEnd - iFirst));
    /* A failed send is not noticed by itself: it shows in the reply. */
    for (i = iFirst; i < iEnd; i++) {
        size_t cch = strlen(apszLine[i]);
        if (pchAll) memcpy(pchAll + cb, apszLine[i], cch);
        if (!pchAll) sock_send(&pt->pmc->stream, apszLine[i], cch, msDeadline);
        cb += cch;
    }
    if (!pchAll) return;
    sock_send(&pt->pmc->stream, pchAll, cbAll, msDeadline);
    explicit_bzero(pchAll, cbAll);
    delete[] pchAll;
}

/* ---- SASL: AUTH, always in two lines ---- */

static void SaslSend(void* pv, const CHAR* pch, size_t cch) {
    POP3TALK* pt = (POP3TALK*)pv;
    sock_send(&pt->pmc->stream, pch, cch, StepDeadline(pt->ppl->msReply, pt->msCheckDeadline));
}

static int SaslAwait(void* pv, PSZ pszText, size_t cbText) {
    POP3TALK* pt = (POP3TALK*)pv;
    LONG cbReply = Ask(pt, NULL, "AUTH", StepDeadline(pt->ppl->msReply, pt->msCheckDeadline));
    PCSZ psz = pt->achReply;
    if (cbReply < 1) return SASL_STEP_NONE;
    if (psz[0] == '+' && (psz[1] == ' ' || psz[1] == '\r' || psz[1] == '\n')) {
        psz += psz[1] == ' ' ? 2 : 1;
        snprintf(pszText, cbText, "%.*s", (int)strcspn(psz, "\r\n"), psz);
        return SASL_STEP_MORE;
    }
    return psz[0] == '+' ? SASL_STEP_OK : SASL_STEP_NO;
}

/* AUTH with a SASL mechanism: the command, then the first message after
 * the go-ahead (Microsoft's servers want the two lines; RFC 5034 keeps an
 * initial response within 255 bytes, which no token is). */
static ULONG SaslLogIn(POP3TALK* pt, ULONG ulMech) {
    SASLTALK st = {pt, SaslSend, SaslAwait};
    CHAR szCommand[32], szStatus[64];
    size_t cchLine = 0;
    PCSZ pszMech = MechanismName(ulMech);

    if (!pt->pmc->stream.pTls) {
        TraceLine("%s is never sent without TLS", pszMech);
        return ST_USER_REJECTED;
    }
    PSZ pszLine =
        SaslFirstLine(ulMech, pt->pf->szUser, pt->pmc->szServer, pt->pmc->usPort, CheckPassword(pt->pf), &cchLine);
    if (!pszLine) return ST_PASS_REJECTED;
    snprintf(szCommand, sizeof szCommand, "AUTH %s\r\n", pszMech);
    SaslSend(pt, szCommand, strlen(szCommand));
    int iStep = SaslConverse(&st, ulMech, pszLine, cchLine, FALSE, szStatus, sizeof szStatus);
    FreeSaslLine(pszLine);
    if (iStep == SASL_STEP_OK) return ST_OK;
    Fail(pt, ST_PASS_REJECTED);
    AddChallengeStatus(pt->pcr, szStatus, CheckPassword(pt->pf));
    return ST_PASS_REJECTED;
}

/* The header block of one positive TOP reply, up to its "." (lines that
 * begin with the dot unstuffed, the block cut at HEADERS_MAX bytes and
 * at its end, the blank line); FALSE when the reply broke off. */
#define HEADERS_MAX 8192
#define HEADER_LINES_MAX 2000 /* more is a reply that never ends */
static BOOL ReadHeaderBlock(POP3TALK* pt, uint64_t msDeadline, std::string* pBlock) {
    BOOL fEnded = FALSE;
    for (ULONG iLine = 0; iLine < HEADER_LINES_MAX; iLine++) {
        if (ReceiveReply(&pt->rr, pt->achReply, msDeadline) < 1) return FALSE;
        if (EndsList(pt->achReply)) return TRUE;
        PCSZ psz = pt->achReply[0] == '.' ? pt->achReply + 1 : pt->achReply;
        if (psz[0] == '\r' || psz[0] == '\n') fEnded = TRUE;
        if (!fEnded && pBlock->size() < HEADERS_MAX) pBlock->append(psz, strnlen(psz, HEADERS_MAX - pBlock->size()));
    }
    return FALSE;
}

/* TOP n 0 of the messages numbered in newest (in one write where the
 * server reads ahead): their senders and subjects into pm's fresh ones.
 * A message the server will not show (taken away meanwhile) is left
 * out; the first reply that breaks off ends the reading. */
static void FetchHeaders(POP3TALK* pt, const std::vector<ULONG>& newest, MAILMARK* pm) {
    uint64_t msDeadline = StepDeadline(pt->ppl->msReply, pt->msCheckDeadline);
    BOOL fAhead = (pt->flCapa & CAPA_PIPELINING) != 0;
    std::vector<std::string> lines;
    std::string all;
    CHAR szLine[LINE_SIZE];

    for (ULONG ul : newest) {
        snprintf(szLine, sizeof szLine, "TOP %lu 0\r\n", (unsigned long)ul);
        lines.push_back(szLine);
        all += szLine;
    }
    if (fAhead) {
        TraceLine("the headers of %lu new messages in one write", (unsigned long)newest.size());
        sock_send(&pt->pmc->stream, all.c_str(), all.size(), msDeadline);
    }
    for (const std::string& line : lines) {
        std::string block;
        if (Ask(pt, fAhead ? NULL : line.c_str(), "TOP", msDeadline) < 1) return;
        if (pt->achReply[0] != '+') continue;
        if (!ReadHeaderBlock(pt, msDeadline, &block)) return;
        AddFreshHeaders(pm, block.data(), block.size());
    }
}

/* The lines of a positive UIDL reply up to its ".", into pl; FALSE when
 * the listing broke off. */
static BOOL ReadUidlListing(POP3TALK* pt, uint64_t msDeadline, UIDLLISTING* pl) {
    for (;;) {
        if (ReceiveReply(&pt->rr, pt->achReply, msDeadline) < 1) return FALSE;
        if (EndsList(pt->achReply)) return TRUE;
        AddListingLine(pl, pt->achReply);
    }
}

/* UIDL (sent already where fSent) and its listing: the mark of the
 * mailbox into the report; with notifications the headers of what came
 * since the check before; and the count since the look in COUNT_NEW
 * mode (lCount, STAT's, where the server lists no UIDL, in other modes
 * and where there is no look yet).  -1 when the listing broke off. */
static LONG ListAndCount(POP3TALK* pt, BOOL fSent, LONG lCount) {
    uint64_t msDeadline = StepDeadline(pt->ppl->msReply, pt->msCheckDeadline);
    const MAILMARK* pLook = pt->pf->pLook && !pt->pf->pLook->fImap ? pt->pf->pLook : NULL;
    const MAILMARK* pSince = pt->pf->fNotify && pt->pf->pSince && !pt->pf->pSince->fImap ? pt->pf->pSince : NULL;
    UIDLLISTING listing;
    std::vector<ULONG> newest;
    MAILMARK* pm;

    if (Ask(pt, fSent ? NULL : "UIDL\r\n", "UIDL", msDeadline) < 1) return -1;
    if (pt->achReply[0] != '+') {
        TraceLine("the server lists no UIDL: counting all messages%s", pt->pf->fNotify ? ", and no notifications" : "");
        return lCount;
    }
    if (!ReadUidlListing(pt, msDeadline, &listing)) return -1;
    pm = new (std::nothrow) MAILMARK();
    if (!pm) return lCount;
    MarkListing(pm, &listing);
    pt->pcr->pMark = pm;
    if (pSince) {
        ULONG cFresh = ListedNotIn(pSince, &listing, &newest);
        if (!newest.empty()) FetchHeaders(pt, newest, pm);
        pm->cFresh = cFresh;
    }
    if (pt->pf->ulCountMode != COUNT_NEW) return lCount;
    if (!pLook) {
        TraceLine("no look at this mailbox yet: counting all messages");
        return lCount;
    }
    ULONG cNew = ListedNotIn(pLook, &listing, NULL);
    TraceLine("%lu new since the look", (unsigned long)cNew);
    return cNew > 99 ? 99 : (LONG)cNew;
}

/* USER, PASS (or AUTH), STAT (and UIDL where the mark is wanted), QUIT
 * after a positive greeting (and TLS where it was offered).  The password
 * line is made and wiped here, and nowhere else.  The replies are read in
 * order, each by its own deadline from the time it is awaited; the first
 * that is not positive ends the check with the code of its step, and
 * nothing more goes out. */
static ULONG LogInAndCount(POP3TALK* pt) {
    static const CHAR szStatLine[] = "STAT\r\n";
    static const CHAR szQuitLine[] = "QUIT\r\n";
    static const ULONG aulFailure[STEP_COUNT] = {ST_USER_REJECTED, ST_PASS_REJECTED, ST_STAT_REJECTED};
    static PCSZ const apszStep[STEP_COUNT] = {"USER", "PASS", "STAT"};
    PCSZ pszPassword = CheckPassword(pt->pf);
    size_t cbPassLine = strlen(pszPassword) + 8;
    CHAR achUserLine[LINE_SIZE] = "USER ";
    CHAR* pchPassLine = new (std::nothrow) CHAR[cbPassLine];
    const CHAR* const apszLine[STEP_COUNT + 1] = {achUserLine, pchPassLine, szStatLine, "UIDL\r\n"};
    BOOL fUidl = pt->pf->ulCountMode == COUNT_NEW || pt->pf->fNotify;
    ULONG cSteps = fUidl ? STEP_UIDL + 1 : STEP_COUNT;
    ULONG ulMech = ChooseMechanism(pt->pf->ulAuth, pt->pmc->stream.pTls ? pt->flCapa >> CAPA_SASL_SHIFT : 0);
    ULONG iStep = ulMech != AUTH_PASSWORD ? STEP_STAT : STEP_USER;
    ULONG iSent = iStep;
    ULONG ulCode = ST_OK;
    LONG cbReply = 0;
    LONG lCount;

    if (!pchPassLine) return ST_PASS_REJECTED;
    memcpy(pchPassLine, "PASS ", 6);
    AppendField(achUserLine, pt->pf->szUser, sizeof pt->pf->szUser);
    AppendField(pchPassLine, pszPassword, cbPassLine);
    if (ulMech != AUTH_PASSWORD) ulCode = SaslLogIn(pt, ulMech);
    for (; iStep < STEP_COUNT && ulCode == ST_OK; iStep++) {
        if (iStep == iSent) {
            iSent = SentWith(pt->flCapa, iStep, cSteps);
            SendSteps(pt, apszLine, iStep, iSent);
        }
        cbReply = Ask(pt, NULL, apszStep[iStep], StepDeadline(pt->ppl->msReply, pt->msCheckDeadline));
        if (cbReply < 1 || pt->achReply[0] != '+' || (iStep == STEP_STAT && cbReply < STAT_MIN_BYTES))
            ulCode = Fail(pt, aulFailure[iStep]);
    }
    explicit_bzero(pchPassLine, cbPassLine);
    delete[] pchPassLine;
    if (ulCode != ST_OK) return ulCode;
    lCount = MessageCount(pt->achReply);
    if (lCount >= 0 && fUidl) lCount = ListAndCount(pt, iSent > STEP_UIDL, lCount);

    /* The count is known: QUIT goes out, and its reply is not awaited
     * (the caller closes the connection behind it). */
    sock_send(&pt->pmc->stream, szQuitLine, strlen(szQuitLine), StepDeadline(pt->ppl->msReply, pt->msCheckDeadline));
    TraceLine("QUIT sent");

    if (lCount < 0) return ST_STAT_REJECTED;
    pt->pcr->ulCount = (ULONG)lCount;
    return ST_OK;
}

/* The exchange of the check on an open connection. */
ULONG Pop3Exchange(MAILCONN* pmc, const CHECKFIELDS* pf, BOOL fStartTls, const CHECKLIMITS* ppl,
                   uint64_t msCheckDeadline, CHECKREPORT* pcr) {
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
    talk.flCapa = 0;

    cbReply = Ask(&talk, NULL, "greeting", StepDeadline(ppl->msReply, msCheckDeadline));
    if (cbReply < 1 || talk.achReply[0] != '+') return Fail(&talk, ST_GREETING_REJECTED);
    /* On a plain stream the list decides on TLS; inside TLS from the
     * first byte it is asked there. */
    ulCode = fStartTls ? NegotiateTls(&talk) : CapabilitiesInTls(&talk);
    if (ulCode != ST_OK) return ulCode;
    ulCode = LogInAndCount(&talk);
    explicit_bzero(talk.achReply, sizeof talk.achReply);
    return ulCode;
}

ULONG Pop3StreamExchange(SOCKSTREAM* pstream, const CHECKFIELDS* pf, ULONG* pulCount) {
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
    ulCode = Pop3Exchange(&mc, pf, !pstream->pTls, &pl, sock_clock_ms() + pl.msCheck, &cr);
    *pstream = mc.stream;
    *pulCount = ulCode == ST_OK ? cr.ulCount : 0;
    return ulCode;
}
