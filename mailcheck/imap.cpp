/*
 * imap.cpp - the IMAP conversation that turns an IMAP inbox into the
 * count of its unseen messages, and the reading of IMAP responses it
 * builds on (imap.h).
 *
 * The conversation is greeting, CAPABILITY (unless the greeting carried
 * the list), STARTTLS where the caller asks for it and the server offers
 * it, LOGIN with STATUS behind it, LOGOUT (not awaited).  Each command
 * has a tag of its own and its step ends at the tagged reply with that
 * tag; untagged responses in between are skipped unless asked for.
 * Every wait has the deadlines of the POP3 check (each reply, the whole
 * check), and everything is read into fixed buffers with caps: a line
 * within 1023 bytes, a literal within 1023, a response with its literals
 * within 4095.  A server that breaks a cap, says BYE, answers with
 * another tag or stays silent ends the check with the code of its step.
 */
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "mailcheck/folder.h"
#include "mailcheck/imap.h"
#include "mailcheck/imapsession.h"
#include "mailcheck/newmail.h"
#include "mailcheck/sasl.h"
#include "platform/sockets.h"
#include "platform/trace.h"
#include "settings/tlsguard.h"

#define IMAP_RESPONSE_CAP (IMAP_RESPONSE_SIZE - 1)
#define IMAP_LINE_CAP 1023    /* a line, its line end included */
#define IMAP_LITERAL_CAP 1023 /* the bytes of one literal */

/* ---- Reading responses --------------------------------------------------- */

/* 1 with *pcbLiteral when the line (its line end included) ends with a
 * literal's announcement "{n}", 0 when it does not, -1 when the
 * announced length is beyond any cap. */
static int LiteralAtEnd(const CHAR* pchLine, ULONG cbLine, ULONG* pcbLiteral) {
    ULONG iEnd = cbLine - 1; /* the LF */
    ULONG iDigit;
    ULONG cbLiteral = 0;

    if (iEnd > 0 && pchLine[iEnd - 1] == '\r') iEnd--;
    if (iEnd < 3 || pchLine[iEnd - 1] != '}') return 0;
    iDigit = iEnd - 1;
    while (iDigit > 0 && pchLine[iDigit - 1] >= '0' && pchLine[iDigit - 1] <= '9') iDigit--;
    if (iDigit == iEnd - 1 || iDigit == 0 || pchLine[iDigit - 1] != '{') return 0;
    for (; iDigit < iEnd - 1; iDigit++) {
        cbLiteral = cbLiteral * 10u + (ULONG)(pchLine[iDigit] - '0');
        if (cbLiteral > IMAP_LITERAL_CAP) return -1;
    }
    *pcbLiteral = cbLiteral;
    return 1;
}

LONG ImapResponseLength(const CHAR* pchHeld, ULONG cbHeld) {
    ULONG iLine = 0;

    for (;;) {
        const CHAR* pchLf = (const CHAR*)memchr(pchHeld + iLine, '\n', cbHeld - iLine);
        ULONG cbLine, iNext, cbLiteral = 0;
        int iLiteral;

        if (!pchLf) {
            if (cbHeld - iLine >= IMAP_LINE_CAP || cbHeld >= IMAP_RESPONSE_CAP) return -1;
            return 0;
        }
        cbLine = (ULONG)(pchLf - (pchHeld + iLine)) + 1;
        if (cbLine > IMAP_LINE_CAP) return -1;
        iNext = iLine + cbLine;
        iLiteral = LiteralAtEnd(pchHeld + iLine, cbLine, &cbLiteral);
        if (iLiteral == 0) return iNext <= IMAP_RESPONSE_CAP ? (LONG)iNext : -1;
        /* The literal and at least the line end behind it must fit. */
        if (iLiteral < 0 || iNext + cbLiteral + 2 > IMAP_RESPONSE_CAP) return -1;
        if (cbHeld < iNext + cbLiteral) return 0;
        iLine = iNext + cbLiteral;
    }
}

/* Drops the current response and makes the next one current; FALSE when
 * none came (a close in the middle of one or before it, a reset, an
 * error, the deadline, a cap). */
static BOOL ReceiveResponse(IMAPSESSION* ps, uint64_t msDeadline) {
    memmove(ps->achHeld, ps->achHeld + ps->cbResp, ps->cbHeld - ps->cbResp);
    ps->cbHeld -= ps->cbResp;
    ps->cbResp = 0;
    for (;;) {
        LONG cbResp = ImapResponseLength(ps->achHeld, ps->cbHeld);

        if (cbResp < 0) return FALSE;
        if (cbResp > 0) {
            ps->cbResp = (ULONG)cbResp;
            return TRUE;
        }
        if (ps->fClosed) return FALSE;
        if (!ReceiveMore(ps->pstream, ps->achHeld, &ps->cbHeld, IMAP_RESPONSE_CAP, &ps->fClosed, msDeadline))
            return FALSE;
    }
}

/* ---- Taking a response apart --------------------------------------------- */

struct IMAPCURSOR {
    const CHAR* pch;
    const CHAR* pchEnd;
};

static void SkipBlanks(IMAPCURSOR* pc) {
    while (pc->pch < pc->pchEnd && *pc->pch == ' ') pc->pch++;
}

static BOOL AtLineEnd(const IMAPCURSOR* pc) { return pc->pch >= pc->pchEnd || *pc->pch == '\r' || *pc->pch == '\n'; }

/* An atom (fAstring: an astring's atom, which may hold ']'); its length,
 * 0 when there is none.  At most cbOut - 1 bytes of it are copied. */
static ULONG ReadAtom(IMAPCURSOR* pc, CHAR* pszOut, ULONG cbOut, BOOL fAstring) {
    ULONG cch = 0;

    while (pc->pch < pc->pchEnd) {
        UCHAR uch = (UCHAR)*pc->pch;
        if (uch <= 0x20 || uch >= 0x7F || uch == '(' || uch == ')' || uch == '{' || uch == '"' || uch == '\\' ||
            uch == '[' || (uch == ']' && !fAstring))
            break;
        if (cch + 1 < cbOut) pszOut[cch] = (CHAR)uch;
        cch++;
        pc->pch++;
    }
    if (cbOut > 0) pszOut[cch < cbOut ? cch : cbOut - 1] = '\0';
    return cch;
}

/* An astring (atom, quoted string or literal); its length, or -1 when it
 * is malformed.  At most cbOut - 1 bytes of it are copied. */
static LONG ReadAString(IMAPCURSOR* pc, CHAR* pszOut, ULONG cbOut) {
    ULONG cch = 0;

    if (pc->pch >= pc->pchEnd) return -1;
    if (*pc->pch == '"') {
        for (pc->pch++;; pc->pch++) {
            CHAR ch;
            if (pc->pch >= pc->pchEnd || *pc->pch == '\r' || *pc->pch == '\n') return -1;
            if (*pc->pch == '"') break;
            if (*pc->pch == '\\') {
                pc->pch++;
                if (pc->pch >= pc->pchEnd || (*pc->pch != '"' && *pc->pch != '\\')) return -1;
            }
            ch = *pc->pch;
            if (cch + 1 < cbOut) pszOut[cch] = ch;
            cch++;
        }
        pc->pch++;
    } else if (*pc->pch == '{') {
        ULONG cbLiteral = 0;
        for (pc->pch++; pc->pch < pc->pchEnd && *pc->pch >= '0' && *pc->pch <= '9'; pc->pch++) {
            cbLiteral = cbLiteral * 10u + (ULONG)(*pc->pch - '0');
            if (cbLiteral > IMAP_LITERAL_CAP) return -1;
        }
        if (pc->pch >= pc->pchEnd || *pc->pch != '}') return -1;
        pc->pch++;
        if (pc->pch < pc->pchEnd && *pc->pch == '\r') pc->pch++;
        if (pc->pch >= pc->pchEnd || *pc->pch != '\n') return -1;
        pc->pch++;
        if ((ULONG)(pc->pchEnd - pc->pch) < cbLiteral) return -1;
        for (cch = 0; cch < cbLiteral; cch++)
            if (cch + 1 < cbOut) pszOut[cch] = pc->pch[cch];
        pc->pch += cbLiteral;
    } else {
        cch = ReadAtom(pc, pszOut, cbOut, TRUE);
        if (cch == 0) return -1;
    }
    if (cbOut > 0) pszOut[cch < cbOut ? cch : cbOut - 1] = '\0';
    return (LONG)cch;
}

/* Digits into a value that stops growing at 99999; -1 when there are no
 * digits. */
static LONG ReadNumber(IMAPCURSOR* pc) {
    LONG lValue = -1;

    while (pc->pch < pc->pchEnd && *pc->pch >= '0' && *pc->pch <= '9') {
        if (lValue < 0) lValue = 0;
        if (lValue < 99999) lValue = lValue * 10 + (*pc->pch - '0');
        if (lValue > 99999) lValue = 99999;
        pc->pch++;
    }
    return lValue;
}

/* The capability names up to the line's end or a ']'. */
static void ReadCapabilityNames(IMAPCURSOR* pc, IMAPSESSION* ps) {
    CHAR szName[24];

    ps->flCaps = 0;
    ps->fCapsKnown = TRUE;
    for (;;) {
        ULONG cch;
        SkipBlanks(pc);
        if (AtLineEnd(pc) || *pc->pch == ']') return;
        cch = ReadAtom(pc, szName, sizeof szName, FALSE);
        if (cch == 0) {
            pc->pch++; /* something no name is made of: step over it */
            continue;
        }
        if (cch < sizeof szName && strcasecmp(szName, "STARTTLS") == 0) ps->flCaps |= CAP_STARTTLS;
        if (cch < sizeof szName && strcasecmp(szName, "LOGINDISABLED") == 0) ps->flCaps |= CAP_LOGINDISABLED;
        if (cch < sizeof szName && strcasecmp(szName, "SASL-IR") == 0) ps->flCaps |= CAP_SASL_IR;
        if (cch > 5 && cch < sizeof szName && strncasecmp(szName, "AUTH=", 5) == 0)
            ps->flCaps |= SaslListFlag(szName + 5, cch - 5) << CAP_AUTH_SHIFT;
        if (cch < sizeof szName && strcasecmp(szName, "LITERAL+") == 0) ps->flCaps |= CAP_LITERALPLUS;
        if (cch < sizeof szName && strcasecmp(szName, "IDLE") == 0) ps->flCaps |= CAP_IDLE;
        if (cch < sizeof szName && strcasecmp(szName, "ESEARCH") == 0) ps->flCaps |= CAP_ESEARCH;
    }
}

/* Behind OK, NO, BAD, PREAUTH or BYE: a response code [CAPABILITY ...]
 * is taken in. */
static void ReadResponseCode(IMAPCURSOR* pc, IMAPSESSION* ps) {
    CHAR szCode[16];
    SkipBlanks(pc);
    if (pc->pch >= pc->pchEnd || *pc->pch != '[') return;
    pc->pch++;
    if (ReadAtom(pc, szCode, sizeof szCode, FALSE) == 10 && strcasecmp(szCode, "CAPABILITY") == 0)
        ReadCapabilityNames(pc, ps);
}

LONG ImapStatusUnseen(const CHAR* pchResponse, ULONG cbResponse) {
    return ImapStatusUnseenOf(pchResponse, cbResponse, "INBOX");
}

LONG ImapStatusUnseenOf(const CHAR* pchResponse, ULONG cbResponse, PCSZ pszMailbox) {
    IMAPCURSOR c = {pchResponse, pchResponse + cbResponse};
    CHAR szWord[16];
    CHAR szMailbox[IMAP_MAILBOX_SIZE];
    LONG cchMailbox;
    LONG lUnseen = -1;

    if (cbResponse < 2 || pchResponse[0] != '*' || pchResponse[1] != ' ') return -1;
    c.pch += 2;
    SkipBlanks(&c);
    if (ReadAtom(&c, szWord, sizeof szWord, FALSE) != 6 || strcasecmp(szWord, "STATUS") != 0) return -1;
    SkipBlanks(&c);
    cchMailbox = ReadAString(&c, szMailbox, sizeof szMailbox);
    if (cchMailbox < 0) return -2;
    if ((ULONG)cchMailbox >= sizeof szMailbox) return -1;
    if (strcasecmp(pszMailbox, "INBOX") == 0 ? strcasecmp(szMailbox, "INBOX") != 0 : strcmp(szMailbox, pszMailbox) != 0)
        return -1;
    SkipBlanks(&c);
    if (c.pch >= c.pchEnd || *c.pch != '(') return -2;
    c.pch++;
    for (;;) {
        ULONG cchItem;
        LONG lValue;
        SkipBlanks(&c);
        if (c.pch < c.pchEnd && *c.pch == ')') break;
        cchItem = ReadAtom(&c, szWord, sizeof szWord, FALSE);
        if (cchItem == 0) return -2;
        SkipBlanks(&c);
        lValue = ReadNumber(&c);
        if (lValue < 0) return -2;
        if (cchItem == 6 && strcasecmp(szWord, "UNSEEN") == 0) lUnseen = lValue;
    }
    c.pch++;
    SkipBlanks(&c);
    if (!AtLineEnd(&c) || lUnseen < 0) return -2;
    return lUnseen;
}

/* Keeps the server's words of the current response, from its status
 * word at pchWord (the word itself is left out) to the end of that line,
 * as the user may see them. */
static void KeepWords(IMAPSESSION* ps, const CHAR* pchWord) {
    CHAR achLine[IMAP_LINE_CAP + 1];
    const CHAR* pchEnd = ps->achHeld + ps->cbResp;
    const CHAR* pchLf = (const CHAR*)memchr(pchWord, '\n', (size_t)(pchEnd - pchWord));
    size_t cch = (size_t)((pchLf ? pchLf : pchEnd) - pchWord);

    if (cch > IMAP_LINE_CAP) cch = IMAP_LINE_CAP;
    memcpy(achLine, pchWord, cch);
    achLine[cch] = '\0';
    ServerWords(achLine, ps->pszPassword, ps->pcr->szWords, sizeof ps->pcr->szWords);
}

/* ---- Steps --------------------------------------------------------------- */

/* Sends "<new tag> <pszCommand>\r\n".  A failed send shows in the reply. */
void ImapNextTag(IMAPSESSION* ps) {
    ps->ulTag++;
    snprintf(ps->szTag, sizeof ps->szTag, "a%lu", (unsigned long)ps->ulTag);
    ps->pcr->szWords[0] = '\0';
}

static void SendCommand(IMAPSESSION* ps, PCSZ pszCommand, uint64_t msDeadline) {
    CHAR achLine[sizeof ps->szStatusCommand + 16];
    int cch;

    ImapNextTag(ps);
    cch = snprintf(achLine, sizeof achLine, "%s %s\r\n", ps->szTag, pszCommand);
    if (cch >= (int)sizeof achLine) cch = (int)sizeof achLine - 1; /* no command of ours is that long */
    sock_send(ps->pstream, achLine, (size_t)cch, msDeadline);
}

/* Reads responses until the step's end: the tagged reply to the command
 * in flight (or, with fLiteral, the go-ahead for a literal).  Untagged
 * CAPABILITY is taken in; with plUnseen, an untagged STATUS of INBOX
 * sets it (a malformed one ends the step).  pszStep names the step in
 * the trace. */
int ImapAwaitReply(IMAPSESSION* ps, PCSZ pszStep, uint64_t msDeadline, BOOL fLiteral, LONG* plUnseen) {
    CHAR szWord[16];

    for (;;) {
        IMAPCURSOR c;
        ULONG cchWord;

        if (!ReceiveResponse(ps, msDeadline)) {
            TraceLine("%s: no reply", pszStep);
            return REPLY_NONE;
        }
        c.pch = ps->achHeld;
        c.pchEnd = ps->achHeld + ps->cbResp;
        if (ps->achHeld[0] == '+') {
            if (fLiteral) return REPLY_GO;
            KeepWords(ps, ps->achHeld);
            TraceLine("%s: a go-ahead nothing asked for: %s", pszStep, ps->pcr->szWords);
            return REPLY_NONE;
        }
        if (ps->cbResp >= 2 && ps->achHeld[0] == '*' && ps->achHeld[1] == ' ') {
            const CHAR* pchWord;
            LONG lUnseen;
            c.pch += 2;
            SkipBlanks(&c);
            pchWord = c.pch;
            cchWord = ReadAtom(&c, szWord, sizeof szWord, FALSE);
            if (cchWord == 3 && strcasecmp(szWord, "BYE") == 0) {
                KeepWords(ps, pchWord);
                TraceLine("%s: BYE %s", pszStep, ps->pcr->szWords);
                return REPLY_NONE;
            }
            if (cchWord == 10 && strcasecmp(szWord, "CAPABILITY") == 0) ReadCapabilityNames(&c, ps);
            if (ps->pfnUntagged) ps->pfnUntagged(ps->pvUntagged, ps->achHeld, ps->cbResp);
            if (plUnseen &&
                (lUnseen = ps->pfnCount ? ps->pfnCount(ps->achHeld, ps->cbResp)
                                        : ImapStatusUnseenOf(ps->achHeld, ps->cbResp, ps->szMailbox)) != -1) {
                if (lUnseen < 0) {
                    KeepWords(ps, pchWord);
                    TraceLine("%s: a malformed STATUS response: %s", pszStep, ps->pcr->szWords);
                    return REPLY_NONE;
                }
                *plUnseen = lUnseen;
            }
            continue;
        }
        /* Tagged: it must be the tag of the command in flight. */
        cchWord = ReadAtom(&c, szWord, sizeof szWord, FALSE);
        if (cchWord >= sizeof szWord || strcmp(szWord, ps->szTag) != 0 || c.pch >= c.pchEnd || *c.pch != ' ') {
            KeepWords(ps, ps->achHeld);
            TraceLine("%s: a reply that is not to this command: %s", pszStep, ps->pcr->szWords);
            return REPLY_NONE;
        }
        SkipBlanks(&c);
        KeepWords(ps, c.pch);
        cchWord = ReadAtom(&c, szWord, sizeof szWord, FALSE);
        if (cchWord == 2 && strcasecmp(szWord, "OK") == 0) {
            ReadResponseCode(&c, ps);
            TraceLine("%s: OK %s", pszStep, ps->pcr->szWords);
            return REPLY_OK;
        }
        if ((cchWord == 2 && strcasecmp(szWord, "NO") == 0) || (cchWord == 3 && strcasecmp(szWord, "BAD") == 0)) {
            TraceLine("%s: %s %s", pszStep, cchWord == 2 ? "NO" : "BAD", ps->pcr->szWords);
            return REPLY_NO;
        }
        TraceLine("%s: a malformed reply", pszStep);
        return REPLY_NONE;
    }
}

/* One command and its reply. */
static int Command(IMAPSESSION* ps, PCSZ pszCommand, ULONG msStep, uint64_t msCheckDeadline, LONG* plUnseen) {
    uint64_t msDeadline = StepDeadline(msStep, msCheckDeadline);
    SendCommand(ps, pszCommand, msDeadline);
    return ImapAwaitReply(ps, pszCommand, msDeadline, FALSE, plUnseen);
}

/* The greeting: 0 for OK, 1 for PREAUTH, -1 for anything else. */
static int ReadGreeting(IMAPSESSION* ps, uint64_t msDeadline) {
    IMAPCURSOR c;
    CHAR szWord[16];
    const CHAR* pchWord;
    ULONG cchWord;

    if (!ReceiveResponse(ps, msDeadline)) {
        TraceLine("greeting: no reply");
        return -1;
    }
    c.pch = ps->achHeld;
    c.pchEnd = ps->achHeld + ps->cbResp;
    if (ps->cbResp < 2 || c.pch[0] != '*' || c.pch[1] != ' ') {
        KeepWords(ps, ps->achHeld);
        TraceLine("greeting: not an IMAP greeting: %s", ps->pcr->szWords);
        return -1;
    }
    c.pch += 2;
    SkipBlanks(&c);
    pchWord = c.pch;
    KeepWords(ps, pchWord);
    cchWord = ReadAtom(&c, szWord, sizeof szWord, FALSE);
    if (cchWord == 2 && strcasecmp(szWord, "OK") == 0) {
        ReadResponseCode(&c, ps);
        TraceLine("greeting: OK %s", ps->pcr->szWords);
        return 0;
    }
    if (cchWord == 7 && strcasecmp(szWord, "PREAUTH") == 0) {
        ReadResponseCode(&c, ps);
        TraceLine("greeting: PREAUTH (no login) %s", ps->pcr->szWords);
        return 1;
    }
    TraceLine("greeting: %s %s", cchWord < sizeof szWord ? szWord : "?", ps->pcr->szWords);
    return -1;
}

/* STATUS (or its reply, where it went behind LOGIN), then LOGOUT. */
static ULONG CountUnseen(IMAPSESSION* ps, const CHECKFIELDS* pf, BOOL fStatusSent, const CHECKLIMITS* ppl,
                         uint64_t msCheckDeadline) {
    uint64_t msDeadline = StepDeadline(ppl->msReply, msCheckDeadline);
    LONG lUnseen = -1;
    int iReply;

    if (fStatusSent) ImapNextTag(ps);
    iReply = fStatusSent ? ImapAwaitReply(ps, ps->szStatusCommand, msDeadline, FALSE, &lUnseen)
                         : Command(ps, ps->szStatusCommand, ppl->msReply, msCheckDeadline, &lUnseen);
    if (iReply != REPLY_OK || lUnseen < 0) {
        if (lUnseen < 0) TraceLine("STATUS: no unseen count for INBOX");
        return ST_STAT_REJECTED;
    }
    TraceLine("STATUS: %ld unseen", (long)lUnseen);
    ps->pcr->ulCount = (ULONG)lUnseen;
    if (pf->ulCountMode != COUNT_UNSEEN || pf->fNotify) {
        ULONG ulCode = ImapCountAgain(ps, pf, lUnseen, ppl, msCheckDeadline);
        if (ulCode != ST_OK) return ulCode;
        msDeadline = StepDeadline(ppl->msReply, msCheckDeadline);
    }
    SendCommand(ps, "LOGOUT", msDeadline);
    TraceLine("LOGOUT sent");
    ps->pcr->szWords[0] = '\0';
    return ST_OK;
}

/* The downgrade guard ends the check: STARTTLS was offered before and is
 * not now.  The reason is the guard's, on standard error, not the
 * server's words. */
static ULONG GuardEnds(IMAPSESSION* ps, const CHECKFIELDS* pf) {
    ps->pcr->szWords[0] = '\0';
    TlsGuardReport(pf->szServer, pf->szPort, "STARTTLS");
    return ST_CONNECT_FAILED;
}

ULONG ImapSignIn(IMAPSESSION* ps, PCSZ pszUser, const CHECKFIELDS* pf, BOOL fStartTls, const CHECKLIMITS* ppl,
                 uint64_t msCheckDeadline, BOOL* pfStatusSent) {
    int iGreeting;

    iGreeting = ReadGreeting(ps, StepDeadline(ppl->msReply, msCheckDeadline));
    if (iGreeting < 0) return ST_GREETING_REJECTED;

    if (iGreeting == 0) {
        if (!ps->fCapsKnown && Command(ps, "CAPABILITY", ppl->msReply, msCheckDeadline, NULL) != REPLY_OK) {
            /* Under the guard a list refused is an offer missing, as for
             * POP3's CAPA. */
            if (fStartTls && pf->fTlsRequired) return GuardEnds(ps, pf);
            return ST_USER_REJECTED;
        }
        if (fStartTls && (ps->flCaps & CAP_STARTTLS)) {
            ps->pcr->fTlsOffered = TRUE;
            /* From here on nothing goes out in the clear, whatever happens. */
            if (Command(ps, "STARTTLS", ppl->msReply, msCheckDeadline, NULL) != REPLY_OK) return ST_CONNECT_FAILED;
            TraceLine("TLS handshake");
            if (!UpgradeMailConnection(ps->pmc, ps->cbHeld - ps->cbResp, StepDeadline(ppl->msReply, msCheckDeadline))) {
                TraceLine("TLS handshake or certificate check failed, or bytes came before it");
                ps->pcr->szWords[0] = '\0';
                return ST_CONNECT_FAILED;
            }
            /* Whatever the server said before TLS is forgotten. */
            ps->cbHeld = 0;
            ps->cbResp = 0;
            ps->fClosed = FALSE;
            ps->flCaps = 0;
            ps->fCapsKnown = FALSE;
            if (Command(ps, "CAPABILITY", ppl->msReply, msCheckDeadline, NULL) != REPLY_OK) return ST_USER_REJECTED;
        } else if (fStartTls && pf->fTlsRequired) {
            return GuardEnds(ps, pf);
        }
        ULONG ulCode = ImapLogIn(ps, pszUser, pf, ppl->msReply, msCheckDeadline, pfStatusSent);
        if (ulCode != ST_OK) return ulCode;
    } else if (fStartTls && pf->fTlsRequired) {
        /* PREAUTH in the clear where TLS was offered before: the same
         * missing offer, though no password would go out. */
        return GuardEnds(ps, pf);
    }
    return ST_OK;
}

/* The conversation with the fields copied. */
static ULONG RunImap(IMAPSESSION* ps, PCSZ pszUser, const CHECKFIELDS* pf, BOOL fStartTls, const CHECKLIMITS* ppl,
                     uint64_t msCheckDeadline) {
    BOOL fStatusSent = FALSE;
    ULONG ulCode = ImapSignIn(ps, pszUser, pf, fStartTls, ppl, msCheckDeadline, &fStatusSent);
    if (ulCode != ST_OK) return ulCode;
    return CountUnseen(ps, pf, fStatusSent, ppl, msCheckDeadline);
}

BOOL ImapReceiveResponse(IMAPSESSION* ps, uint64_t msDeadline) { return ReceiveResponse(ps, msDeadline); }

int ImapCommand(IMAPSESSION* ps, PCSZ pszCommand, ULONG msStep, uint64_t msCheckDeadline, LONG* plUnseen) {
    return Command(ps, pszCommand, msStep, msCheckDeadline, plUnseen);
}

void ImapSessionStart(IMAPSESSION* ps, MAILCONN* pmc, CHECKREPORT* pcr, PCSZ pszPassword) {
    ps->pmc = pmc;
    ps->pstream = &pmc->stream;
    ps->pcr = pcr;
    ps->pszPassword = pszPassword;
    ps->cbHeld = 0;
    ps->cbResp = 0;
    ps->fClosed = FALSE;
    ps->ulTag = 0;
    ps->szTag[0] = '\0';
    ps->flCaps = 0;
    ps->fCapsKnown = FALSE;
    ps->ulMech = AUTH_PASSWORD;
    ps->pfnCount = NULL;
    ps->pfnUntagged = NULL;
    ps->pvUntagged = NULL;
    ImapSetMailbox(ps, "");
}

BOOL ImapSetMailbox(IMAPSESSION* ps, PCSZ pszServerField) {
    PCSZ pszHost;
    MailProtocol(pszServerField, 0, &pszHost);
    PCSZ pszFolder = HostFolder(pszHost);
    if (pszFolder[0] == '\0') pszFolder = "INBOX";
    if (!ModifiedUtf7(pszFolder, ps->szMailbox, sizeof ps->szMailbox) ||
        !QuotedImapString(ps->szMailbox, ps->szQuoted, sizeof ps->szQuoted)) {
        strcpy(ps->szMailbox, "INBOX");
        strcpy(ps->szQuoted, "\"INBOX\"");
        snprintf(ps->szStatusCommand, sizeof ps->szStatusCommand, "STATUS \"INBOX\" (UNSEEN)");
        return FALSE;
    }
    snprintf(ps->szStatusCommand, sizeof ps->szStatusCommand, "STATUS %s (UNSEEN)", ps->szQuoted);
    return TRUE;
}

ULONG ImapExchange(MAILCONN* pmc, const CHECKFIELDS* pf, BOOL fStartTls, const CHECKLIMITS* ppl,
                   uint64_t msCheckDeadline, CHECKREPORT* pcr) {
    IMAPSESSION is;
    CHAR szUser[sizeof pf->szUser];
    ULONG ulCode;

    pcr->ulCount = 0;
    pcr->szWords[0] = '\0';
    memcpy(szUser, pf->szUser, sizeof szUser);
    szUser[sizeof szUser - 1] = '\0';

    ImapSessionStart(&is, pmc, pcr, CheckPassword(pf));
    if (!ImapSetMailbox(&is, pf->szServer)) {
        TraceLine("the folder's name is not UTF-8 or too long");
        return ST_SETTINGS_INCOMPLETE;
    }
    ulCode = RunImap(&is, szUser, pf, fStartTls, ppl, msCheckDeadline);
    if (ulCode != ST_OK) pcr->ulCount = 0;
    explicit_bzero(is.achHeld, sizeof is.achHeld);
    return ulCode;
}
