/*
 * showcert.cpp - the certificate a server shows (showcert.h).
 */
#include "mailcheck/showcert.h"

#include <stdio.h>
#include <string.h>

#include "mailcheck/check.h"
#include "platform/sockets.h"
#include "platform/trace.h"

/* One line from the server into pchLine (cb bytes); FALSE when none came
 * in time or it was too long.  Nothing behind it is read. */
static BOOL ReadOneLine(MAILCONN* pmc, CHAR* pchLine, ULONG cb, uint64_t msDeadline) {
    ULONG cbHeld = 0;
    BOOL fClosed = FALSE;
    while (!memchr(pchLine, '\n', cbHeld)) {
        if (fClosed || cbHeld + 1 >= cb) return FALSE;
        /* One byte at a time: the line end must be the last byte taken,
         * so that the handshake starts on a clean stream. */
        if (!ReceiveMore(&pmc->stream, pchLine, &cbHeld, cbHeld + 1, &fClosed, msDeadline)) return FALSE;
    }
    pchLine[cbHeld] = '\0';
    return TRUE;
}

/* On a plain port: the greeting, the request to start TLS and its
 * go-ahead, then the handshake. */
static ULONG StartTlsOnPlainPort(MAILCONN* pmc, BOOL fImap, const CHECKLIMITS* ppl, uint64_t msCheckDeadline) {
    CHAR achLine[1024];
    uint64_t msDeadline = StepDeadline(ppl->msReply, msCheckDeadline);
    PCSZ pszAsk = fImap ? "x1 STARTTLS\r\n" : "STLS\r\n";

    if (!ReadOneLine(pmc, achLine, sizeof achLine, msDeadline)) return ST_GREETING_REJECTED;
    if (sock_send(&pmc->stream, pszAsk, strlen(pszAsk), msDeadline) != 0) return ST_CONNECT_FAILED;
    for (int i = 0; i < 20; i++) {
        if (!ReadOneLine(pmc, achLine, sizeof achLine, msDeadline)) return ST_CONNECT_FAILED;
        if (fImap && strncmp(achLine, "* ", 2) == 0) continue;
        if (fImap ? strncmp(achLine, "x1 OK", 5) != 0 : strncmp(achLine, "+OK", 3) != 0) {
            TraceLine("the server did not agree to start TLS");
            return ST_CONNECT_FAILED;
        }
        TraceLine("TLS handshake");
        return UpgradeMailConnection(pmc, 0, msDeadline) ? ST_OK : ST_CONNECT_FAILED;
    }
    return ST_CONNECT_FAILED;
}

ULONG ShowServerCertificate(PCSZ pszServer, PCSZ pszPort, PSZ pszText, size_t cb) {
    CHECKLIMITS pl;
    MAILCONN mc;
    PCSZ pszHost;
    USHORT usPort = (USHORT)((ULONG)DecimalValue(pszPort) & 0xFFFFu);
    ULONG ulProto = MailProtocol(pszServer, usPort, &pszHost);
    BOOL fImplicitTls = ulProto == PROTO_POP3S || ulProto == PROTO_IMAPS;
    ULONG ulCode;

    if (cb) pszText[0] = '\0';
    if (pszHost[0] == '\0' || pszPort[0] == '\0') return ST_SETTINGS_INCOMPLETE;
    QueryCheckLimits(&pl);
    uint64_t msCheckDeadline = sock_clock_ms() + pl.msCheck;
    sock_set_pinned_certificate("*");
    ulCode = OpenMailConnection(pszHost, usPort, fImplicitTls, &pl, msCheckDeadline, &mc);
    if (ulCode == ST_OK) {
        if (!fImplicitTls) ulCode = StartTlsOnPlainPort(&mc, ulProto == PROTO_IMAP, &pl, msCheckDeadline);
        if (ulCode == ST_OK && !sock_describe_certificate(&mc.stream, pszText, cb)) ulCode = ST_CONNECT_FAILED;
        CloseMailConnection(&mc);
    }
    sock_set_pinned_certificate(NULL);
    return ulCode;
}
