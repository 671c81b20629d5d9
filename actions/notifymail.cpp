/*
 * notifymail.cpp - the desktop notification of new mail: the sender and
 * subject of at most the MARK_MAX_FRESH newest messages and "and N
 * more", their encoded words decoded, each shown as the server's words
 * are (control characters, bidi controls and what is not UTF-8 as '?',
 * cut at 80 characters); a click starts the mail program as the mail
 * button does.
 */
#include <stdio.h>

#include <string>

#include "actions/actions.h"
#include "common/xmel.h"
#include "mailcheck/newmail.h"
#include "mailcheck/words.h"
#include "platform/notify.h"
#include "platform/pmwin.h"

/* On the notification module's thread: the window does the rest. */
static void Clicked(void) { WinPostMsg(hwndClient, UM_NOTIFYCLICK, 0, 0); }

/* The bidi controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066
 * to U+2069), which would turn the text around it, each as '?'. */
static std::string WithoutBidi(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        const unsigned char* p = (const unsigned char*)text.c_str() + i;
        BOOL f3 = i + 2 < text.size() && p[0] == 0xE2 &&
                  ((p[1] == 0x80 && (p[2] == 0x8E || p[2] == 0x8F || (p[2] >= 0xAA && p[2] <= 0xAE))) ||
                   (p[1] == 0x81 && p[2] >= 0xA6 && p[2] <= 0xA9));
        BOOL f2 = i + 1 < text.size() && p[0] == 0xD8 && p[1] == 0x9C;
        if (f3 || f2) {
            out += '?';
            i += f3 ? 2 : 1;
        } else {
            out += text[i];
        }
    }
    return out;
}

/* A raw header value as one line the user may see. */
static std::string Shown(const std::string& raw) {
    CHAR szWords[WORDS_SIZE];
    std::string decoded = DecodeHeaderText(raw);
    ServerWords(("- " + decoded).c_str(), NULL, szWords, sizeof szWords);
    return WithoutBidi(szWords);
}

void NotifyNewMail(const MAILMARK* pm) {
    CHAR szSummary[64];
    std::string body;

    if (!pm || pm->cFresh == 0) return;
    snprintf(szSummary, sizeof szSummary, "%lu new message%s", (unsigned long)pm->cFresh, pm->cFresh == 1 ? "" : "s");
    /* The newest first. */
    for (auto it = pm->fresh.rbegin(); it != pm->fresh.rend(); ++it) {
        std::string from = Shown(it->first), subject = Shown(it->second);
        if (!body.empty()) body += "\n";
        body += (from.empty() ? "(no sender)" : from) + ": " + (subject.empty() ? "(no subject)" : subject);
    }
    if (pm->cFresh > pm->fresh.size()) {
        CHAR szMore[40];
        snprintf(szMore, sizeof szMore, "\nand %lu more", (unsigned long)(pm->cFresh - pm->fresh.size()));
        body += szMore;
    }
    NotifyShow(szSummary, body.c_str(), Clicked);
}
