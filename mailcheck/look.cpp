/*
 * look.cpp - the user's last look, in memory and in the profile (look.h).
 */
#include "mailcheck/look.h"

#include <stdio.h>
#include <string.h>

#include <mutex>

#include "common/xmel.h"
#include "platform/pmshapi.h"

// Keeps two marks behind one mutex: the newest check's result and the user's look. KeepMark
// replaces the first, MarkLooked writes it to the profile and then makes it the second, and
// LoadLook restores the second from the profile. Queries hand out shared pointers, and only when
// the mark's mailbox text equals that of the fields asked about.
#define KEY_MAILBOX "mailbox"
#define KEY_IMAP "imap" /* "UIDVALIDITY UIDNEXT" */
#define KEY_POP3 "pop3" /* the hashes, 8 bytes each in the machine's order */

static std::mutex mtxLook;
static std::shared_ptr<const MAILMARK> spLook;
static std::shared_ptr<const MAILMARK> spNewest;

std::string LookMailbox(const CHECKFIELDS* pf) {
    return std::string(pf->szServer) + "\n" + pf->szPort + "\n" + pf->szUser;
}

/* The look stored in an open profile, or NULL. */
static MAILMARK* ReadLook(HINI hini) {
    CHAR szText[256];
    ULONG cb = sizeof szText;
    unsigned long ulValidity, ulNext;
    MAILMARK* pm = new MAILMARK();

    // Without a terminated name the mailbox stays empty and matches no query, since LookMailbox's
    // text holds at least two line breaks.
    if (PrfQueryProfileData(hini, LOOK_APP, KEY_MAILBOX, szText, &cb) && cb > 0 && szText[cb - 1] == '\0')
        pm->mailbox = szText;
    cb = sizeof szText;
    // IMAP is tried first; a UIDNEXT of 0 or one beyond 32 bits falls through to the POP3 hashes.
    if (PrfQueryProfileData(hini, LOOK_APP, KEY_IMAP, szText, &cb) && cb > 0 && szText[cb - 1] == '\0' &&
        sscanf(szText, "%lu %lu", &ulValidity, &ulNext) == 2 && ulNext > 0 && ulNext <= 0xFFFFFFFFul) {
        pm->fImap = TRUE;
        pm->ulValidity = (ULONG)ulValidity;
        pm->ulNext = (ULONG)ulNext;
        return pm;
    }
    // 24 bytes are three hashes, 20 are refused; a stored size of 0 is a look at an empty mailbox.
    if (PrfQueryProfileSize(hini, LOOK_APP, KEY_POP3, &cb) && cb % 8 == 0 && cb / 8 <= MARK_MAX_UIDLS) {
        pm->uidls.resize(cb / 8);
        if (cb == 0 || PrfQueryProfileData(hini, LOOK_APP, KEY_POP3, pm->uidls.data(), &cb)) {
            SortMark(pm);
            return pm;
        }
    }
    delete pm;
    return NULL;
}

void LoadLook(void) {
    HINI hini = PrfOpenProfile(hab, szProfilePath);
    MAILMARK* pm = ReadLook(hini);
    PrfCloseProfile(hini);
    // Locked only after the file is read, so queries never wait for the disk.
    std::lock_guard<std::mutex> lock(mtxLook);
    spLook.reset(pm);
}

std::shared_ptr<const MAILMARK> QueryLook(const CHECKFIELDS* pf) {
    std::string mailbox = LookMailbox(pf);
    std::lock_guard<std::mutex> lock(mtxLook);
    if (!spLook || spLook->mailbox != mailbox) return NULL;
    // The caller's copy keeps the mark alive even if another replaces it.
    return spLook;
}

std::shared_ptr<const MAILMARK> QueryNewest(const CHECKFIELDS* pf) {
    std::string mailbox = LookMailbox(pf);
    std::lock_guard<std::mutex> lock(mtxLook);
    if (!spNewest || spNewest->mailbox != mailbox) return NULL;
    return spNewest;
}

void KeepMark(MAILMARK* pm) {
    // A check without a mark leaves the previous newest one in place.
    if (!pm) return;
    std::lock_guard<std::mutex> lock(mtxLook);
    spNewest.reset(pm);
}

BOOL MarkLooked(void) {
    CHAR szText[32];
    std::shared_ptr<const MAILMARK> spNew;
    {
        std::lock_guard<std::mutex> lock(mtxLook);
        // This copy lets the profile be written without holding the lock.
        spNew = spNewest;
    }
    if (!spNew) return FALSE;
    HINI hini = PrfOpenProfile(hab, szProfilePath);
    PrfWriteProfileData(hini, LOOK_APP, KEY_MAILBOX, spNew->mailbox.c_str(), (ULONG)spNew->mailbox.size() + 1);
    if (spNew->fImap) {
        snprintf(szText, sizeof szText, "%lu %lu", (unsigned long)spNew->ulValidity, (unsigned long)spNew->ulNext);
        PrfWriteProfileData(hini, LOOK_APP, KEY_IMAP, szText, (ULONG)strlen(szText) + 1);
        PrfWriteProfileData(hini, LOOK_APP, KEY_POP3, NULL, 0);
    } else {
        // A leftover IMAP entry would win over the hashes in ReadLook.
        PrfWriteProfileData(hini, LOOK_APP, KEY_IMAP, NULL, 0);
        /* An empty mailbox is a look too: zero bytes, not none. */
        const void* pv = spNew->uidls.empty() ? (const void*)"" : (const void*)spNew->uidls.data();
        PrfWriteProfileData(hini, LOOK_APP, KEY_POP3, pv, (ULONG)(spNew->uidls.size() * 8));
    }
    PrfCloseProfile(hini);
    std::lock_guard<std::mutex> lock(mtxLook);
    spLook = spNew;
    return TRUE;
}

void ResetLookState(void) {
    std::lock_guard<std::mutex> lock(mtxLook);
    spNewest.reset();
    spLook.reset();
}
