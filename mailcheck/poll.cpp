/*
 * poll.cpp - StartPoll, the poll task and its report (poll.h).
 */
#include "mailcheck/poll.h"

#include <string.h>

#include <new>

#include "common/xmel.h"
#include "mailcheck/look.h"
#include "mailcheck/sasl.h"
#include "platform/doscalls.h"
#include "platform/pmwin.h"
#include "settings/extras.h"
#include "settings/settings.h"
#include "settings/tlsguard.h"

static_assert(sizeof CHECKFIELDS::szPasswordCommand == EXTRA_VALUE_SIZE);

/* ---- The report ------------------------------------------------------- */

/* The words of the reports whose status has not been taken yet, by their
 * poll's number: a report comes just before its status, so only the
 * checks that end at the same moment are ever here together.  A slot
 * that another poll took meanwhile leaves its status without words, never
 * with another poll's. */
#define WORDS_WAITING 8
struct WAITINGWORDS {
    BOOL fWaiting;
    USHORT usPoll;
    CHAR szWords[WORDS_SIZE];
};
static WAITINGWORDS aWaiting[WORDS_WAITING];
static CHAR szShownWords[WORDS_SIZE];

/* A report of a server or port the settings no longer name is stale: its
 * offer is not recorded, so that a slow check of the server the user left
 * cannot bring back the record the move forgot. */
static BOOL ReportNamesTheSettings(const CHECKREPORT* pcr) {
    LockSettings();
    BOOL fSame = strncmp(pcr->szServer, settings.szServer, sizeof settings.szServer) == 0 &&
                 strncmp(pcr->szPort, settings.szPort, sizeof settings.szPort) == 0;
    UnlockSettings();
    return fSame;
}

void RecordTlsOffer(const CHECKREPORT* pcr) {
    if (pcr->fTlsOffered && ReportNamesTheSettings(pcr)) TlsGuardRecord(pcr->szServer, pcr->szPort);
}

void ApplyCheckReport(CHECKREPORT* pcr) {
    if (!pcr) return;
    WAITINGWORDS* pw = &aWaiting[pcr->usPoll % WORDS_WAITING];
    pw->fWaiting = TRUE;
    pw->usPoll = pcr->usPoll;
    memcpy(pw->szWords, pcr->szWords, sizeof pw->szWords);
    pw->szWords[sizeof pw->szWords - 1] = '\0';
    RecordTlsOffer(pcr);
    KeepMark(pcr->pMark);
    delete pcr;
}

void TakeServerWords(USHORT usPoll, BOOL fShown) {
    WAITINGWORDS* pw = &aWaiting[usPoll % WORDS_WAITING];
    BOOL fHere = pw->fWaiting && pw->usPoll == usPoll;

    if (fShown) memcpy(szShownWords, fHere ? pw->szWords : "", fHere ? sizeof szShownWords : 1);
    if (fHere) memset(pw, 0, sizeof *pw);
}

PCSZ QueryServerWords(void) { return szShownWords; }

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
    ExtraQuery(EXTRA_PASSWORD_COMMAND, pf->szPasswordCommand, sizeof pf->szPasswordCommand);
    {
        CHAR szAuth[16];
        ExtraQuery(EXTRA_AUTH, szAuth, sizeof szAuth);
        pf->ulAuth = AuthFromText(szAuth);
        ExtraQuery(EXTRA_COUNT, szAuth, sizeof szAuth);
        pf->ulCountMode = CountModeFromText(szAuth);
        ExtraQuery(EXTRA_NOTIFY, szAuth, sizeof szAuth);
        pf->fNotify = strcmp(szAuth, "on") == 0;
    }
    ExtraQuery(EXTRA_CERTIFICATE, pf->szCertificate, sizeof pf->szCertificate);
    pf->pszSecret = NULL;
    pf->pLook = NULL;
    pf->pSince = NULL;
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
    std::shared_ptr<const MAILMARK> spLook = QueryLook(&pf);
    std::shared_ptr<const MAILMARK> spSince = QueryNewest(&pf);
    pf.pLook = spLook.get();
    pf.pSince = spSince.get();
    ulCode = CheckMailboxEx(&pf, &cr);
    cr.usPoll = (USHORT)(uintptr_t)arg;
    if (cr.pMark) cr.pMark->mailbox = LookMailbox(&pf);
    /* The report goes first: the window has it when the status comes. */
    pcr = new (std::nothrow) CHECKREPORT(cr);
    if (!pcr) delete cr.pMark;
    if (pcr && !WinPostMsg(hwndClient, UM_CHECKREPORT, MPFROMP(pcr), 0)) {
        delete pcr->pMark;
        delete pcr;
    }
    /* With the poll's number (see StartPoll). */
    WinPostMsg(hwndClient, UM_MAILSTATUS, MailStatusMp1(cr.ulCount), MailStatusMp2(ulCode, cr.usPoll));
    explicit_bzero(&pf, sizeof pf);

    WinDestroyMsgQueue(hmqTask);
    WinTerminate(habTask);
}

/* A check under way shows as "Checking..." in the tooltip until its
 * UM_MAILSTATUS comes (ApplyMailStatus counts it off with PollReported). */
ULONG ulChecksRunning = 0;

void PollReported(void) {
    if (ulChecksRunning > 0) ulChecksRunning--;
}

/* Each poll has a number (1 to 65535, then round again; 0 is no poll):
 * the window drops a report older than the newest it has shown. */
static USHORT usPolls = 0;

void ResetPollState(void) {
    usPolls = 0;
    ulChecksRunning = 0;
    memset(aWaiting, 0, sizeof aWaiting);
    memset(szShownWords, 0, sizeof szShownWords);
    ResetLookState();
}

void StartPoll(void) {
    if (++usPolls == 0) usPolls = 1;
    /* What `xmel --set` changed since counts from this check on, and so
     * does an offer `xmel --check` recorded since. */
    ExtrasLoad();
    LoadLook();
    TlsGuardRefresh();
    if (_beginthread(PollTask, NULL, TASK_STACK_SIZE, (void*)(uintptr_t)usPolls) != (TID)-1) ulChecksRunning++;
}
