/*
 * notifymail.cpp - the desktop notification of new mail: the sender and
 * subject of at most the MARK_MAX_FRESH newest messages and "and N
 * more" (the check made them fit to be seen: ShowFreshMail); a click
 * starts the mail program as the mail button does.
 */
#include <stdio.h>

#include <string>

#include "actions/actions.h"
#include "common/xmel.h"
#include "mailcheck/newmail.h"
#include "platform/notify.h"
#include "platform/pmwin.h"

/* On the notification module's thread: the window does the rest. */
static void Clicked(void) { WinPostMsg(hwndClient, UM_NOTIFYCLICK, 0, 0); }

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
    NotifyShow(szSummary, body.c_str(), Clicked);
}
