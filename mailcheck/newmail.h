/*
 * newmail.h - the "new since I looked" count: what a check saw of the
 * mailbox (the mark: IMAP's UIDVALIDITY and UIDNEXT, or a hash of each
 * POP3 UIDL), and the count against the mark of the user's last look.
 *
 * A check in COUNT_NEW mode hands back a mark of what it saw; the window
 * keeps the newest one, and starting the mail program makes it the look
 * (mailcheck/look.h stores it beside the record).  The next checks count
 * what is not in the look: IMAP the messages with a UID at or above the
 * look's UIDNEXT (everything unseen when UIDVALIDITY changed), POP3 the
 * UIDLs whose hash the look does not hold.
 */
#ifndef XMEL_NEWMAIL_H
#define XMEL_NEWMAIL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/os2def.h"

/* What the picture counts. */
#define COUNT_UNSEEN 0 /* IMAP: the unseen messages; POP3: all (it knows no seen) */
#define COUNT_ALL 1    /* every message */
#define COUNT_NEW 2    /* the messages since the last look */

/* The mode of a value of the count setting ("" and unknown: unseen). */
ULONG CountModeFromText(PCSZ pszValue);

/* The most UIDLs a mark holds: a mailbox beyond it is marked by its
 * newest ones (the last of the listing), where new mail arrives. */
#define MARK_MAX_UIDLS 8191 /* the hashes fit one profile value (65535 bytes) */

struct MAILMARK {
    BOOL fImap = FALSE;
    ULONG ulValidity = 0; /* IMAP: 0 when the server named none */
    ULONG ulNext = 0;
    std::vector<uint64_t> uidls; /* POP3: sorted, each once */
    std::string mailbox;         /* whose (mailcheck/look.h) */
    /* With notifications: the sender and subject of the newest messages
     * since the check before, at most MARK_MAX_FRESH, oldest first (as
     * the server sent them, and after the check as the user may see
     * them: ShowFreshMail); and how many came in all. */
    std::vector<std::pair<std::string, std::string>> fresh;
    ULONG cFresh = 0;
};
#define MARK_MAX_FRESH 5
#define FRESH_FIELD_MAX 300 /* the bytes kept of a raw header value */

/* The hash of one UIDL (its bytes as the server sent them). */
uint64_t UidlHash(const CHAR* pch, size_t cch);

/* ---- POP3: a UIDL listing as it is read ---- */
struct UIDLLISTING {
    /* The message number and UIDL hash of each line, in the server's
     * order; only the last MARK_MAX_UIDLS count (MarkListing). */
    std::vector<std::pair<ULONG, uint64_t>> lines;
};
/* Adds one line of a UIDL listing ("n uidl"); FALSE for a line that
 * holds none. */
BOOL AddListingLine(UIDLLISTING* pl, PCSZ pszLine);
/* Keeps the listing's last MARK_MAX_UIDLS lines, and their hashes,
 * sorted and each once, as pm's. */
void MarkListing(MAILMARK* pm, UIDLLISTING* pl);
/* How many messages of the (marked) listing pOld does not hold; with
 * pNewest, the numbers of the newest MARK_MAX_FRESH of them, oldest
 * first. */
ULONG ListedNotIn(const MAILMARK* pOld, const UIDLLISTING* pl, std::vector<ULONG>* pNewest);
/* Sorts a mark's hashes and drops the repeats. */
void SortMark(MAILMARK* pm);

/* The fresh messages' sender and subject as the user may see them: the
 * encoded words decoded, then the password masked in every form it may
 * have been sent in, control characters, bidi controls and what is not
 * UTF-8 as '?', each cut at 80 characters. */
void ShowFreshMail(MAILMARK* pm, PCSZ pszPassword);

/* ---- IMAP: what the untagged responses of EXAMINE and UID FETCH say ---- */
struct IMAPNEWSCAN {
    ULONG ulValidity; /* [UIDVALIDITY n]; 0: none seen */
    ULONG ulNext;     /* [UIDNEXT n]; 0: none seen */
    ULONG ulExists;   /* n EXISTS */
    BOOL fExists;
    ULONG ulFrom;     /* the UIDs counted start here */
    ULONG cAbove;     /* FETCH responses with a UID at or above ulFrom */
    ULONG ulHighest;  /* the highest UID of a FETCH response */
    ULONG ulSince;    /* the headers kept are of UIDs from here on */
    MAILMARK* pFresh; /* where they go (NULL: none) */
};
/* The From and Subject values of a header block (unfolded, each cut at
 * FRESH_FIELD_MAX bytes) added to pm's fresh messages. */
void AddFreshHeaders(MAILMARK* pm, const CHAR* pch, size_t cb);
/* Takes one untagged response (cb bytes from its "*"). */
void ScanImapUntagged(IMAPNEWSCAN* pscan, const CHAR* pch, ULONG cb);

#endif
