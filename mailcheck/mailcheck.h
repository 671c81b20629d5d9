/*
 * mailcheck.h - the mailbox check: the report message's status codes,
 * StartPoll and the poll task, and the check itself as a function that
 * tests call directly.
 *
 * StartPoll runs on the main thread and returns at once; the check runs
 * on its own thread and reports only by posting UM_MAILSTATUS (mp1 the
 * count, mp2 the code, with the poll's number in its upper 16 bits) to
 * hwndClient.
 */
#ifndef XMEL_MAILCHECK_H
#define XMEL_MAILCHECK_H

#include <cstdint>

#include "platform/os2def.h"
#include "platform/sockets.h"

#define ST_OK 0
#define ST_HOST_NOT_FOUND 1
#define ST_CONNECT_FAILED 2
#define ST_GREETING_REJECTED 3
#define ST_USER_REJECTED 4
#define ST_PASS_REJECTED 5
#define ST_STAT_REJECTED 6
#define ST_NOT_A_PROGRAM 7
#define ST_NO_PROGRAM_PATH 8
#define ST_SETTINGS_INCOMPLETE 9

/* What one check works from: the four settings fields, copied together,
 * and whether the downgrade guard (tlsguard.h) holds for this server and
 * port. */
struct CHECKFIELDS {
    CHAR szServer[128];
    CHAR szPort[33];
    CHAR szUser[33];
    CHAR szPassword[33];
    BOOL fTlsRequired;
};

void StartPoll(void);
void PollTask(void* arg);
/* The fields of one check from `settings`, copied together under the
 * settings lock and each ended inside its size; fTlsRequired from the
 * downgrade guard.  Any thread; the caller wipes the password. */
void CopyCheckFields(CHECKFIELDS* pf);

/* What one check found, beyond its code and count. */
#define WORDS_SIZE 324 /* 80 characters of up to 4 bytes, and the end */
struct CHECKREPORT {
    ULONG ulCode;
    ULONG ulCount;
    BOOL fTlsOffered; /* the server offered to start TLS on a plain port */
    /* The text of the reply that ended a failed check, behind its status
     * word ("[IN-USE] Mailbox in use" of "-ERR [IN-USE] Mailbox in use"):
     * control characters and what is not UTF-8 replaced by '?', at most
     * 80 characters, cut on a whole character, the password never in it.
     * Empty after a success and when no reply ended the check. */
    CHAR szWords[WORDS_SIZE];
    CHAR szServer[128]; /* the server and port the check used */
    CHAR szPort[33];
};

/* One whole check with these fields; returns the status code and sets
 * *pulCount (0 unless ST_OK). */
ULONG CheckMailbox(const CHECKFIELDS* pf, ULONG* pulCount);
/* The same check, reporting all it found; returns pcr->ulCode. */
ULONG CheckMailboxEx(const CHECKFIELDS* pf, CHECKREPORT* pcr);

/* The report path: the poll task posts UM_CHECKREPORT (mp1 a CHECKREPORT
 * it allocated) and then UM_MAILSTATUS (mp1 the count, mp2 the code) to
 * hwndClient; the window hands the first to ApplyCheckReport, which keeps
 * the server's words, records a TLS offer for the downgrade guard, and
 * frees the block (UM_CHECKREPORT is in common/xmel.h).  Main thread. */
void ApplyCheckReport(CHECKREPORT* pcr);
/* The server's words of the last finished check ("" when it succeeded or
 * no reply ended it), for the indicator to show beside the status.  Main
 * thread; valid until the next report. */
PCSZ QueryServerWords(void);

/* Short text for a status code, e.g. "password rejected". */
PCSZ StatusText(ULONG ulCode);

/* The time limits of one check, in milliseconds: the name lookup, the
 * connect to each address, each reply (the TLS handshake included), the
 * reply to QUIT, and the whole check.  A check reads them once, when it
 * starts. */
struct CHECKLIMITS {
    ULONG msLookup;
    ULONG msConnect;
    ULONG msReply;
    ULONG msQuit;
    ULONG msCheck;
};
void QueryCheckLimits(CHECKLIMITS* ppl);
/* For tests, which shrink the limits so that a silent server costs them
 * milliseconds; NULL restores the defaults. */
void SetCheckLimits(const CHECKLIMITS* ppl);

/* The decimal conversion of the check (leading white space, one sign,
 * digits modulo 2^32, read as signed). */
LONG DecimalValue(PCSZ psz);
/* The message count from a STAT reply that is a zero-terminated text, at
 * most 99; -1 for a count below zero or beyond 32 bits (a bad reply).
 * Works in place on the buffer. */
LONG MessageCount(PSZ pszReply);

/* The conversation (greeting, CAPA and STLS where offered, USER, PASS,
 * STAT, QUIT) on a stream that is already connected, with the lines made
 * from pf's user name and password; returns the status code and sets
 * *pulCount as CheckMailbox does.  The stream stays open.  Without a
 * peer to check a certificate against, an offer of STLS ends it with 2. */
struct SOCKSTREAM;
ULONG Pop3Exchange(SOCKSTREAM* pstream, const CHECKFIELDS* pf, ULONG* pulCount);

/* ---- The connection, shared by the conversations ------------------------
 * A check is "connect, then the exchange": OpenMailConnection looks the
 * server up, connects to each address in turn and, for a port that speaks
 * TLS from its first byte, runs the handshake; the exchange then talks on
 * pmc->stream and may upgrade it with UpgradeMailConnection after the
 * server's go-ahead to start TLS.  Certificates are checked against the
 * server as typed: an address text against the certificate's addresses,
 * a name against its names (the name also goes out as SNI). */
struct MAILCONN {
    SOCKSTREAM stream;
    USHORT usPort;
    BOOL fAddressText;
    CHAR szServer[128];
    sockaddr_storage saPeer; /* the address connected to */
    socklen_t cbPeer;        /* 0: no peer known, no TLS possible */
};

/* Checks that no field would inject a line of its own (FALSE, with one
 * line on standard error, when the user name or password holds a line
 * break). */
BOOL FieldsFitOneLine(const CHECKFIELDS* pf);
/* The next bytes from the server behind the *pcbHeld already held in
 * pchHeld, up to cbCap in all: TRUE when some came (*pcbHeld grows) or the
 * server closed in order (*pfClosed set); FALSE on a reset, an error or
 * the deadline.  The reply readers of both conversations build on it. */
BOOL ReceiveMore(SOCKSTREAM* pstream, CHAR* pchHeld, ULONG* pcbHeld, ULONG cbCap, BOOL* pfClosed, uint64_t msDeadline);
/* ST_OK with pmc->stream open, or ST_HOST_NOT_FOUND or ST_CONNECT_FAILED
 * with nothing left open.  pfnImplicitTls tells from the port whether
 * the handshake follows the connect at once (a failed one is
 * ST_CONNECT_FAILED). */
ULONG OpenMailConnection(const CHECKFIELDS* pf, BOOL (*pfnImplicitTls)(USHORT usPort), const CHECKLIMITS* ppl,
                         uint64_t msCheckDeadline, MAILCONN* pmc);
/* The upgrade after a go-ahead (sock_upgrade_tls: cbUnread bytes the
 * caller holds behind the go-ahead fail it); TRUE when the stream now
 * speaks TLS with a checked certificate. */
BOOL UpgradeMailConnection(MAILCONN* pmc, ULONG cbUnread, uint64_t msDeadline);
void CloseMailConnection(MAILCONN* pmc);

/* The user's view of a reply (CHECKREPORT's szWords): pszReply is one
 * received line; pszPassword is masked wherever it appears. */
void ServerWords(PCSZ pszReply, PCSZ pszPassword, PSZ pszWords, ULONG cbWords);

/* ---- Which protocol ------------------------------------------------- */
/* A check speaks POP3 or IMAP, each in the clear (with the upgrade to TLS
 * where the server offers it) or over TLS from the first byte.  The
 * Server field may start with a scheme that says which ("imap://",
 * "imaps://", "pop3://", "pop3s://", in any case); without one the port
 * decides: 993 IMAP over TLS, 143 IMAP, 995 POP3 over TLS, every other
 * port POP3. */
#define PROTO_POP3 0
#define PROTO_POP3S 1
#define PROTO_IMAP 2
#define PROTO_IMAPS 3
/* The protocol for a Server field and port; *ppszHost points into
 * pszServer behind the scheme, if any. */
ULONG MailProtocol(PCSZ pszServer, USHORT usPort, PCSZ* ppszHost);
/* For tests only: one more port that stands in for 993 and one for 143
 * (0 removes them). */
void SetTestImapPorts(USHORT usImplicitTls, USHORT usStartTls);

/* ---- IMAP ------------------------------------------------------------ */
/* The IMAP conversation (greeting, CAPABILITY, STARTTLS with fStartTls
 * when the server offers it, LOGIN, STATUS "INBOX" (UNSEEN), LOGOUT) on
 * an open connection (already TLS for 993), bounded by msCheckDeadline
 * as a whole; the status code, and in *pcr the unseen messages of the
 * inbox (at most 99), whether STARTTLS was offered, and the server's
 * words when a reply ended the check.  With pf->fTlsRequired a server
 * that does not offer STARTTLS (or skips the login with PREAUTH) ends it
 * with 2 before the password goes out.  The connection stays open. */
ULONG ImapExchange(MAILCONN* pmc, const CHECKFIELDS* pf, BOOL fStartTls, uint64_t msCheckDeadline, CHECKREPORT* pcr);

/* For the IMAP reader's fuzz target and tests: one response (a line,
 * with any literals {n} it announces and the lines behind them) from
 * pchHeld; its length, 0 when more bytes are needed, -1 when it breaks a
 * cap (a line over 1023 bytes, a literal over 1023, a response over
 * 4095). */
#define IMAP_RESPONSE_SIZE 4096
LONG ImapResponseLength(const CHAR* pchHeld, ULONG cbHeld);
/* The unseen count of a STATUS response for INBOX: 0..99, -1 when the
 * response is a STATUS of another mailbox or no STATUS, -2 when it is
 * malformed. */
LONG ImapStatusUnseen(const CHAR* pchResponse, ULONG cbResponse);

#endif
