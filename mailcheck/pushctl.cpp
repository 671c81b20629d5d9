/*
 * pushctl.cpp - the window's side of the push link (push.h): starting
 * and ending it, the asks, and the schedule on the timer TID_PUSH.
 * Main thread only.
 */
#include <string.h>

#include <new>

#include "common/xmel.h"
#include "mailcheck/newmail.h"
#include "mailcheck/poll.h"
#include "mailcheck/pushlink.h"
#include "platform/clock.h"
#include "platform/doscalls.h"
#include "platform/pmwin.h"
#include "settings/extras.h"
#include "settings/settings.h"

static PUSHLINK* plLink = NULL;
static ULONG ulLinkState = 0;
static BOOL fProved = FALSE;
static uint64_t msProved = 0;
/* The server, port and user found without IDLE (or with fields the link
 * cannot use): polled as before until the fields change. */
static BOOL fNoIdle = FALSE;
static CHECKFIELDS cfNoIdle;
/* The fields the link was started or last rebuilt with. */
static CHECKFIELDS cfLink;

ULONG PushBackoffMs(ULONG cFailed) {
    static const ULONG amsBackoff[] = {1000, 5000, 30000};
    return cFailed < 3 ? amsBackoff[cFailed] : 5u * 60000u;
}

BOOL PushSettingOn(void) {
    CHAR szValue[8];
    /* The link counts the unseen messages; the other counts are the
     * poll's. */
    ExtraQuery(EXTRA_COUNT, szValue, sizeof szValue);
    if (CountModeFromText(szValue) != COUNT_UNSEEN) return FALSE;
    ExtraQuery(EXTRA_PUSH, szValue, sizeof szValue);
    return strcmp(szValue, "off") != 0;
}

/* The two sets of fields name the same mailbox the same way. */
static BOOL SameMailbox(const CHECKFIELDS* pa, const CHECKFIELDS* pb) {
    return strcmp(pa->szServer, pb->szServer) == 0 && strcmp(pa->szPort, pb->szPort) == 0 &&
           strcmp(pa->szUser, pb->szUser) == 0 && strcmp(pa->szPassword, pb->szPassword) == 0 &&
           strcmp(pa->szPasswordCommand, pb->szPasswordCommand) == 0;
}

/* Push on and an IMAP server in the settings, whatever the server says. */
static BOOL PushConfigured(CHECKFIELDS* pcf) {
    USHORT usPort;
    PCSZ pszHost;
    ULONG ulProto;
    CopyCheckFields(pcf);
    ulProto = FieldsProtocol(pcf, &usPort, &pszHost);
    if (ulProto != PROTO_IMAP && ulProto != PROTO_IMAPS) return FALSE;
    return PushSettingOn();
}

BOOL PushWanted(void) {
    CHECKFIELDS cf;
    BOOL fWanted;
    ExtrasLoad(); /* what xmel --set changed counts from here on */
    fWanted = PushConfigured(&cf) && cf.szServer[0] && cf.szPort[0] && cf.szUser[0] &&
              (cf.szPassword[0] || cf.szPasswordCommand[0]) && !(fNoIdle && SameMailbox(&cf, &cfNoIdle));
    explicit_bzero(&cf, sizeof cf);
    return fWanted;
}

BOOL PushInPlay(void) {
    CHECKFIELDS cf;
    BOOL fInPlay = plLink != NULL || PushConfigured(&cf);
    explicit_bzero(&cf, sizeof cf);
    return fInPlay;
}

BOOL PushRunning(void) { return plLink != NULL; }

static void Ask(ULONG flAsk) {
    if (!plLink) return;
    plLink->mtx.lock();
    plLink->flAsks |= flAsk;
    /* A rebuild or the end must not wait for a step's deadline. */
    if (flAsk & (PUSH_ASK_REBUILD | PUSH_ASK_STOP)) sock_interrupt(plLink->sActive);
    plLink->mtx.unlock();
    sock_wake_signal(&plLink->wake);
}

void PushStart(HWND hwnd) {
    PUSHLINK* pl;
    if (plLink) return;
    pl = new (std::nothrow) PUSHLINK;
    if (!pl) return;
    pl->flAsks = 0;
    pl->sActive = -1;
    pl->cConnections.store(0);
    pl->hwnd = hwnd;
    if (sock_wake_open(&pl->wake) != 0) {
        delete pl;
        return;
    }
    ulLinkState = 0;
    fProved = FALSE;
    CopyCheckFields(&cfLink);
    plLink = pl;
    pl->pThread = DosStartWaitedThread(PushTask, TASK_STACK_SIZE, pl);
    if (!pl->pThread) {
        plLink = NULL;
        sock_wake_close(&pl->wake);
        delete pl;
    }
}

void PushStop(void) {
    PUSHLINK* pl = plLink;
    if (!pl) return;
    Ask(PUSH_ASK_STOP);
    DosWaitThreadEnd(pl->pThread);
    plLink = NULL;
    sock_wake_close(&pl->wake);
    delete pl;
    if (hwndClient) WinStopTimer(hab, hwndClient, TID_PUSH);
    ulLinkState = 0;
    explicit_bzero(&cfLink, sizeof cfLink);
}

void PushCountNow(void) { Ask(PUSH_ASK_COUNT); }

void PushRebuild(void) {
    if (ulLinkState != PUSH_REJECTED) Ask(PUSH_ASK_REBUILD);
}

void PushFieldsChanged(HWND hwnd) {
    CHECKFIELDS cf;
    BOOL fSame;
    CopyCheckFields(&cf);
    if (fNoIdle && !SameMailbox(&cf, &cfNoIdle)) fNoIdle = FALSE;
    fSame = SameMailbox(&cf, &cfLink);
    explicit_bzero(&cf, sizeof cf);
    if (!PushWanted())
        PushStop();
    else if (!plLink)
        PushStart(hwnd);
    else if (!fSame) {
        CopyCheckFields(&cfLink);
        Ask(PUSH_ASK_REBUILD);
    }
}

BOOL PushProvedWithin(ULONG ms) { return plLink && fProved && platform::GetClock().NowMs() < msProved + ms; }

void PushStateChanged(HWND hwnd, ULONG ulState, ULONG cFailed) {
    if (!plLink) return;
    ulLinkState = ulState;
    switch (ulState) {
    case PUSH_IDLING:
        fProved = TRUE;
        msProved = platform::GetClock().NowMs();
        WinStartTimer(hab, hwnd, TID_PUSH, PUSH_REISSUE_MS);
        break;
    case PUSH_LOST:
        WinStartTimer(hab, hwnd, TID_PUSH, PushBackoffMs(cFailed));
        break;
    case PUSH_REJECTED:
        WinStartTimer(hab, hwnd, TID_PUSH, PUSH_REJECTED_MS);
        break;
    case PUSH_NO_IDLE:
        CopyCheckFields(&cfNoIdle);
        fNoIdle = TRUE;
        PushStop();
        break;
    }
}

void PushTimer(HWND hwnd) {
    WinStopTimer(hab, hwnd, TID_PUSH);
    Ask(ulLinkState == PUSH_IDLING ? PUSH_ASK_REISSUE : PUSH_ASK_CONNECT);
}

void ResetPushState(void) {
    plLink = NULL;
    ulLinkState = 0;
    fProved = FALSE;
    msProved = 0;
    fNoIdle = FALSE;
    explicit_bzero(&cfNoIdle, sizeof cfNoIdle);
    explicit_bzero(&cfLink, sizeof cfLink);
}

ULONG PushConnections(void) { return plLink ? plLink->cConnections.load() : 0; }

ULONG PushState(void) { return ulLinkState; }
