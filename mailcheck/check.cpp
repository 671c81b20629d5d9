/*
 * check.cpp - one mailbox check: the limits, the connection, and the
 * check as "connect, then the exchange".
 *
 * A check is one short conversation on a thread of its own: connect,
 * then the exchange of its protocol (pop3.cpp, imap.cpp), then one
 * report.  It works from a copy of the four settings fields taken under
 * the settings lock, keeps everything in fixed buffers, and is bounded in
 * time at every wait, so a silent or hostile server costs one thread for
 * at most the check's time limit and never the window.  On port 995 and
 * 993 the conversation runs inside TLS from the first byte (sockets.h).
 */
#include "mailcheck/check.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <mutex>
#include <new>

#include "mailcheck/folder.h"
#include "mailcheck/imap.h"
#include "mailcheck/newmail.h"
#include "mailcheck/passcmd.h"
#include "mailcheck/pop3.h"
#include "platform/sockets.h"
#include "platform/trace.h"

/* The poll task keeps PM's 32 767-byte task stack.  Measured
 * (tests/test_poll_stack.cpp: the deepest byte written, thread-local
 * block and thread descriptor included): a plain check about 13 KB, a TLS
 * check with chain verification (EC or RSA 2048), on port 995 or after
 * STLS, about 16 KB, IMAP over TLS about 18 KB.  The name lookup does not
 * run on this stack but on its helper thread (about 7.8 KB there).
 * Sanitizer builds get their larger room from
 * DosEffectiveStackSize. */

static const CHECKLIMITS plDefaults = {
    10000, /* msLookup */
    10000, /* msConnect, per address */
    15000, /* msReply */
    45000, /* msCheck */
};

static std::mutex mtxLimits;
static CHECKLIMITS plCurrent = plDefaults;

void QueryCheckLimits(CHECKLIMITS* ppl) {
    std::lock_guard<std::mutex> lock(mtxLimits);
    *ppl = plCurrent;
}

void SetCheckLimits(const CHECKLIMITS* ppl) {
    std::lock_guard<std::mutex> lock(mtxLimits);
    plCurrent = ppl ? *ppl : plDefaults;
}

LONG DecimalValue(PCSZ psz) {
    ULONG ulValue = 0;
    BOOL fNegative = FALSE;

    while (*psz == ' ' || *psz == '\t' || *psz == '\n' || *psz == '\v' || *psz == '\f' || *psz == '\r') psz++;
    if (*psz == '+' || *psz == '-') {
        fNegative = (*psz == '-');
        psz++;
    }
    while (*psz >= '0' && *psz <= '9') {
        ulValue = ulValue * 10u + (ULONG)(*psz - '0');
        psz++;
    }
    if (fNegative) ulValue = 0u - ulValue;
    return (LONG)ulValue;
}

BOOL ReceiveMore(SOCKSTREAM* pstream, CHAR* pchHeld, ULONG* pcbHeld, ULONG cbCap, BOOL* pfClosed, uint64_t msDeadline) {
    long cbGot = sock_recv(pstream, pchHeld + *pcbHeld, cbCap - *pcbHeld, msDeadline);
    if (cbGot > 0)
        *pcbHeld += (ULONG)cbGot;
    else if (cbGot == SOCK_CLOSED)
        *pfClosed = TRUE;
    else
        return FALSE;
    return TRUE;
}

uint64_t StepDeadline(ULONG msStep, uint64_t msCheckDeadline) {
    uint64_t msDeadline = sock_clock_ms() + msStep;
    return msDeadline < msCheckDeadline ? msDeadline : msCheckDeadline;
}

/* Appends a field of at most cbField bytes and "\r\n" to a line. */
static BOOL HoldsLineBreak(const CHAR* pszField, size_t cbField) {
    size_t cch = strnlen(pszField, cbField);
    return memchr(pszField, '\r', cch) != NULL || memchr(pszField, '\n', cch) != NULL;
}

BOOL FieldsFitOneLine(const CHECKFIELDS* pf) {
    if (HoldsLineBreak(pf->szUser, sizeof pf->szUser)) {
        Warn("the user name holds a line break, which would inject a command of its own; not checking");
        return FALSE;
    }
    if (!pf->pszSecret && HoldsLineBreak(pf->szPassword, sizeof pf->szPassword)) {
        Warn("the password holds a line break, which would inject a command of its own; not checking");
        return FALSE;
    }
    return TRUE;
}

/* ---- Which protocol --------------------------------------------------- */

static USHORT usTestImapsPort;
static USHORT usTestImapPort;

void SetTestImapPorts(USHORT usImplicitTls, USHORT usStartTls) {
    usTestImapsPort = usImplicitTls;
    usTestImapPort = usStartTls;
}

ULONG MailProtocol(PCSZ pszServer, USHORT usPort, PCSZ* ppszHost) {
    static const struct {
        PCSZ pszScheme;
        ULONG ulProto;
    } aScheme[] = {
        {"imap://", PROTO_IMAP},
        {"imaps://", PROTO_IMAPS},
        {"pop3://", PROTO_POP3},
        {"pop3s://", PROTO_POP3S},
    };
    ULONG i;

    for (i = 0; i < sizeof aScheme / sizeof aScheme[0]; i++) {
        size_t cch = strlen(aScheme[i].pszScheme);
        if (strncasecmp(pszServer, aScheme[i].pszScheme, cch) == 0) {
            *ppszHost = pszServer + cch;
            return aScheme[i].ulProto;
        }
    }
    *ppszHost = pszServer;
    if (usPort == 993 || (usTestImapsPort != 0 && usPort == usTestImapsPort)) return PROTO_IMAPS;
    if (usPort == 143 || (usTestImapPort != 0 && usPort == usTestImapPort)) return PROTO_IMAP;
    return sock_is_tls_port(usPort) ? PROTO_POP3S : PROTO_POP3;
}

/* ---- The connection --------------------------------------------------- */

/* Only digits and dots: the text is an address, converted without a
 * lookup (the all-ones error value of a malformed one is used as it is). */
static BOOL IsDottedText(PCSZ pszServer) {
    for (; *pszServer; pszServer++) {
        if (*pszServer != '.' && (*pszServer < '0' || *pszServer > '9')) return FALSE;
    }
    return TRUE;
}

ULONG OpenMailConnection(PCSZ pszHost, USHORT usPort, BOOL fImplicitTls, const CHECKLIMITS* ppl,
                         uint64_t msCheckDeadline, MAILCONN* pmc) {
    SOCKADDRLIST al;
    ULONG iAddr;
    int s = -1;

    memset(pmc, 0, sizeof *pmc);
    pmc->stream.s = -1;
    pmc->usPort = usPort;

    /* Server address. */
    /* The host ends at a folder behind it (imap://host/Folder). */
    memcpy(pmc->szServer, pszHost,
           strnlen(pszHost,
                   HostLength(pszHost) < sizeof pmc->szServer - 1 ? HostLength(pszHost) : sizeof pmc->szServer - 1));
    memset(&al, 0, sizeof al);
    pmc->fAddressText = IsDottedText(pmc->szServer);
    if (pmc->fAddressText) {
        sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_port = bswap(pmc->usPort);
        sin.sin_addr.s_addr = inet_addr(pmc->szServer);
        memcpy(&al.aAddr[0], &sin, sizeof sin);
        al.acbAddr[0] = sizeof sin;
        al.cAddr = 1;
    } else {
        in6_addr a6;
        uint64_t msLookup = StepDeadline(ppl->msLookup, msCheckDeadline);
        TraceLine("looking up %s", pmc->szServer);
        if (sock_lookup(pmc->szServer, bswap(pmc->usPort), &al, msLookup) != SOCK_FOUND) {
            TraceLine("host not found");
            return ST_HOST_NOT_FOUND;
        }
        pmc->fAddressText = inet_pton(AF_INET6, pmc->szServer, &a6) == 1;
    }

    /* Connect: each address in turn. */
    for (iAddr = 0; iAddr < al.cAddr; iAddr++) {
        uint64_t msConnect = StepDeadline(ppl->msConnect, msCheckDeadline);
        CHAR szAddr[INET6_ADDRSTRLEN] = "?";
        const sockaddr* psa = (const sockaddr*)&al.aAddr[iAddr];
        if (psa->sa_family == AF_INET)
            inet_ntop(AF_INET, &((const sockaddr_in*)psa)->sin_addr, szAddr, sizeof szAddr);
        else if (psa->sa_family == AF_INET6)
            inet_ntop(AF_INET6, &((const sockaddr_in6*)psa)->sin6_addr, szAddr, sizeof szAddr);
        TraceLine("connecting to %s port %u", szAddr, (unsigned)pmc->usPort);
        s = sock_connect(psa, al.acbAddr[iAddr], msConnect);
        if (s >= 0) break;
        TraceLine("connect failed");
    }
    if (s < 0) return ST_CONNECT_FAILED;
    sock_stream_open(&pmc->stream, s);
    memcpy(&pmc->saPeer, &al.aAddr[iAddr], al.acbAddr[iAddr]);
    pmc->cbPeer = al.acbAddr[iAddr];

    if (fImplicitTls) {
        uint64_t msHandshake = StepDeadline(ppl->msReply, msCheckDeadline);
        TraceLine("TLS handshake");
        if (sock_start_tls(&pmc->stream, pmc->fAddressText ? NULL : pmc->szServer, (const sockaddr*)&pmc->saPeer,
                           msHandshake) != 0) {
            TraceLine("TLS handshake or certificate check failed");
            CloseMailConnection(pmc);
            return ST_CONNECT_FAILED;
        }
    }
    return ST_OK;
}

BOOL UpgradeMailConnection(MAILCONN* pmc, ULONG cbUnread, uint64_t msDeadline) {
    if (pmc->cbPeer == 0) return FALSE;
    return sock_upgrade_tls(&pmc->stream, cbUnread, pmc->fAddressText ? NULL : pmc->szServer,
                            (const sockaddr*)&pmc->saPeer, msDeadline) == 0;
}

void CloseMailConnection(MAILCONN* pmc) { sock_stream_close(&pmc->stream); }

/* ---- The check -------------------------------------------------------- */

ULONG FieldsProtocol(const CHECKFIELDS* pf, USHORT* pusPort, PCSZ* ppszHost) {
    CHAR szPort[sizeof pf->szPort];
    memcpy(szPort, pf->szPort, sizeof szPort);
    szPort[sizeof szPort - 1] = '\0';
    *pusPort = (USHORT)((ULONG)DecimalValue(szPort) & 0xFFFFu);
    return MailProtocol(pf->szServer, *pusPort, ppszHost);
}

BOOL FieldsComplete(const CHECKFIELDS* pf) {
    BOOL fCommand = pf->szPasswordCommand[0] != '\0' && !pf->pszSecret;
    if (pf->szServer[0] == '\0' || pf->szPort[0] == '\0' || pf->szUser[0] == '\0' ||
        (CheckPassword(pf)[0] == '\0' && !fCommand)) {
        TraceLine("settings incomplete:%s%s%s%s", pf->szServer[0] ? "" : " no server", pf->szPort[0] ? "" : " no port",
                  pf->szUser[0] ? "" : " no user name", CheckPassword(pf)[0] || fCommand ? "" : " no password");
        return FALSE;
    }
    return FieldsFitOneLine(pf);
}

/* The connection and the conversation of the protocol the Server field
 * and the port ask for; the connection is made to the host behind the
 * scheme. */
static ULONG ConnectAndTalk(const CHECKFIELDS* pf, const CHECKLIMITS* ppl, uint64_t msCheckDeadline, CHECKREPORT* pcr) {
    MAILCONN mc;
    PCSZ pszHost;
    ULONG ulProto, ulCode;
    USHORT usPort;
    BOOL fImap, fImplicitTls;

    ulProto = FieldsProtocol(pf, &usPort, &pszHost);
    if (pszHost[0] == '\0') {
        TraceLine("settings incomplete: no server behind the scheme");
        return ST_SETTINGS_INCOMPLETE;
    }
    fImap = ulProto == PROTO_IMAP || ulProto == PROTO_IMAPS;
    fImplicitTls = ulProto == PROTO_POP3S || ulProto == PROTO_IMAPS;
    if (!fImap && HostFolder(pszHost)[0] != '\0') {
        snprintf(pcr->szWords, sizeof pcr->szWords, "a POP3 server has one mailbox: no folder after the server");
        Warn(
            "a POP3 server has one mailbox; a folder after the server (server/folder) needs IMAP "
            "(imap:// or imaps://)");
        return ST_SETTINGS_INCOMPLETE;
    }

    /* A pinned certificate stands in for the roots and the name check,
     * for every handshake of this check. */
    sock_set_pinned_certificate(pf->szCertificate[0] ? pf->szCertificate : NULL);
    if (pf->szCertificate[0]) TraceLine("the certificate must be %s", pf->szCertificate);
    ulCode = OpenMailConnection(pszHost, usPort, fImplicitTls, ppl, msCheckDeadline, &mc);
    if (ulCode == ST_OK) {
        MAILEXCHANGE* pfnExchange = fImap ? ImapExchange : Pop3Exchange;
        ulCode = pfnExchange(&mc, pf, !fImplicitTls, ppl, msCheckDeadline, pcr);
        CloseMailConnection(&mc);
    }
    /* The headers of new mail, made fit to be seen while the password
     * they are masked against is at hand. */
    if (ulCode == ST_OK && pcr->pMark) ShowFreshMail(pcr->pMark, CheckPassword(pf));
    sock_set_pinned_certificate(NULL);
    return ulCode;
}

PCSZ CheckPassword(const CHECKFIELDS* pf) { return pf->pszSecret ? pf->pszSecret : pf->szPassword; }

/* With a password command: the check on a copy of the fields that
 * carries what the command printed. */
static ULONG TalkWithCommand(const CHECKFIELDS* pf, const CHECKLIMITS* ppl, uint64_t msCheckDeadline,
                             CHECKREPORT* pcr) {
    CHECKFIELDS* pfCopy = new (std::nothrow) CHECKFIELDS(*pf);
    PSZ pszSecret = NULL;
    ULONG ulCode;

    if (!pfCopy) return ST_COMMAND_FAILED;
    pfCopy->szPasswordCommand[sizeof pfCopy->szPasswordCommand - 1] = '\0';
    ulCode = RunPasswordCommand(pfCopy->szPasswordCommand, msCheckDeadline, &pszSecret, pcr);
    if (ulCode == ST_OK) {
        pfCopy->pszSecret = pszSecret;
        ulCode = ConnectAndTalk(pfCopy, ppl, msCheckDeadline, pcr);
    }
    FreeSecret(pszSecret);
    explicit_bzero(pfCopy, sizeof *pfCopy);
    delete pfCopy;
    return ulCode;
}

ULONG CheckMailboxEx(const CHECKFIELDS* pf, CHECKREPORT* pcr) {
    CHECKLIMITS pl;
    ULONG ulCode;
    uint64_t msCheckDeadline;
    BOOL fCommand = pf->szPasswordCommand[0] != '\0' && !pf->pszSecret;

    memset(pcr, 0, sizeof *pcr);
    QueryCheckLimits(&pl);
    msCheckDeadline = sock_clock_ms() + pl.msCheck;

    if (!FieldsComplete(pf)) {
        ulCode = ST_SETTINGS_INCOMPLETE;
    } else if (fCommand) {
        ulCode = TalkWithCommand(pf, &pl, msCheckDeadline, pcr);
    } else {
        ulCode = ConnectAndTalk(pf, &pl, msCheckDeadline, pcr);
    }
    if (ulCode != ST_OK) {
        pcr->ulCount = 0;
        delete pcr->pMark;
        pcr->pMark = NULL;
    }
    pcr->ulCode = ulCode;
    memcpy(pcr->szServer, pf->szServer, sizeof pcr->szServer);
    pcr->szServer[sizeof pcr->szServer - 1] = '\0';
    memcpy(pcr->szPort, pf->szPort, sizeof pcr->szPort);
    pcr->szPort[sizeof pcr->szPort - 1] = '\0';
    return ulCode;
}

ULONG CheckMailbox(const CHECKFIELDS* pf, ULONG* pulCount) {
    CHECKREPORT cr;
    ULONG ulCode = CheckMailboxEx(pf, &cr);
    *pulCount = cr.ulCount;
    return ulCode;
}
