/*
 * look.h - the user's last look at the mailbox, for the "new since I
 * looked" count (mailcheck/newmail.h): the mark of the newest check
 * becomes the look when the user starts the mail program, and is kept in
 * the profile beside the record (application LOOK_APP), so that it
 * outlives the window.
 *
 * A look belongs to one mailbox (server, port and user): a check of
 * another one has no look.  The POP3 look holds a hash per message, at
 * most MARK_MAX_UIDLS of them.
 *
 * Threads: QueryLook from any thread; the rest on the main thread.
 */
#ifndef XMEL_LOOK_H
#define XMEL_LOOK_H

#include <memory>
#include <string>

#include "mailcheck/check.h"
#include "mailcheck/newmail.h"

#define LOOK_APP "XMELN"

/* The mailbox the fields name, as a look records it. */
std::string LookMailbox(const CHECKFIELDS* pf);
/* Reads the look from the profile file szProfilePath. */
void LoadLook(void);
/* The look at the mailbox of pf, or NULL. */
std::shared_ptr<const MAILMARK> QueryLook(const CHECKFIELDS* pf);
/* The newest mark of the mailbox of pf (what the check before saw), or
 * NULL. */
std::shared_ptr<const MAILMARK> QueryNewest(const CHECKFIELDS* pf);
/* Keeps the mark of a check that succeeded (taken over; NULL: none) as
 * the newest. */
void KeepMark(MAILMARK* pm);
/* The user looks: the newest mark becomes the look, in memory and in the
 * profile.  FALSE when there was no mark to make one of. */
BOOL MarkLooked(void);
/* Back to a new process's state: no look, no mark. */
void ResetLookState(void);

#endif
