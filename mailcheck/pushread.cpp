/*
 * pushread.cpp - what a server's response means while IDLE runs
 * (ImapIdleEvent, push.h); apart from the link so that the fuzz target
 * takes it alone.
 */
#include <string.h>
#include <strings.h>

#include "mailcheck/push.h"

/* The atom at *ppch (letters, digits and the few others IMAP atoms hold)
 * into szOut; its length. */
static ULONG IdleAtom(const CHAR** ppch, const CHAR* pchEnd, CHAR* pszOut, ULONG cbOut) {
    ULONG cch = 0;
    while (*ppch < pchEnd) {
        UCHAR uch = (UCHAR) * *ppch;
        if (uch <= 0x20 || uch >= 0x7F || uch == '(' || uch == ')' || uch == '{' || uch == '"' || uch == '\\' ||
            uch == '[' || uch == ']')
            break;
        // Bytes past the buffer are dropped while cch goes on counting, so a returned length of
        // cbOut or more tells the caller the word was cut. With 16 bytes, a word of 15 still fits
        // whole.
        if (cch + 1 < cbOut) pszOut[cch] = (CHAR)uch;
        cch++;
        (*ppch)++;
    }
    pszOut[cch < cbOut ? cch : cbOut - 1] = '\0';
    return cch;
}

// The first bytes decide the kind: "+" is the go-ahead, "* " an untagged response, and the rest
// must carry the IDLE tag. Keywords match in any case, the tag only exactly.
LONG ImapIdleEvent(const CHAR* pchResponse, ULONG cbResponse, PCSZ pszTag) {
    static const PCSZ apszChange[] = {"EXISTS", "EXPUNGE", "FETCH", "RECENT"};
    const CHAR* pch = pchResponse;
    const CHAR* pchEnd = pchResponse + cbResponse;
    CHAR szWord[16];
    ULONG cch, i;

    if (cbResponse == 0) return IDLE_BROKEN;
    if (pch[0] == '+') return IDLE_GO;
    if (cbResponse >= 2 && pch[0] == '*' && pch[1] == ' ') {
        pch += 2;
        // A number after "* " marks a message response: for "* 23 EXISTS" the digits are skipped,
        // the word is EXISTS and the result is IDLE_CHANGE. The number itself is not used, since
        // the link counts again anyway.
        if (pch < pchEnd && *pch >= '0' && *pch <= '9') {
            while (pch < pchEnd && *pch >= '0' && *pch <= '9') pch++;
            if (pch >= pchEnd || *pch != ' ') return IDLE_BROKEN;
            pch++;
            cch = IdleAtom(&pch, pchEnd, szWord, sizeof szWord);
            for (i = 0; i < sizeof apszChange / sizeof apszChange[0]; i++)
                if (cch < sizeof szWord && strcasecmp(szWord, apszChange[i]) == 0) return IDLE_CHANGE;
            return IDLE_KEEP;
        }
        cch = IdleAtom(&pch, pchEnd, szWord, sizeof szWord);
        if (cch == 3 && strcasecmp(szWord, "BYE") == 0) return IDLE_BYE;
        // A line such as "* OK Still here" keeps the link; cch is 0 when no atom follows "* ", as
        // in "* (".
        return cch > 0 ? IDLE_KEEP : IDLE_BROKEN;
    }
    /* Tagged: only the IDLE command's own tag may end it. */
    cch = IdleAtom(&pch, pchEnd, szWord, sizeof szWord);
    // A tag of 16 bytes or more arrives cut and is turned down here, so pszTag must stay below the
    // size of szWord.
    if (cch == 0 || cch >= sizeof szWord || strcmp(szWord, pszTag) != 0 || pch >= pchEnd || *pch != ' ')
        return IDLE_BROKEN;
    pch++;
    cch = IdleAtom(&pch, pchEnd, szWord, sizeof szWord);
    if (cch == 2 && strcasecmp(szWord, "OK") == 0) return IDLE_DONE;
    if ((cch == 2 && strcasecmp(szWord, "NO") == 0) || (cch == 3 && strcasecmp(szWord, "BAD") == 0))
        return IDLE_REFUSED;
    return IDLE_BROKEN;
}

LONG ImapEsearchCount(const CHAR* pchResponse, ULONG cbResponse) {
    const CHAR* pch = pchResponse;
    const CHAR* pchEnd = pchResponse + cbResponse;
    CHAR szWord[16];
    LONG lCount = 0;

    if (cbResponse < 2 || pch[0] != '*' || pch[1] != ' ') return -1;
    pch += 2;
    if (IdleAtom(&pch, pchEnd, szWord, sizeof szWord) != 7 || strcasecmp(szWord, "ESEARCH") != 0) return -1;
    /* The correlator "(TAG "a5")", skipped whole. */
    if (pch + 1 < pchEnd && pch[0] == ' ' && pch[1] == '(') {
        const CHAR* pchClose = (const CHAR*)memchr(pch, ')', (size_t)(pchEnd - pch));
        if (!pchClose) return -2;
        pch = pchClose + 1;
    }
    // Each pass takes one item, a name, a space and its value, until the line ends. A name without
    // a value makes the whole response malformed.
    for (;;) {
        ULONG cch;
        BOOL fCount;
        LONG lValue = -1;
        while (pch < pchEnd && *pch == ' ') pch++;
        if (pch >= pchEnd || *pch == '\r' || *pch == '\n') break;
        cch = IdleAtom(&pch, pchEnd, szWord, sizeof szWord);
        if (cch == 0 || pch >= pchEnd || *pch != ' ') return -2;
        fCount = cch == 5 && strcasecmp(szWord, "COUNT") == 0;
        pch++;
        /* The value: a number, or a set such as 1:3,7 for other items. */
        while (pch < pchEnd && ((*pch >= '0' && *pch <= '9') || *pch == ':' || *pch == ',' || *pch == '*')) {
            if (*pch >= '0' && *pch <= '9') {
                if (lValue < 0) lValue = 0;
                // The value stops at 99999 and cannot overflow: for 123456 it goes from 12345 to
                // 123456 and is cut to 99999, and further digits are then ignored.
                if (lValue < 99999) lValue = lValue * 10 + (*pch - '0');
                if (lValue > 99999) lValue = 99999;
            } else if (fCount) {
                // COUNT takes a plain number only. In other items the digits of a set run together
                // (1:3,7 gives 137), which does no harm because that value is dropped.
                return -2;
            }
            pch++;
        }
        // Still -1 means that no digit was seen.
        if (lValue < 0) return -2;
        if (fCount) lCount = lValue;
    }
    return lCount;
}
