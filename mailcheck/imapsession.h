/*
 * imapsession.h - what the IMAP conversation (imap.cpp) and its login
 * (imaplogin.cpp) share: the session, the ends of a step, the
 * capabilities the server listed, and the steps both take.
 */
#ifndef XMEL_IMAPSESSION_H
#define XMEL_IMAPSESSION_H

#include <cstdint>

#include "mailcheck/check.h"
#include "mailcheck/imap.h"
#include "platform/os2def.h"

#define CAP_STARTTLS 0x1u
#define CAP_LOGINDISABLED 0x2u
#define CAP_LITERALPLUS 0x4u /* literals need no go-ahead */
#define CAP_SASL_IR 0x8u
#define CAP_IDLE 0x10u
#define CAP_ESEARCH 0x20u
#define CAP_AUTH_SHIFT 8 /* AUTH=... as SASL_LISTS_ flags from this bit on */

/* How a command's step ended. */
#define REPLY_OK 0   /* the tagged OK */
#define REPLY_NO 1   /* the tagged NO or BAD */
#define REPLY_NONE 2 /* nothing usable: silence, a close, a broken cap, BYE, another tag, garbage */
#define REPLY_GO 3   /* the go-ahead for a literal ("+") */

/* The mailbox a check counts, as it goes on the wire (modified UTF-7),
 * at most this long with its zero byte. */
#define IMAP_MAILBOX_SIZE 512

/* One conversation: the connection, what has arrived and not been used
 * (the current response first, then whatever came behind it), the tag of
 * the command in flight, what the server said it can do, and where its
 * words go. */
struct IMAPSESSION {
    MAILCONN* pmc;
    SOCKSTREAM* pstream;
    CHECKREPORT* pcr;
    PCSZ pszPassword; /* masked in the server's words */
    CHAR achHeld[IMAP_RESPONSE_SIZE];
    ULONG cbHeld;
    ULONG cbResp; /* the current response: the first cbResp held bytes */
    BOOL fClosed; /* the server closed the stream in order */
    ULONG ulTag;
    CHAR szTag[12];
    ULONG flCaps;
    BOOL fCapsKnown;
    ULONG ulMech; /* the SASL mechanism of the login (AUTH_PASSWORD: LOGIN) */
    /* The reader of the count's untagged response, as ImapStatusUnseen
     * (which it stands for when NULL). */
    LONG (*pfnCount)(const CHAR* pchResponse, ULONG cbResponse);
    CHAR szMailbox[IMAP_MAILBOX_SIZE];                /* "INBOX", or the folder of the Server field */
    CHAR szQuoted[2 * IMAP_MAILBOX_SIZE + 2];         /* the same as a quoted string */
    CHAR szStatusCommand[2 * IMAP_MAILBOX_SIZE + 20]; /* STATUS of it, for its unseen count */
    /* Shown each untagged response a step skips (NULL: none). */
    void (*pfnUntagged)(void* pv, const CHAR* pch, ULONG cb);
    void* pvUntagged;
};

/* The mailbox of the Server field's folder (imap://host/Folder; INBOX
 * without one) into the session; FALSE when the name cannot go on the
 * wire (not UTF-8, too long). */
BOOL ImapSetMailbox(IMAPSESSION* ps, PCSZ pszServerField);

/* The next command's tag (the report's words cleared). */
void ImapNextTag(IMAPSESSION* ps);

/* Reads responses until the step's end: the tagged reply to the command
 * in flight (or, with fLiteral, the go-ahead for a literal).  Untagged
 * CAPABILITY is taken in; with plUnseen, an untagged STATUS of INBOX
 * sets it (a malformed one ends the step).  pszStep names the step in
 * the trace.  One of the REPLY_ values. */
int ImapAwaitReply(IMAPSESSION* ps, PCSZ pszStep, uint64_t msDeadline, BOOL fLiteral, LONG* plUnseen);
/* ImapStatusUnseen for the mailbox of this name (as on the wire; INBOX in
 * any case). */
LONG ImapStatusUnseenOf(const CHAR* pchResponse, ULONG cbResponse, PCSZ pszMailbox);

/* The login the settings ask for: LOGIN with the password (STATUS sent
 * behind it where it fits: *pfStatusSent), or a SASL mechanism (auto: the
 * strongest the server lists, on TLS only); ST_OK or the code that ends
 * the check. */
ULONG ImapLogIn(IMAPSESSION* ps, PCSZ pszUser, const CHECKFIELDS* pf, ULONG msStep, uint64_t msCheckDeadline,
                BOOL* pfStatusSent);

/* ---- The steps the push link (push.cpp) takes as well ---- */
/* A session on pmc, nothing received yet; the words go to pcr. */
void ImapSessionStart(IMAPSESSION* ps, MAILCONN* pmc, CHECKREPORT* pcr, PCSZ pszPassword);
/* The greeting, CAPABILITY, STARTTLS and the login of the exchange:
 * ST_OK once logged in (or PREAUTH), else the exchange's code.  STATUS
 * of the inbox may go out behind LOGIN (*pfStatusSent; never with
 * pfStatusSent NULL). */
ULONG ImapSignIn(IMAPSESSION* ps, PCSZ pszUser, const CHECKFIELDS* pf, BOOL fStartTls, const CHECKLIMITS* ppl,
                 uint64_t msCheckDeadline, BOOL* pfStatusSent);
/* One command and its tagged reply (a REPLY_ value); with plUnseen, the
 * count's untagged response (ps->pfnCount) sets it. */
int ImapCommand(IMAPSESSION* ps, PCSZ pszCommand, ULONG msStep, uint64_t msCheckDeadline, LONG* plUnseen);
/* Drops the current response and makes the next one current; FALSE when
 * none came (a close, a reset, an error, the deadline, a cap). */
BOOL ImapReceiveResponse(IMAPSESSION* ps, uint64_t msDeadline);
/* The fetch of the headers a notification shows, from a UID on (its
 * %lu) to the newest: BODY.PEEK marks nothing seen. */
#define IMAP_FRESH_FETCH "UID FETCH %lu:* (UID BODY.PEEK[HEADER.FIELDS (FROM SUBJECT)]<0.900>)"
struct IMAPNEWSCAN;
/* From here on each untagged response a step skips goes to pscan
 * (mailcheck/newmail.h); NULL: to nothing. */
void ImapScanInto(IMAPSESSION* ps, IMAPNEWSCAN* pscan);
/* ImapCommand, its untagged responses into pscan. */
int ImapScanCommand(IMAPSESSION* ps, PCSZ pszCommand, IMAPNEWSCAN* pscan, ULONG msStep, uint64_t msCheckDeadline);
/* After STATUS, where the settings count other than the unseen
 * messages (mailcheck/imapnew.cpp): the count and the mark into the
 * report; ST_OK or the code that ends the check. */
ULONG ImapCountAgain(IMAPSESSION* ps, const CHECKFIELDS* pf, LONG lUnseen, const CHECKLIMITS* ppl,
                     uint64_t msCheckDeadline);

#endif
