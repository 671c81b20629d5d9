/*
 * push.h - the push link: one IMAP connection that waits in IDLE on the
 * inbox, so that the count changes within moments of new mail.
 *
 * For an IMAP profile with push on (the profile key `push`), the window
 * starts the link instead of its first poll.  The link runs on a thread
 * of its own: it connects and signs in as a check does, and when the
 * server lists IDLE it selects the inbox read-only (EXAMINE), counts the
 * unseen mail and waits in IDLE, in one poll() without a time limit of
 * its own, on the socket and a wake event.  A change the server reports
 * (EXISTS, EXPUNGE, FETCH, RECENT) ends IDLE with DONE; the count goes
 * to the window exactly as a poll's does, through
 * UM_CHECKREPORT and UM_MAILSTATUS (its poll POLL_PUSH, common/status.h), and
 * IDLE starts again.  With notifications on, each count is followed by
 * UID FETCH of the headers from the link's next UID on, and the report
 * carries them as a poll's does.  A server without IDLE gets its one
 * count, and the link ends: the window polls it as before.
 *
 * The schedule lives on the window's timer TID_PUSH, on the window clock
 * (clock.h), not in the link: IDLE is issued again every 9 minutes (DONE
 * must get its tagged reply within the check's reply limit, or the link
 * is dead); a link that is lost (BYE, a close, a TLS alert, a dead link)
 * is tried again after 1 s, 5 s, 30 s and then every 5 minutes, with a
 * full count after each reconnect.  The first 2 failed tries in a row say
 * nothing; from the 3rd on, each shows its code as a failed poll would.
 * A rejected login shows its code at once and waits an hour.  With a
 * password command, each connection runs it for its own password or
 * token, and is built anew with a fresh one every 54 minutes, before an
 * access token's hour ends.  The socket
 * has TCP keepalive, and the link's own wait ends after 10 minutes of
 * silence whatever the window does, so a silent link is noticed within
 * one re-issue period and a minute.  One link at most, one connection at
 * most.
 *
 * Threads: the calls here are the window's (main thread) unless said
 * otherwise; the link reports only by posting UM_CHECKREPORT,
 * UM_MAILSTATUS and UM_PUSHSTATE (common/xmel.h) to the window.
 */
#ifndef XMEL_PUSH_H
#define XMEL_PUSH_H

#include "mailcheck/check.h"
#include "platform/os2def.h"

/* UM_PUSHSTATE: mp1 the link's state, mp2 its failed tries in a row. */
#define PUSH_IDLING 1   /* in IDLE, the link proved alive just now */
#define PUSH_LOST 2     /* no connection; the next try when TID_PUSH runs out */
#define PUSH_REJECTED 3 /* the login was rejected; the next try in an hour */
#define PUSH_NO_IDLE 4  /* the server lists no IDLE: the link has ended */

#define PUSH_REISSUE_MS (9u * 60000u)
#define PUSH_SILENCE_MS (PUSH_REISSUE_MS + 60000u) /* the link's own wait */
#define PUSH_REJECTED_MS (60u * 60000u)
#define PUSH_FAILS_SHOWN 3 /* from this failed try in a row on, each shows */
/* With a password command (an access token lives about an hour): the
 * connection is built again with a fresh one at this re-issue, after 54
 * minutes. */
#define PUSH_TOKEN_ROUNDS 6

/* The wait before the next try after cFailed failed tries in a row (0:
 * the link was just lost): 1 s, 5 s, 30 s, then 5 minutes. */
ULONG PushBackoffMs(ULONG cFailed);

/* Push is on in the profile and the settings name an IMAP server that
 * has not been found without IDLE. */
BOOL PushWanted(void);
/* The link's thread runs: polls then go through it. */
BOOL PushRunning(void);
/* Starts the link (a full count first); nothing when it runs already. */
void PushStart(HWND hwnd);
/* Ends the link: the connection closed, the thread waited for. */
void PushStop(void);
/* A count on the link at once (Poll now, the double-click, the safety
 * net): over the open connection, or by connecting at once. */
void PushCountNow(void);
/* Resume and network news: the connection torn down and built again at
 * once (not while a rejected login waits its hour). */
void PushRebuild(void);
/* After the Settings dialog: a link for the new fields, or none. */
void PushFieldsChanged(HWND hwnd);
/* The link proved alive (a count or an IDLE started) within the last ms. */
BOOL PushProvedWithin(ULONG ms);
/* Whether the tooltip names how the count came ("push" or "polled"): the
 * profile has push on for an IMAP server. */
BOOL PushInPlay(void);
/* UM_PUSHSTATE and TID_PUSH, from the window procedure. */
void PushStateChanged(HWND hwnd, ULONG ulState, ULONG cFailed);
void PushTimer(HWND hwnd);

/* Back to a new process's state: no link, no server known without IDLE.
 * Main thread, with no link running. */
void ResetPushState(void);

/* The push setting of the profile: TRUE unless it says off. */
BOOL PushSettingOn(void);

/* ---- The reader, for the fuzz target and tests --------------------------
 * What one response (ImapResponseLength's) means while IDLE runs or ends;
 * pszTag is the IDLE command's tag. */
#define IDLE_KEEP 0    /* nothing to act on: an OK that keeps the link, FLAGS, the unknown */
#define IDLE_CHANGE 1  /* EXISTS, EXPUNGE, FETCH, RECENT: count again */
#define IDLE_GO 2      /* the go-ahead "+" */
#define IDLE_BYE 3     /* the server ends the connection */
#define IDLE_DONE 4    /* the tagged OK that ends IDLE */
#define IDLE_REFUSED 5 /* the tagged NO or BAD of IDLE */
#define IDLE_BROKEN 6  /* another tag, or no IMAP response */
LONG ImapIdleEvent(const CHAR* pchResponse, ULONG cbResponse, PCSZ pszTag);
/* The count of an ESEARCH response (RFC 4731, "* ESEARCH (TAG "a5")
 * COUNT 3"): 0..99999 (no COUNT item is 0), -1 when the response is no
 * ESEARCH, -2 when it is malformed. */
LONG ImapEsearchCount(const CHAR* pchResponse, ULONG cbResponse);

/* ---- For tests ----------------------------------------------------------- */
/* Connections the link holds open now (0 or 1). */
ULONG PushConnections(void);
/* The link's state as the window last heard it (0 before any). */
ULONG PushState(void);

#endif
