/*
 * newmail.cpp - the marks of the "new since I looked" count and the
 * reading of the IMAP responses they come from (newmail.h).
 */
#include "mailcheck/newmail.h"

#include <string.h>
#include <strings.h>

#include <algorithm>

#include "mailcheck/words.h"
#include "platform/notify.h"

ULONG CountModeFromText(PCSZ pszValue) {
    if (strcmp(pszValue, "new") == 0) return COUNT_NEW;
    if (strcmp(pszValue, "all") == 0) return COUNT_ALL;
    return COUNT_UNSEEN;
}

/* FNV-1a, 64 bits: stable across builds, so a stored look keeps its
 * meaning. */
uint64_t UidlHash(const CHAR* pch, size_t cch) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < cch; i++) {
        h ^= (unsigned char)pch[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

BOOL AddListingLine(UIDLLISTING* pl, PCSZ pszLine) {
    size_t cchNumber = strspn(pszLine, "0123456789");
    ULONG ulNumber = 0;
    if (cchNumber == 0 || cchNumber > 9 || pszLine[cchNumber] != ' ') return FALSE;
    for (size_t i = 0; i < cchNumber; i++) ulNumber = ulNumber * 10 + (ULONG)(pszLine[i] - '0');
    pszLine += cchNumber;
    pszLine += strspn(pszLine, " ");
    size_t cch = strcspn(pszLine, " \r\n");
    if (cch == 0) return FALSE;
    /* Only the last lines count: the front is dropped now and then, so
     * that a mailbox of any size is listed in bounded memory. */
    if (pl->lines.size() >= 2 * MARK_MAX_UIDLS)
        pl->lines.erase(pl->lines.begin(), pl->lines.end() - (MARK_MAX_UIDLS - 1));
    pl->lines.emplace_back(ulNumber, UidlHash(pszLine, cch));
    return TRUE;
}

void SortMark(MAILMARK* pm) {
    std::sort(pm->uidls.begin(), pm->uidls.end());
    pm->uidls.erase(std::unique(pm->uidls.begin(), pm->uidls.end()), pm->uidls.end());
}

void MarkListing(MAILMARK* pm, UIDLLISTING* pl) {
    if (pl->lines.size() > MARK_MAX_UIDLS) pl->lines.erase(pl->lines.begin(), pl->lines.end() - MARK_MAX_UIDLS);
    pm->uidls.clear();
    for (const auto& line : pl->lines) pm->uidls.push_back(line.second);
    SortMark(pm);
}

ULONG ListedNotIn(const MAILMARK* pOld, const UIDLLISTING* pl, std::vector<ULONG>* pNewest) {
    ULONG c = 0;
    for (const auto& line : pl->lines) {
        if (std::binary_search(pOld->uidls.begin(), pOld->uidls.end(), line.second)) continue;
        c++;
        if (!pNewest) continue;
        pNewest->push_back(line.first);
        if (pNewest->size() > MARK_MAX_FRESH) pNewest->erase(pNewest->begin());
    }
    return c;
}

/* The bidi controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066
 * to U+2069), which would turn the text around it, each as '?'. */
static std::string WithoutBidi(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        const unsigned char* p = (const unsigned char*)text.c_str() + i;
        BOOL f3 = i + 2 < text.size() && p[0] == 0xE2 &&
                  ((p[1] == 0x80 && (p[2] == 0x8E || p[2] == 0x8F || (p[2] >= 0xAA && p[2] <= 0xAE))) ||
                   (p[1] == 0x81 && p[2] >= 0xA6 && p[2] <= 0xA9));
        BOOL f2 = i + 1 < text.size() && p[0] == 0xD8 && p[1] == 0x9C;
        if (f3 || f2) {
            out += '?';
            i += f3 ? 2 : 1;
        } else {
            out += text[i];
        }
    }
    return out;
}

/* One raw header value as the user may see it.  The password is masked
 * in the decoded text: an encoded word that spells it, in any charset,
 * B or Q, spells it there too, and so does what decoding leaves as it
 * came. */
static std::string Shown(const std::string& raw, PCSZ pszPassword) {
    CHAR szWords[WORDS_SIZE];
    std::string decoded = DecodeHeaderText(raw);
    /* A tab of a folded line is a blank. */
    std::replace(decoded.begin(), decoded.end(), '\t', ' ');
    /* ServerWords leaves out a reply's status word: "-" stands in. */
    ServerWords(("- " + decoded).c_str(), pszPassword, szWords, sizeof szWords);
    return WithoutBidi(szWords);
}

void ShowFreshMail(MAILMARK* pm, PCSZ pszPassword) {
    for (auto& f : pm->fresh) {
        f.first = Shown(f.first, pszPassword);
        f.second = Shown(f.second, pszPassword);
    }
}

/* ---- IMAP ---- */

/* A number of 1 to 10 digits that fits 32 bits at pch (up to pchEnd),
 * or FALSE. */
static BOOL ReadUid(const CHAR** ppch, const CHAR* pchEnd, ULONG* pul) {
    uint64_t ull = 0;
    const CHAR* pch = *ppch;
    while (pch < pchEnd && *pch >= '0' && *pch <= '9' && ull <= 0xFFFFFFFFull) ull = ull * 10 + (ULONG)(*pch++ - '0');
    if (pch == *ppch || ull > 0xFFFFFFFFull || (pch < pchEnd && *pch >= '0' && *pch <= '9')) return FALSE;
    *ppch = pch;
    *pul = (ULONG)ull;
    return TRUE;
}

/* Whether the text at pch starts with the word pszWord (any case). */
static BOOL StartsWith(const CHAR* pch, const CHAR* pchEnd, PCSZ pszWord) {
    size_t cch = strlen(pszWord);
    return (size_t)(pchEnd - pch) >= cch && strncasecmp(pch, pszWord, cch) == 0;
}

/* "OK [UIDVALIDITY n]" and "OK [UIDNEXT n]". */
static void ScanOkCode(IMAPNEWSCAN* pscan, const CHAR* pch, const CHAR* pchEnd) {
    ULONG ul;
    if (StartsWith(pch, pchEnd, "[UIDVALIDITY ")) {
        pch += 13;
        if (ReadUid(&pch, pchEnd, &ul) && pch < pchEnd && *pch == ']') pscan->ulValidity = ul;
    } else if (StartsWith(pch, pchEnd, "[UIDNEXT ")) {
        pch += 9;
        if (ReadUid(&pch, pchEnd, &ul) && pch < pchEnd && *pch == ']') pscan->ulNext = ul;
    }
}

/* "(... UID u ...)" of a FETCH response's first line. */
static BOOL FetchUid(const CHAR* pch, const CHAR* pchEnd, ULONG* pulUid) {
    if (pch >= pchEnd || *pch != '(') return FALSE;
    for (pch++; pch < pchEnd && *pch != '\r' && *pch != '\n'; pch++) {
        if ((pch[-1] == '(' || pch[-1] == ' ') && StartsWith(pch, pchEnd, "UID ")) {
            pch += 4;
            return ReadUid(&pch, pchEnd, pulUid);
        }
    }
    return FALSE;
}

/* The value of header pszName (with its colon) in an unfolded block. */
static std::string HeaderValue(const std::string& block, PCSZ pszName) {
    size_t cch = strlen(pszName);
    for (size_t i = 0; i < block.size();) {
        size_t iEnd = block.find('\n', i);
        if (iEnd == std::string::npos) iEnd = block.size();
        if (iEnd - i >= cch && strncasecmp(block.c_str() + i, pszName, cch) == 0) {
            std::string v = block.substr(i + cch, iEnd - i - cch);
            v.erase(0, v.find_first_not_of(" \t"));
            while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
            return v.substr(0, FRESH_FIELD_MAX);
        }
        i = iEnd + 1;
    }
    return "";
}

void AddFreshHeaders(MAILMARK* pm, const CHAR* pch, size_t cb) {
    std::string block;
    for (size_t i = 0; i < cb; i++) {
        /* A line end before a blank continues the field. */
        if (pch[i] == '\r' && i + 2 < cb && pch[i + 1] == '\n' && (pch[i + 2] == ' ' || pch[i + 2] == '\t')) {
            i += 1;
            continue;
        }
        if (pch[i] == '\n' && i + 1 < cb && (pch[i + 1] == ' ' || pch[i + 1] == '\t')) continue;
        block += pch[i];
    }
    pm->fresh.emplace_back(HeaderValue(block, "From:"), HeaderValue(block, "Subject:"));
    if (pm->fresh.size() > MARK_MAX_FRESH) pm->fresh.erase(pm->fresh.begin());
    pm->cFresh++;
}

/* The literal of a FETCH response's header item, or FALSE. */
static BOOL HeaderLiteral(const CHAR* pch, const CHAR* pchEnd, const CHAR** ppchLit, ULONG* pcbLit) {
    const CHAR* pchLf = (const CHAR*)memchr(pch, '\n', (size_t)(pchEnd - pch));
    const CHAR* pchBody = NULL;
    if (!pchLf) return FALSE;
    for (const CHAR* p = pch; p + 5 <= pchLf && !pchBody; p++)
        if (strncasecmp(p, "BODY[", 5) == 0) pchBody = p;
    if (!pchBody) return FALSE;
    const CHAR* pchBrace = (const CHAR*)memchr(pchBody, '{', (size_t)(pchLf - pchBody));
    ULONG cb;
    if (!pchBrace) return FALSE;
    pchBrace++;
    if (!ReadUid(&pchBrace, pchLf, &cb) || pchBrace >= pchLf || *pchBrace != '}') return FALSE;
    if ((ULONG)(pchEnd - (pchLf + 1)) < cb) return FALSE;
    *ppchLit = pchLf + 1;
    *pcbLit = cb;
    return TRUE;
}

void ScanImapUntagged(IMAPNEWSCAN* pscan, const CHAR* pch, ULONG cb) {
    const CHAR* pchEnd = pch + cb;
    ULONG ulNumber, ulUid;

    if (cb < 2 || pch[0] != '*' || pch[1] != ' ') return;
    pch += 2;
    if (StartsWith(pch, pchEnd, "OK ")) {
        ScanOkCode(pscan, pch + 3, pchEnd);
        return;
    }
    if (!ReadUid(&pch, pchEnd, &ulNumber) || pch >= pchEnd || *pch != ' ') return;
    pch++;
    if (StartsWith(pch, pchEnd, "EXISTS") && (pchEnd - pch == 6 || pch[6] == '\r' || pch[6] == '\n')) {
        pscan->ulExists = ulNumber;
        pscan->fExists = TRUE;
    } else if (StartsWith(pch, pchEnd, "FETCH ")) {
        /* UID n:* names the newest message too when none is at or above
         * n: only UIDs from n on count. */
        const CHAR* pchLit;
        ULONG cbLit;
        if (!FetchUid(pch + 6, pchEnd, &ulUid)) return;
        if (ulUid > pscan->ulHighest) pscan->ulHighest = ulUid;
        if (HeaderLiteral(pch, pchEnd, &pchLit, &cbLit)) {
            if (pscan->pFresh && ulUid >= pscan->ulSince) AddFreshHeaders(pscan->pFresh, pchLit, cbLit);
        } else if (ulUid >= pscan->ulFrom) {
            pscan->cAbove++;
        }
    }
}
