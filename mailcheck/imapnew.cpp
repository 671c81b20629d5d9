/*
 * imapnew.cpp - the IMAP counts beside the unseen one: every message
 * (EXISTS of EXAMINE) and the messages since the last look (UID FETCH
 * from the look's UIDNEXT on), asked in one write behind STATUS.
 */
#include <stdio.h>
#include <string.h>

#include <new>

#include "mailcheck/imapsession.h"
#include "mailcheck/newmail.h"
#include "platform/sockets.h"
#include "platform/trace.h"

static void TakeUntagged(void* pv, const CHAR* pch, ULONG cb) { ScanImapUntagged((IMAPNEWSCAN*)pv, pch, cb); }

void ImapScanInto(IMAPSESSION* ps, IMAPNEWSCAN* pscan) {
    ps->pfnUntagged = pscan ? TakeUntagged : NULL;
    ps->pvUntagged = pscan;
}

int ImapScanCommand(IMAPSESSION* ps, PCSZ pszCommand, IMAPNEWSCAN* pscan, ULONG msStep, uint64_t msCheckDeadline) {
    ImapScanInto(ps, pscan);
    int iReply = ImapCommand(ps, pszCommand, msStep, msCheckDeadline, NULL);
    ImapScanInto(ps, NULL);
    return iReply;
}

/* EXAMINE, UID FETCH from ulFrom on (0: none) and the headers from
 * pscan->ulSince on (0: none), in one write; the reply that ends them:
 * REPLY_OK when all were taken. */
static int ExamineAndFetch(IMAPSESSION* ps, ULONG ulFrom, IMAPNEWSCAN* pscan, uint64_t msDeadline) {
    CHAR achLine[sizeof ps->szQuoted + 200];
    int cch, iReply;
    ULONG cFetches = (ulFrom > 0) + (pscan->ulSince > 0);

    cch = snprintf(achLine, sizeof achLine, "a%lu EXAMINE %s\r\n", (unsigned long)ps->ulTag + 1, ps->szQuoted);
    if (ulFrom > 0) {
        cch += snprintf(achLine + cch, sizeof achLine - cch, "a%lu UID FETCH %lu:* (UID)\r\n",
                        (unsigned long)ps->ulTag + 2, (unsigned long)ulFrom);
        TraceLine("EXAMINE and UID FETCH in one write");
    }
    if (pscan->ulSince > 0)
        cch += snprintf(achLine + cch, sizeof achLine - cch, "a%lu " IMAP_FRESH_FETCH "\r\n",
                        (unsigned long)ps->ulTag + 1 + cFetches, (unsigned long)pscan->ulSince);
    sock_send(ps->pstream, achLine, (size_t)cch, msDeadline);
    pscan->ulFrom = ulFrom;
    ImapScanInto(ps, pscan);
    ImapNextTag(ps);
    iReply = ImapAwaitReply(ps, "EXAMINE", msDeadline, FALSE, NULL);
    for (ULONG i = 0; i < cFetches && iReply != REPLY_NONE; i++) {
        ImapNextTag(ps);
        int iFetch = ImapAwaitReply(ps, "UID FETCH", msDeadline, FALSE, NULL);
        if (iReply == REPLY_OK || iFetch == REPLY_NONE) iReply = iFetch;
    }
    ImapScanInto(ps, NULL);
    return iReply;
}

/* The count since the look, or the unseen one where there is no look to
 * count from; the mark of what the server said. */
static void CountSinceLook(IMAPSESSION* ps, const MAILMARK* pLook, BOOL fTaken, const IMAPNEWSCAN* pscan) {
    if (!pLook) {
        TraceLine("no look at this mailbox yet: counting the unseen messages");
    } else if (!fTaken) {
        TraceLine("EXAMINE or UID FETCH refused: counting the unseen messages");
    } else if (pscan->ulValidity != pLook->ulValidity) {
        TraceLine("UIDVALIDITY changed since the look: every unseen message counts as new");
    } else {
        TraceLine("%lu new since the look (UID %lu on)", (unsigned long)pscan->cAbove, (unsigned long)pLook->ulNext);
        ps->pcr->ulCount = pscan->cAbove > 99 ? 99 : pscan->cAbove;
    }
}

ULONG ImapCountAgain(IMAPSESSION* ps, const CHECKFIELDS* pf, LONG lUnseen, const CHECKLIMITS* ppl,
                     uint64_t msCheckDeadline) {
    uint64_t msDeadline = StepDeadline(ppl->msReply, msCheckDeadline);
    const MAILMARK* pLook = pf->pLook && pf->pLook->fImap && pf->pLook->ulNext > 0 ? pf->pLook : NULL;
    const MAILMARK* pSince = pf->fNotify && pf->pSince && pf->pSince->fImap ? pf->pSince : NULL;
    BOOL fNew = pf->ulCountMode == COUNT_NEW;
    IMAPNEWSCAN scan;
    int iReply;
    MAILMARK* pm = new (std::nothrow) MAILMARK();

    memset(&scan, 0, sizeof scan);
    if (!pm) return ST_STAT_REJECTED;
    scan.ulSince = pSince ? pSince->ulNext : 0;
    scan.pFresh = pm;
    iReply = ExamineAndFetch(ps, fNew && pLook ? pLook->ulNext : 0, &scan, msDeadline);
    if (iReply == REPLY_NONE) {
        delete pm;
        return ST_STAT_REJECTED;
    }
    ps->pcr->ulCount = (ULONG)lUnseen;
    /* The mark of what the server said; what came since the check before
     * only where the mailbox is the same one. */
    if (iReply == REPLY_OK && scan.ulValidity != 0 && scan.ulNext != 0) {
        pm->fImap = TRUE;
        pm->ulValidity = scan.ulValidity;
        pm->ulNext = scan.ulNext;
        if (!pSince || pSince->ulValidity != scan.ulValidity) {
            pm->fresh.clear();
            pm->cFresh = 0;
        }
        ps->pcr->pMark = pm;
    } else {
        delete pm;
    }
    /* With the unseen count the mailbox was examined for the
     * notification alone: that count stands. */
    if (fNew) {
        CountSinceLook(ps, pLook, iReply == REPLY_OK, &scan);
    } else if (pf->ulCountMode == COUNT_ALL) {
        if (iReply == REPLY_OK && scan.fExists) {
            TraceLine("EXAMINE: %lu messages", (unsigned long)scan.ulExists);
            ps->pcr->ulCount = scan.ulExists > 99 ? 99 : scan.ulExists;
        } else {
            TraceLine("EXAMINE gave no count of all messages: counting the unseen ones");
        }
    }
    return ST_OK;
}
