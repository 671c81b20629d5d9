/*
 * notifymail.cpp - the desktop notification of new mail: the sender and
 * subject of at most the MARK_MAX_FRESH newest messages and "and N
 * more" (the check made them fit to be seen: ShowFreshMail); a click
 * starts the mail program as the mail button does.
 *
 * The notification goes out on a thread of its own: a notification
 * server that is slow or never answers holds up that thread, never the
 * window.
 */
#include <stdio.h>

#include <new>

#include <string>

#include "actions/actions.h"
#include "common/xmel.h"
#include "mailcheck/newmail.h"
#include "platform/doscalls.h"
#include "platform/notify.h"
#include "platform/pmwin.h"

/* On the notification module's thread: the window does the rest. */
static void Clicked(void) { WinPostMsg(hwndClient, UM_NOTIFYCLICK, 0, 0); }

/* A notification on its way: its own copy of the text. */
struct NOTIFYTEXT {
    std::string summary, body;
};
#define NOTIFY_STACK_SIZE 0x40000 /* the bus library's calls run here */

static void NotifyTask(void* pv) {
    NOTIFYTEXT* pnt = (NOTIFYTEXT*)pv;
    NotifyShow(pnt->summary.c_str(), pnt->body.c_str(), Clicked);
    delete pnt;
}

void NotifyNewMail(const MAILMARK* pm) {
    CHAR szSummary[64];
    std::string body;

    if (!pm || pm->cFresh == 0) return;
    snprintf(szSummary, sizeof szSummary, "%lu new message%s", (unsigned long)pm->cFresh, pm->cFresh == 1 ? "" : "s");
    /* The newest first. */
    for (auto it = pm->fresh.rbegin(); it != pm->fresh.rend(); ++it) {
        const std::string &from = it->first, &subject = it->second;
        if (!body.empty()) body += "\n";
        body += (from.empty() ? "(no sender)" : from) + ": " + (subject.empty() ? "(no subject)" : subject);
    }
    if (!pm->fresh.empty() && pm->cFresh > pm->fresh.size()) {
        CHAR szMore[40];
        snprintf(szMore, sizeof szMore, "\nand %lu more", (unsigned long)(pm->cFresh - pm->fresh.size()));
        body += szMore;
    }
    NOTIFYTEXT* pnt = new (std::nothrow) NOTIFYTEXT{szSummary, body};
    if (pnt && _beginthread(NotifyTask, NULL, NOTIFY_STACK_SIZE, pnt) == (TID)-1) delete pnt;
}
