/*
 * imaplogin.cpp - the IMAP login: LOGIN with quoted strings or literals,
 * and AUTHENTICATE with a SASL mechanism (imapsession.h).
 */
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <new>
#include <string>

#include "mailcheck/imapsession.h"
#include "mailcheck/sasl.h"
#include "platform/sockets.h"
#include "platform/trace.h"

#define IMAP_LOGIN_SIZE 192 /* "aN LOGIN " and two fields, quoted with every byte escaped */

/* Whether a field can go as a quoted string: 7-bit text with no control
 * characters ('"' and '\' are escaped). */
static BOOL QuotedFits(PCSZ pszField) {
    for (; *pszField; pszField++)
        if ((UCHAR)*pszField < 0x20 || (UCHAR)*pszField >= 0x7F) return FALSE;
    return TRUE;
}

static void AppendQuoted(CHAR* pszLine, size_t* pcch, PCSZ pszField) {
    pszLine[(*pcch)++] = '"';
    for (; *pszField; pszField++) {
        if (*pszField == '"' || *pszField == '\\') pszLine[(*pcch)++] = '\\';
        pszLine[(*pcch)++] = *pszField;
    }
    pszLine[(*pcch)++] = '"';
}

/* LOGIN with the user name and password as quoted strings, or each as a
 * literal when a quoted string cannot hold it or would not fit the line:
 * sent straight from where it is kept, after the server's go-ahead unless
 * the server takes literals without one (LITERAL+).  STATUS goes out
 * behind the whole LOGIN command, in the same write, without waiting for
 * its reply (*pfStatusSent; never with pfStatusSent NULL); the line is
 * wiped before it returns. */
static int Login(IMAPSESSION* ps, PCSZ pszUser, PCSZ pszPassword, ULONG msStep, uint64_t msCheckDeadline,
                 BOOL* pfStatusSent) {
    PCSZ apszField[2] = {pszUser, pszPassword};
    CHAR achLine[IMAP_LOGIN_SIZE];
    uint64_t msDeadline = StepDeadline(msStep, msCheckDeadline);
    BOOL fLiteralPlus = (ps->flCaps & CAP_LITERALPLUS) != 0;
    size_t cch;
    ULONG i;
    int iReply = REPLY_NONE;

    ImapNextTag(ps);
    cch = (size_t)snprintf(achLine, sizeof achLine, "%s LOGIN", ps->szTag);
    for (i = 0; i < 2; i++) {
        size_t cchField = strlen(apszField[i]);
        achLine[cch++] = ' ';
        /* Room for the field with every byte escaped, the other field's
         * literal announcement and the line end. */
        if (QuotedFits(apszField[i]) && cch + 2 * cchField + 2 + 24 <= sizeof achLine) {
            AppendQuoted(achLine, &cch, apszField[i]);
            continue;
        }
        cch += (size_t)snprintf(achLine + cch, sizeof achLine - cch, fLiteralPlus ? "{%lu+}\r\n" : "{%lu}\r\n",
                                (unsigned long)cchField);
        sock_send(ps->pstream, achLine, cch, msDeadline);
        if (!fLiteralPlus && (iReply = ImapAwaitReply(ps, "LOGIN", msDeadline, TRUE, NULL)) != REPLY_GO) goto done;
        sock_send(ps->pstream, apszField[i], cchField, msDeadline);
        cch = 0;
    }
    memcpy(achLine + cch, "\r\n", 2);
    cch += 2;
    /* The next tag and STATUS behind the line, where they fit on it. */
    if (pfStatusSent && cch + 16 + strlen(ps->szStatusCommand) <= sizeof achLine) {
        cch += (size_t)snprintf(achLine + cch, sizeof achLine - cch, "a%lu %s\r\n", (unsigned long)ps->ulTag + 1,
                                ps->szStatusCommand);
        *pfStatusSent = TRUE;
    }
    sock_send(ps->pstream, achLine, cch, msDeadline);
    if (pfStatusSent && *pfStatusSent) TraceLine("LOGIN and STATUS in one write");
    iReply = ImapAwaitReply(ps, "LOGIN", msDeadline, FALSE, NULL);
done:
    explicit_bzero(achLine, sizeof achLine);
    return iReply == REPLY_GO ? REPLY_NONE : iReply;
}
/* ---- SASL: AUTHENTICATE ---- */

struct IMAPSASL {
    IMAPSESSION* ps;
    uint64_t msDeadline;
};

static void SaslSend(void* pv, const CHAR* pch, size_t cch) {
    IMAPSASL* pis = (IMAPSASL*)pv;
    sock_send(pis->ps->pstream, pch, cch, pis->msDeadline);
}

static int SaslAwait(void* pv, PSZ pszText, size_t cbText) {
    IMAPSASL* pis = (IMAPSASL*)pv;
    IMAPSESSION* ps = pis->ps;
    int iReply = ImapAwaitReply(ps, "AUTHENTICATE", pis->msDeadline, TRUE, NULL);
    if (iReply == REPLY_GO) {
        size_t cch = strcspn(ps->achHeld, "\r\n");
        size_t iText = cch > 1 && ps->achHeld[1] == ' ' ? 2 : 1;
        snprintf(pszText, cbText, "%.*s", (int)(cch > iText ? cch - iText : 0), ps->achHeld + iText);
        return SASL_STEP_MORE;
    }
    return iReply == REPLY_OK ? SASL_STEP_OK : iReply == REPLY_NO ? SASL_STEP_NO : SASL_STEP_NONE;
}

/* AUTHENTICATE with the mechanism, the first message on the command line
 * where the server takes it (SASL-IR), otherwise after the go-ahead. */
static ULONG Authenticate(IMAPSESSION* ps, PCSZ pszUser, ULONG msStep, uint64_t msCheckDeadline) {
    PCSZ pszMech = MechanismName(ps->ulMech);
    IMAPSASL is = {ps, StepDeadline(msStep, msCheckDeadline)};
    SASLTALK st = {&is, SaslSend, SaslAwait};
    CHAR szHead[64], szStatus[64];
    size_t cchLine = 0;
    BOOL fInitial = (ps->flCaps & CAP_SASL_IR) != 0;
    int iStep;

    ps->pcr->szWords[0] = '\0';
    if (!ps->pstream->pTls) {
        TraceLine("%s is never sent without TLS", pszMech);
        return ST_USER_REJECTED;
    }
    if (!(ps->flCaps & (SaslListFlag(pszMech, strlen(pszMech)) << CAP_AUTH_SHIFT))) {
        TraceLine("the server does not offer AUTH=%s", pszMech);
        return ST_USER_REJECTED;
    }
    PSZ pszLine = SaslFirstLine(ps->ulMech, pszUser, ps->pmc->szServer, ps->pmc->usPort, ps->pszPassword, &cchLine);
    if (!pszLine) return ST_PASS_REJECTED;
    ImapNextTag(ps);
    snprintf(szHead, sizeof szHead, "%s AUTHENTICATE %s%s", ps->szTag, pszMech, fInitial ? " " : "\r\n");
    if (fInitial) {
        /* The command and its first message go out as one line at once. */
        size_t cchHead = strlen(szHead);
        PSZ pszCommand = new (std::nothrow) CHAR[cchHead + cchLine + 1];
        if (pszCommand) {
            memcpy(pszCommand, szHead, cchHead);
            memcpy(pszCommand + cchHead, pszLine, cchLine + 1);
        }
        FreeSaslLine(pszLine);
        if (!pszCommand) return ST_PASS_REJECTED;
        pszLine = pszCommand;
        cchLine += cchHead;
    } else {
        SaslSend(&is, szHead, strlen(szHead));
    }
    if (fInitial) SaslSend(&is, pszLine, cchLine);
    iStep = SaslConverse(&st, ps->ulMech, pszLine, cchLine, fInitial, szStatus, sizeof szStatus);
    FreeSaslLine(pszLine);
    if (iStep == SASL_STEP_OK) return ST_OK;
    AddChallengeStatus(ps->pcr, szStatus, ps->pszPassword);
    return ST_PASS_REJECTED;
}

/* The login the settings ask for: LOGIN with the password, or a SASL
 * mechanism (auto: the strongest the server lists, on TLS only). */
ULONG ImapLogIn(IMAPSESSION* ps, PCSZ pszUser, const CHECKFIELDS* pf, ULONG msStep, uint64_t msCheckDeadline,
                BOOL* pfStatusSent) {
    ps->ulMech = ChooseMechanism(pf->ulAuth, ps->pstream->pTls ? ps->flCaps >> CAP_AUTH_SHIFT : 0);
    if (ps->ulMech != AUTH_PASSWORD) return Authenticate(ps, pszUser, msStep, msCheckDeadline);
    if (ps->flCaps & CAP_LOGINDISABLED) {
        ps->pcr->szWords[0] = '\0';
        TraceLine("the server refuses LOGIN (LOGINDISABLED)");
        return ST_USER_REJECTED;
    }
    return Login(ps, pszUser, ps->pszPassword, msStep, msCheckDeadline, pfStatusSent) == REPLY_OK ? ST_OK
                                                                                                  : ST_PASS_REJECTED;
}
