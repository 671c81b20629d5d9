/*
 * status.cpp - the status codes' texts, the E line and the packing of
 * UM_MAILSTATUS (status.h).
 */
#include "common/status.h"

#include <stdio.h>

/* In mp2: the code in the lower 15 bits, the push link's mark above it,
 * the poll's number in the upper half. */
#define MP2_PUSH 0x8000u

PCSZ StatusText(ULONG ulCode) {
    switch (ulCode) {
    case ST_OK:
        return "mailbox checked";
    case ST_HOST_NOT_FOUND:
        return "server not found";
    case ST_CONNECT_FAILED:
        return "connection failed";
    case ST_GREETING_REJECTED:
        return "greeting rejected";
    case ST_USER_REJECTED:
        return "user name rejected";
    case ST_PASS_REJECTED:
        return "password rejected";
    case ST_STAT_REJECTED:
        return "mailbox status rejected";
    case ST_NOT_A_PROGRAM:
        return "mail program is not a program";
    case ST_NO_PROGRAM_PATH:
        return "no mail program path";
    case ST_SETTINGS_INCOMPLETE:
        return "settings incomplete";
    case ST_COMMAND_FAILED:
        return "password command failed";
    default:
        return "unknown status";
    }
}

void StatusLine(PSZ psz, ULONG cb, ULONG ulCode, PCSZ pszWords, BOOL fCapital) {
    int cchCode;

    if (cb == 0) return;
    cchCode = snprintf(psz, cb, "E%lu ", (unsigned long)ulCode);
    snprintf(psz, cb, "E%lu %s%s%s", (unsigned long)ulCode, StatusText(ulCode), pszWords && pszWords[0] ? ": " : "",
             pszWords ? pszWords : "");
    if (fCapital && (ULONG)cchCode < cb && psz[cchCode] >= 'a' && psz[cchCode] <= 'z')
        psz[cchCode] = (CHAR)(psz[cchCode] - 'a' + 'A');
}

ULONG ShownCount(ULONG ulCount) { return ulCount > COUNT_SHOWN_MAX ? COUNT_SHOWN_MAX : ulCount; }

MPARAM MailStatusMp1(ULONG ulCount) { return MPFROMLONG(ulCount); }

MPARAM MailStatusMp2(ULONG ulCode, ULONG ulPoll) {
    ULONG ul = ulCode & (MP2_PUSH - 1);
    if (ulPoll == POLL_PUSH)
        ul |= MP2_PUSH;
    else
        ul |= (ulPoll & 0xFFFFu) << 16;
    return MPFROMLONG(ul);
}

void UnpackMailStatus(MPARAM mp1, MPARAM mp2, ULONG* pulCount, ULONG* pulCode, ULONG* pulPoll) {
    ULONG ul = (ULONG)LONGFROMMP(mp2);
    *pulCount = (ULONG)LONGFROMMP(mp1);
    *pulCode = ul & (MP2_PUSH - 1);
    *pulPoll = (ul & MP2_PUSH) ? POLL_PUSH : ul >> 16;
}
