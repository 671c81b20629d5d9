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

/* EXAMINE, and UID FETCH from ulFrom on (0: none), in one write; the
 * reply that ends the two: REPLY_OK when both were taken. */
static int ExamineAndFetch(IMAPSESSION* ps, ULONG ulFrom, IMAPNEWSCAN* pscan, uint64_t msDeadline) {
    CHAR achLine[sizeof ps->szQuoted + 80];
    int cch, iReply;

    cch = snprintf(achLine, sizeof achLine, "a%lu EXAMINE %s\r\n", (unsigned long)ps->ulTag + 1, ps->szQuoted);
    if (ulFrom > 0) {
        cch += snprintf(achLine + cch, sizeof achLine - cch, "a%lu UID FETCH %lu:* (UID)\r\n",
                        (unsigned long)ps->ulTag + 2, (unsigned long)ulFrom);
        TraceLine("EXAMINE and UID FETCH in one write");
    }
    sock_send(ps->pstream, achLine, (size_t)cch, msDeadline);
    pscan->ulFrom = ulFrom;
    ps->pfnUntagged = TakeUntagged;
    ps->pvUntagged = pscan;
    ImapNextTag(ps);
    iReply = ImapAwaitReply(ps, "EXAMINE", msDeadline, FALSE, NULL);
    if (ulFrom > 0 && iReply != REPLY_NONE) {
        ImapNextTag(ps);
        int iFetch = ImapAwaitReply(ps, "UID FETCH", msDeadline, FALSE, NULL);
        if (iReply == REPLY_OK) iReply = iFetch;
    }
    ps->pfnUntagged = NULL;
    ps->pvUntagged = NULL;
    return iReply;
}

/* The count since the look, or the unseen one where there is no look to
 * count from; the mark of what the server said. */
static void CountSinceLook(IMAPSESSION* ps, const MAILMARK* pLook, BOOL fTaken, const IMAPNEWSCAN* pscan) {
    if (fTaken && pscan->ulValidity != 0 && pscan->ulNext != 0) {
        MAILMARK* pm = new (std::nothrow) MAILMARK();
        if (pm) {
            pm->fImap = TRUE;
            pm->ulValidity = pscan->ulValidity;
            pm->ulNext = pscan->ulNext;
        }
        ps->pcr->pMark = pm;
    }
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
    BOOL fNew = pf->ulCountMode == COUNT_NEW;
    IMAPNEWSCAN scan;
    int iReply;

    memset(&scan, 0, sizeof scan);
    iReply = ExamineAndFetch(ps, fNew && pLook ? pLook->ulNext : 0, &scan, msDeadline);
    if (iReply == REPLY_NONE) return ST_STAT_REJECTED;
    ps->pcr->ulCount = (ULONG)lUnseen;
    if (fNew) {
        CountSinceLook(ps, pLook, iReply == REPLY_OK, &scan);
    } else if (iReply == REPLY_OK && scan.fExists) {
        TraceLine("EXAMINE: %lu messages", (unsigned long)scan.ulExists);
        ps->pcr->ulCount = scan.ulExists > 99 ? 99 : scan.ulExists;
    } else {
        TraceLine("EXAMINE gave no count of all messages: counting the unseen ones");
    }
    return ST_OK;
}
