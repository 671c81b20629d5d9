/*
 * check.h - one mailbox check: "connect, then the exchange".
 *
 * CheckMailboxEx works from a copy of the four settings fields: it picks
 * the protocol from the Server field and the port, opens the connection
 * (the name lookup, the connect to each address, TLS from the first byte
 * where the port speaks it), hands it to the POP3 or the IMAP exchange
 * (pop3.h, imap.h), and fills one report.  Everything the two exchanges
 * share lives here: the status codes, the fields and the report, the
 * time limits, the connection and its upgrade to TLS and the receive
 * step; the server's words as the user may see them are words.h's.
 */
#ifndef XMEL_CHECK_H
#define XMEL_CHECK_H

#include <cstdint>

#include "common/status.h"
#include "mailcheck/words.h"
#include "platform/os2def.h"
#include "platform/sockets.h"

struct MAILMARK; /* mailcheck/newmail.h */

/* What one check works from: the four settings fields, copied together,
 * and whether the downgrade guard (settings/tlsguard.h) holds for this
 * server and port. */
struct CHECKFIELDS {
    CHAR szServer[128];
    CHAR szPort[33];
    CHAR szUser[33];
    CHAR szPassword[33];
    BOOL fTlsRequired;
    /* The settings beside the record (settings/extras.h): the password
     * command ("" for none; it stands in for szPassword). */
    CHAR szPasswordCommand[1024];
    /* The login: AUTH_PASSWORD, a SASL mechanism or AUTH_AUTO
     * (mailcheck/sasl.h). */
    ULONG ulAuth;
    /* The pinned certificate ("sha256:..."; "" for the usual checks). */
    CHAR szCertificate[72];
    /* Set by the check for its exchange: what the password command
     * printed (NULL: szPassword is the password). */
    PCSZ pszSecret;
    /* What the picture counts (COUNT_ of mailcheck/newmail.h), and for
     * COUNT_NEW the mark of the user's last look (NULL: none; the caller
     * keeps it while the check runs). */
    ULONG ulCountMode;
    const MAILMARK* pLook;
    /* Notifications: the headers of the messages that came since the
     * check before, whose mark is pSince (NULL: none, nothing is new). */
    BOOL fNotify;
    const MAILMARK* pSince;
};

/* The password of the check: what the command printed, or the field. */
PCSZ CheckPassword(const CHECKFIELDS* pf);

/* What one check found, beyond its code and count. */
struct CHECKREPORT {
    ULONG ulCode;
    ULONG ulCount;
    BOOL fTlsOffered; /* the server offered to start TLS on a plain port */
    /* The text of the reply that ended a failed check, behind its status
     * word ("[IN-USE] Mailbox in use" of "-ERR [IN-USE] Mailbox in use"):
     * control characters and what is not UTF-8 replaced by '?', at most
     * 80 characters, cut on a whole character, the password never in it
     * (ServerWords, mailcheck/words.h).
     * Empty after a success and when no reply ended the check. */
    CHAR szWords[WORDS_SIZE];
    CHAR szServer[128]; /* the server and port the check used */
    CHAR szPort[33];
    USHORT usPoll; /* the number of the poll it belongs to (poll.h), 0 for none */
    /* COUNT_NEW: what this check saw of the mailbox, for the next look
     * (NULL when it saw nothing); the report's holder deletes it. */
    MAILMARK* pMark;
};

/* The same check, reporting all it found; returns pcr->ulCode. */
ULONG CheckMailboxEx(const CHECKFIELDS* pf, CHECKREPORT* pcr);

/* The time limits of one check, in milliseconds: the name lookup, the
 * connect to each address, each reply (the TLS handshake included), and
 * the whole check.  The reply to QUIT or LOGOUT is not awaited.  A check
 * reads them once, when it starts. */
struct CHECKLIMITS {
    ULONG msLookup;
    ULONG msConnect;
    ULONG msReply;
    ULONG msCheck;
};
void QueryCheckLimits(CHECKLIMITS* ppl);

/* The deadline of one step: msStep from now, but never past the check's
 * own deadline. */
uint64_t StepDeadline(ULONG msStep, uint64_t msCheckDeadline);

/* The decimal conversion of the check (leading white space, one sign,
 * digits modulo 2^32, read as signed). */
LONG DecimalValue(PCSZ psz);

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

/* The protocol of the fields, the port as a number, and the host behind
 * any scheme (pointing into pf->szServer). */
ULONG FieldsProtocol(const CHECKFIELDS* pf, USHORT* pusPort, PCSZ* ppszHost);
/* All four fields are filled in and none holds a line break (the one
 * line on standard error says which). */
BOOL FieldsComplete(const CHECKFIELDS* pf);

/* ---- The connection, shared by the conversations ------------------------
 * OpenMailConnection looks the server up, connects to each address in
 * turn and, for a port that speaks TLS from its first byte, runs the
 * handshake; the exchange then talks on pmc->stream and may upgrade it
 * with UpgradeMailConnection after the server's go-ahead to start TLS.
 * Certificates are checked against the server as typed: an address text
 * against the certificate's addresses, a name against its names (the
 * name also goes out as SNI). */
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
/* ST_OK with pmc->stream open to pszHost (at most 127 bytes of it) on
 * usPort, or ST_HOST_NOT_FOUND or ST_CONNECT_FAILED with nothing left
 * open.  With fImplicitTls the handshake follows the connect at once (a
 * failed one is ST_CONNECT_FAILED). */
ULONG OpenMailConnection(PCSZ pszHost, USHORT usPort, BOOL fImplicitTls, const CHECKLIMITS* ppl,
                         uint64_t msCheckDeadline, MAILCONN* pmc);
/* The upgrade after a go-ahead (sock_upgrade_tls: cbUnread bytes the
 * caller holds behind the go-ahead fail it); TRUE when the stream now
 * speaks TLS with a checked certificate. */
BOOL UpgradeMailConnection(MAILCONN* pmc, ULONG cbUnread, uint64_t msDeadline);
void CloseMailConnection(MAILCONN* pmc);

/* A conversation on an open connection, as both protocols have it: the
 * status code, and in *pcr the whole count, whether the server
 * offered to start TLS, and the server's words when a reply ended the
 * check.  fStartTls: the connection is plain and may be upgraded where
 * the server offers it.  Bounded by msCheckDeadline as a whole, each
 * step by ppl's limits; the connection stays open. */
typedef ULONG MAILEXCHANGE(MAILCONN* pmc, const CHECKFIELDS* pf, BOOL fStartTls, const CHECKLIMITS* ppl,
                           uint64_t msCheckDeadline, CHECKREPORT* pcr);

/* ---- For tests ------------------------------------------------------- */
/* One whole check with these fields; returns the status code and sets
 * *pulCount (0 unless ST_OK). */
ULONG CheckMailbox(const CHECKFIELDS* pf, ULONG* pulCount);
/* Shrinks the limits so that a silent server costs a test milliseconds;
 * NULL restores the defaults. */
void SetCheckLimits(const CHECKLIMITS* ppl);
/* One more port that stands in for 993 and one for 143 (0 removes
 * them). */
void SetTestImapPorts(USHORT usImplicitTls, USHORT usStartTls);

#endif
