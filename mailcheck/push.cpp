/*
 * push.cpp - the push link's thread (push.h): the connection, IDLE, the
 * counts, and the reading of what a server says while IDLE runs.
 *
 * The thread does what the window asks (pushctl.cpp sets the asks and
 * signals the link's wake event) and reports by posting.  It holds at
 * most one connection; its socket is published under the link's lock so
 * that the window can end every wait on it at once (sock_interrupt).
 * Every wait but the one in IDLE has the check's limits; the one in IDLE
 * ends at the wake event, the socket, or after PUSH_SILENCE_MS.
 */
#include "mailcheck/pushlink.h"

#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <new>
#include <string>

#include "common/xmel.h"
#include "mailcheck/imap.h"
#include "mailcheck/imapsession.h"
#include "mailcheck/look.h"
#include "mailcheck/newmail.h"
#include "mailcheck/passcmd.h"
#include "mailcheck/poll.h"
#include "platform/pmwin.h"
#include "platform/trace.h"

/* ---- Asks and reports ------------------------------------------------------ */

ULONG PushTakeAsks(PUSHLINK* pl) {
    ULONG flAsks;
    pl->mtx.lock();
    flAsks = pl->flAsks;
    pl->flAsks = 0;
    pl->mtx.unlock();
    sock_wake_drain(&pl->wake);
    return flAsks;
}

/* Blocks until the window asks for a try (a re-issue's ask, late for a
 * link that is gone, is none); the asks. */
static ULONG AwaitAsks(PUSHLINK* pl) {
    for (;;) {
        ULONG flAsks = PushTakeAsks(pl) & ~(ULONG)PUSH_ASK_REISSUE;
        pollfd pfd = {pl->wake.fdRead, POLLIN, 0};
        if (flAsks) return flAsks;
        if (pl->wake.fdRead < 0) return PUSH_ASK_STOP;
        poll(&pfd, 1, -1);
    }
}

static void PostState(PUSHLINK* pl, ULONG ulState, ULONG cFailed) {
    WinPostMsg(pl->hwnd, UM_PUSHSTATE, MPFROMLONG(ulState), MPFROMLONG(cFailed));
}

/* A count or a failure, as a poll reports it; the report's mark goes
 * with it. */
static void PostCount(PUSHLINK* pl, const CHECKFIELDS* pf, ULONG ulCode, ULONG ulCount, CHECKREPORT* pcr) {
    CHECKREPORT* pcrCopy;
    MAILMARK* pm = pcr->pMark;
    pcr->pMark = NULL;
    pcr->ulCode = ulCode;
    pcr->ulCount = ulCode == ST_OK ? ulCount : 0;
    memcpy(pcr->szServer, pf->szServer, sizeof pcr->szServer);
    memcpy(pcr->szPort, pf->szPort, sizeof pcr->szPort);
    pcrCopy = new (std::nothrow) CHECKREPORT(*pcr);
    if (pcrCopy) pcrCopy->pMark = pm;
    if (!pcrCopy || !WinPostMsg(pl->hwnd, UM_CHECKREPORT, MPFROMP(pcrCopy), 0)) {
        delete pm;
        delete pcrCopy;
    }
    WinPostMsg(pl->hwnd, UM_MAILSTATUS, MailStatusMp1(pcr->ulCount), MailStatusMp2(ulCode, POLL_PUSH));
}

/* ---- The connection ---------------------------------------------------------- */

/* One session on the link: what it holds while it is open. */
struct LINKSESSION {
    PUSHLINK* pl;
    CHECKFIELDS pf;
    CHECKLIMITS lim;
    CHECKREPORT cr;
    MAILCONN mc;
    IMAPSESSION is;
    BOOL fSelected; /* the inbox is selected (EXAMINE) */
    /* With notifications: the selected inbox's UIDVALIDITY, and the UID
     * from which on messages are news (0: not known). */
    ULONG ulValidity;
    ULONG ulNext;
    PSZ pszSecret; /* the password command's output, for this connection */
    CHAR szIdleTag[12];
};

static void Publish(PUSHLINK* pl, int s) {
    pl->mtx.lock();
    pl->sActive = s;
    pl->cConnections.store(s >= 0 ? 1u : 0u);
    pl->mtx.unlock();
}

/* The count of the selected inbox; ST_OK with *pulCount. */
static ULONG Count(LINKSESSION* pls, ULONG* pulCount) {
    LONG lUnseen = -1;
    uint64_t msDeadline = sock_clock_ms() + pls->lim.msReply;
    BOOL fSearch = pls->fSelected && (pls->is.flCaps & CAP_ESEARCH);
    pls->is.pfnCount = fSearch ? ImapEsearchCount : NULL;
    if (ImapCommand(&pls->is, fSearch ? "SEARCH RETURN (COUNT) UNSEEN" : pls->is.szStatusCommand, pls->lim.msReply,
                    msDeadline, &lUnseen) != 0 ||
        lUnseen < 0)
        return ST_STAT_REJECTED;
    *pulCount = (ULONG)lUnseen;
    TraceLine("push: %ld unseen", (long)lUnseen);
    return ST_OK;
}

/* ---- Notifications: the headers of what came since the link looked ---- */

/* Where news starts on a link just opened: EXAMINE's UIDNEXT, or the
 * window's newest mark of this mailbox where it is of the same
 * UIDVALIDITY, so that what came while the link was down is news too. */
static void StartNews(LINKSESSION* pls, const IMAPNEWSCAN* pscan) {
    std::shared_ptr<const MAILMARK> spNewest = QueryNewest(&pls->pf);
    pls->ulValidity = pscan->ulValidity;
    pls->ulNext = pscan->ulNext;
    if (spNewest && spNewest->fImap && spNewest->ulValidity == pscan->ulValidity && spNewest->ulNext > 0 &&
        spNewest->ulNext < pls->ulNext)
        pls->ulNext = spNewest->ulNext;
}

/* With notifications: the senders and subjects of the messages from the
 * link's next UID on, as the report's mark (what a poll's check hands
 * back), and the next UID past them.  FALSE when the link broke. */
static BOOL FetchNews(LINKSESSION* pls) {
    IMAPNEWSCAN scan;
    CHAR szCommand[96];
    MAILMARK* pm;
    int iReply;

    if (!pls->pf.fNotify || pls->ulValidity == 0 || pls->ulNext == 0) return TRUE;
    pm = new (std::nothrow) MAILMARK();
    if (!pm) return TRUE;
    memset(&scan, 0, sizeof scan);
    scan.ulSince = pls->ulNext;
    scan.pFresh = pm;
    snprintf(szCommand, sizeof szCommand, IMAP_FRESH_FETCH, (unsigned long)pls->ulNext);
    iReply = ImapScanCommand(&pls->is, szCommand, &scan, pls->lim.msReply, sock_clock_ms() + pls->lim.msReply);
    if (iReply != REPLY_OK) {
        delete pm;
        return iReply != REPLY_NONE;
    }
    if (scan.ulHighest >= pls->ulNext) pls->ulNext = scan.ulHighest + 1;
    TraceLine("push: %lu new since the last count", (unsigned long)pm->cFresh);
    pm->fImap = TRUE;
    pm->ulValidity = pls->ulValidity;
    pm->ulNext = pls->ulNext;
    pm->mailbox = LookMailbox(&pls->pf);
    ShowFreshMail(pm, CheckPassword(&pls->pf));
    delete pls->cr.pMark;
    pls->cr.pMark = pm;
    return TRUE;
}

/* Connect, sign in and count; ST_OK with the link's inbox selected, or
 * the code that ended it (*pfNoIdle when the server lists no IDLE: the
 * count is then reported and the session over). */
static ULONG OpenSession(LINKSESSION* pls, ULONG* pulCount, BOOL* pfNoIdle) {
    USHORT usPort;
    PCSZ pszHost;
    ULONG ulProto, ulCode;
    BOOL fImplicitTls;
    uint64_t msDeadline;

    CopyCheckFields(&pls->pf);
    QueryCheckLimits(&pls->lim);
    memset(&pls->cr, 0, sizeof pls->cr);
    ulProto = FieldsProtocol(&pls->pf, &usPort, &pszHost);
    if (!FieldsComplete(&pls->pf) || pszHost[0] == '\0') return ST_SETTINGS_INCOMPLETE;
    fImplicitTls = ulProto == PROTO_IMAPS;
    msDeadline = sock_clock_ms() + pls->lim.msCheck;
    if (pls->pf.szPasswordCommand[0]) {
        /* A password or token for this connection only. */
        ulCode = RunPasswordCommand(pls->pf.szPasswordCommand, msDeadline, &pls->pszSecret, &pls->cr);
        if (ulCode != ST_OK) return ulCode;
        pls->pf.pszSecret = pls->pszSecret;
    }
    /* A pinned certificate holds for every handshake of this link's
     * thread, the one after STARTTLS too. */
    sock_set_pinned_certificate(pls->pf.szCertificate[0] ? pls->pf.szCertificate : NULL);
    ulCode = OpenMailConnection(pszHost, usPort, fImplicitTls, &pls->lim, msDeadline, &pls->mc);
    if (ulCode != ST_OK) return ulCode;
    Publish(pls->pl, pls->mc.stream.s);
    sock_set_keepalive(&pls->mc.stream, 60, 20, 3);
    ImapSessionStart(&pls->is, &pls->mc, &pls->cr, CheckPassword(&pls->pf));
    ImapSetMailbox(&pls->is, pls->pf.szServer);
    ulCode = ImapSignIn(&pls->is, pls->pf.szUser, &pls->pf, !fImplicitTls, &pls->lim, msDeadline, NULL);
    if (ulCode != ST_OK) return ulCode;
    if (!(pls->is.flCaps & CAP_IDLE)) {
        TraceLine("push: the server lists no IDLE; polling");
        *pfNoIdle = TRUE;
        ulCode = Count(pls, pulCount);
        return ulCode;
    }
    std::string examine = std::string("EXAMINE ") + pls->is.szQuoted;
    IMAPNEWSCAN scan;
    memset(&scan, 0, sizeof scan);
    if (ImapScanCommand(&pls->is, examine.c_str(), &scan, pls->lim.msReply, msDeadline) != REPLY_OK)
        return ST_STAT_REJECTED;
    pls->fSelected = TRUE;
    StartNews(pls, &scan);
    ulCode = Count(pls, pulCount);
    if (ulCode == ST_OK && !FetchNews(pls)) ulCode = ST_STAT_REJECTED;
    return ulCode;
}

static void CloseSession(LINKSESSION* pls, BOOL fLogout) {
    if (pls->mc.stream.s >= 0 && fLogout) {
        /* A goodbye without waiting for its answer. */
        uint64_t msDeadline = sock_clock_ms() + 200;
        static const CHAR szBye[] = "DONE\r\nz LOGOUT\r\n";
        sock_send(&pls->mc.stream, szBye, sizeof szBye - 1, msDeadline);
    }
    Publish(pls->pl, -1);
    delete pls->cr.pMark;
    pls->cr.pMark = NULL;
    CloseMailConnection(&pls->mc);
    explicit_bzero(pls->is.achHeld, sizeof pls->is.achHeld);
    explicit_bzero(pls->pf.szPassword, sizeof pls->pf.szPassword);
    FreeSecret(pls->pszSecret);
    pls->pszSecret = NULL;
    pls->pf.pszSecret = NULL;
}

/* ---- IDLE -------------------------------------------------------------------- */

/* Why an IDLE round ended. */
#define ROUND_COUNT 0   /* a change, or a count asked for: count, then IDLE again */
#define ROUND_REISSUE 1 /* the re-issue: IDLE again */
#define ROUND_LOST 2    /* the connection is lost */
#define ROUND_ASKED 3   /* the window asked for a rebuild or the end */

/* Reads responses until one of the kinds in flWanted (bits 1 << IDLE_...)
 * comes; a change on the way sets *pfChanged.  Any other kind that is no
 * change, keepalive or go-ahead (BYE, a tagged reply, garbage), and
 * silence past msDeadline, are -1. */
static LONG AwaitEvent(LINKSESSION* pls, ULONG flWanted, uint64_t msDeadline, BOOL* pfChanged) {
    for (;;) {
        LONG lEvent;
        if (!ImapReceiveResponse(&pls->is, msDeadline)) {
            TraceLine("push: the link is silent or closed");
            return -1;
        }
        lEvent = ImapIdleEvent(pls->is.achHeld, pls->is.cbResp, pls->szIdleTag);
        if (lEvent == IDLE_CHANGE) *pfChanged = TRUE;
        if (flWanted & (1u << lEvent)) return lEvent;
        if (lEvent != IDLE_CHANGE && lEvent != IDLE_KEEP && lEvent != IDLE_GO) {
            ServerWords(pls->is.achHeld, CheckPassword(&pls->pf), pls->cr.szWords, sizeof pls->cr.szWords);
            TraceLine("push: IDLE ended by the server: %s", pls->cr.szWords);
            return -1;
        }
    }
}

/* Whether a whole response (or one that breaks a cap) is held behind the
 * current one. */
static BOOL ResponseHeld(const IMAPSESSION* ps) {
    return ImapResponseLength(ps->achHeld + ps->cbResp, ps->cbHeld - ps->cbResp) != 0;
}

/* Waits in IDLE for a change or an ask; the round's end.  *pflAsks gets
 * the asks taken. */
static int WaitInIdle(LINKSESSION* pls, ULONG* pflAsks) {
    PUSHLINK* pl = pls->pl;
    for (;;) {
        BOOL fChanged = FALSE;
        int iReady = SOCK_READABLE;
        ULONG flAsks;

        if (!ResponseHeld(&pls->is) && !pls->is.fClosed)
            iReady = sock_wait_readable(&pls->mc.stream, &pl->wake, sock_clock_ms() + PUSH_SILENCE_MS);
        flAsks = PushTakeAsks(pl);
        *pflAsks |= flAsks;
        if (flAsks & (PUSH_ASK_STOP | PUSH_ASK_REBUILD)) return ROUND_ASKED;
        if (flAsks & PUSH_ASK_COUNT) return ROUND_COUNT;
        if (flAsks & PUSH_ASK_REISSUE) return ROUND_REISSUE;
        if (iReady == SOCK_TIMED_OUT) return ROUND_REISSUE;
        if (iReady == SOCK_ERROR) return ROUND_LOST;
        if (iReady != SOCK_READABLE) continue;
        if (AwaitEvent(pls, 1u << IDLE_CHANGE | 1u << IDLE_KEEP | 1u << IDLE_GO, sock_clock_ms() + pls->lim.msReply,
                       &fChanged) < 0)
            return ROUND_LOST;
        if (fChanged) return ROUND_COUNT;
    }
}

/* IDLE, the wait, DONE and its reply; the round's end. */
static int IdleRound(LINKSESSION* pls, ULONG* pflAsks) {
    uint64_t msDeadline = sock_clock_ms() + pls->lim.msReply;
    BOOL fChanged = FALSE;
    int iEnd;
    CHAR szLine[24];
    LONG lEvent;

    pls->is.ulTag++;
    snprintf(pls->szIdleTag, sizeof pls->szIdleTag, "a%lu", (unsigned long)pls->is.ulTag);
    snprintf(szLine, sizeof szLine, "%s IDLE\r\n", pls->szIdleTag);
    if (sock_send(&pls->mc.stream, szLine, strlen(szLine), msDeadline) != 0) return ROUND_LOST;
    lEvent = AwaitEvent(pls, 1u << IDLE_GO, msDeadline, &fChanged);
    if (lEvent < 0) return ROUND_LOST;
    PostState(pls->pl, PUSH_IDLING, 0);
    iEnd = fChanged ? ROUND_COUNT : WaitInIdle(pls, pflAsks);
    if (iEnd == ROUND_LOST || iEnd == ROUND_ASKED) return iEnd;
    /* DONE must have its tagged reply within the reply limit. */
    msDeadline = sock_clock_ms() + pls->lim.msReply;
    if (sock_send(&pls->mc.stream, "DONE\r\n", 6, msDeadline) != 0) return ROUND_LOST;
    if (AwaitEvent(pls, 1u << IDLE_DONE, msDeadline, &fChanged) < 0) {
        TraceLine("push: no reply to DONE: the link is dead");
        return ROUND_LOST;
    }
    return fChanged ? ROUND_COUNT : iEnd;
}

/* Rounds of IDLE on an open session until it is lost or the window asks
 * for its end; the asks of that end. */
static ULONG IdleUntilLost(LINKSESSION* pls, ULONG ulCount) {
    ULONG flAsks = 0, cReissues = 0;
    for (;;) {
        int iEnd = IdleRound(pls, &flAsks);
        ULONG ulNew = 0, ulCode;
        if (iEnd == ROUND_ASKED) return flAsks;
        if (iEnd == ROUND_LOST) return 0;
        if (iEnd == ROUND_REISSUE) {
            /* A token from the command lasts about an hour: a fresh one,
             * on a new connection, before that hour ends. */
            if (pls->pszSecret && ++cReissues >= PUSH_TOKEN_ROUNDS) {
                TraceLine("push: a fresh password or token from the command");
                return PUSH_ASK_REBUILD;
            }
            continue;
        }
        ulCode = Count(pls, &ulNew);
        if (ulCode != ST_OK || !FetchNews(pls)) return 0;
        /* A message read and another arrived: the same count, and news. */
        BOOL fNews = pls->cr.pMark && pls->cr.pMark->cFresh > 0;
        if (ulNew != ulCount || (flAsks & PUSH_ASK_COUNT) || fNews)
            PostCount(pls->pl, &pls->pf, ST_OK, ulNew, &pls->cr);
        ulCount = ulNew;
        flAsks &= ~(ULONG)PUSH_ASK_COUNT;
    }
}

/* ---- The thread ------------------------------------------------------------ */

/* One try: connect, count, IDLE until lost.  TRUE when it got as far as
 * the count (the link was up); *pulCode the code of a failed try,
 * *pflAsks the asks that ended it. */
static BOOL OneSession(LINKSESSION* pls, ULONG* pulCode, ULONG* pflAsks, BOOL* pfNoIdle) {
    ULONG ulCount = 0;
    *pulCode = OpenSession(pls, &ulCount, pfNoIdle);
    if (*pulCode != ST_OK) {
        CloseSession(pls, FALSE);
        return FALSE;
    }
    PostCount(pls->pl, &pls->pf, ST_OK, ulCount, &pls->cr);
    if (*pfNoIdle) {
        CloseSession(pls, TRUE);
        return TRUE;
    }
    *pflAsks = IdleUntilLost(pls, ulCount);
    CloseSession(pls, TRUE);
    return TRUE;
}

void PushTask(void* pv) {
    PUSHLINK* pl = (PUSHLINK*)pv;
    LINKSESSION* pls = new (std::nothrow) LINKSESSION;
    ULONG cFailed = 0;
    BOOL fShowFailure = TRUE; /* the first try, and each one asked for */
    HAB habTask = WinInitialize(0);
    HMQ hmqTask = WinCreateMsgQueue(habTask, 0);

    while (pls) {
        ULONG ulCode = ST_OK, flAsks = 0;
        BOOL fNoIdle = FALSE;
        memset(pls, 0, sizeof *pls);
        pls->pl = pl;
        pls->mc.stream.s = -1;
        if (OneSession(pls, &ulCode, &flAsks, &fNoIdle)) {
            cFailed = 0;
            fShowFailure = FALSE;
            if (fNoIdle) {
                PostState(pl, PUSH_NO_IDLE, 0);
                break;
            }
        } else if (ulCode == ST_SETTINGS_INCOMPLETE) {
            PostCount(pl, &pls->pf, ulCode, 0, &pls->cr);
            PostState(pl, PUSH_NO_IDLE, 0);
            break;
        } else {
            cFailed++;
            if (fShowFailure || cFailed >= PUSH_FAILS_SHOWN || ulCode == ST_PASS_REJECTED || ulCode == ST_USER_REJECTED)
                PostCount(pl, &pls->pf, ulCode, 0, &pls->cr);
        }
        if (flAsks & PUSH_ASK_STOP) break;
        if (!(flAsks & PUSH_ASK_REBUILD)) {
            BOOL fRejected = ulCode == ST_PASS_REJECTED || ulCode == ST_USER_REJECTED;
            PostState(pl, fRejected ? PUSH_REJECTED : PUSH_LOST, cFailed);
            flAsks = AwaitAsks(pl);
            if (flAsks & PUSH_ASK_STOP) break;
        }
        fShowFailure = (flAsks & PUSH_ASK_COUNT) != 0;
        if (flAsks & PUSH_ASK_REBUILD) cFailed = 0;
    }
    delete pls;
    WinDestroyMsgQueue(hmqTask);
    WinTerminate(habTask);
}
