/*
 * words.cpp - the server's words as the user may see them (words.h).
 *
 * The text is made safe first, then every form of every secret is masked
 * in it, round after round until no form is left: a mask can join its
 * neighbours into a form again (a password that holds '*'), and each
 * masking shortens the text by at least two bytes (every form has at
 * least three), so the rounds end.  Only then is the text cut at 80
 * characters, so that no cut can split a secret before it is masked.
 */
#include "mailcheck/words.h"

#include <stdio.h>
#include <string.h>

#define WORDS_CHARS 80
#define TEXT_SIZE 1024 /* a received line, as the readers hold it */
#define FORM_MIN 3     /* the shortest form that is masked (see above) */

/* The length of the UTF-8 character at pb (at most cb bytes), or 0 when
 * the bytes there are not one. */
static ULONG Utf8Length(const unsigned char* pb, size_t cb) {
    ULONG cbChar, i;
    unsigned long ulCode;

    if (pb[0] < 0x80) return 1;
    if (pb[0] >= 0xC2 && pb[0] <= 0xDF)
        cbChar = 2;
    else if (pb[0] >= 0xE0 && pb[0] <= 0xEF)
        cbChar = 3;
    else if (pb[0] >= 0xF0 && pb[0] <= 0xF4)
        cbChar = 4;
    else
        return 0;
    if (cb < cbChar) return 0;
    ulCode = pb[0] & (0x7Fu >> cbChar);
    for (i = 1; i < cbChar; i++) {
        if ((pb[i] & 0xC0) != 0x80) return 0;
        ulCode = (ulCode << 6) | (pb[i] & 0x3Fu);
    }
    /* Overlong forms, surrogates and what lies beyond U+10FFFF. */
    if ((cbChar == 3 && ulCode < 0x800) || (cbChar == 4 && (ulCode < 0x10000 || ulCode > 0x10FFFF)) ||
        (ulCode >= 0xD800 && ulCode <= 0xDFFF))
        return 0;
    return cbChar;
}

/* The length of the safe character at pb: a control character (C0, DEL,
 * C1) or a byte that is not UTF-8 is *pcbIn bytes that show as one '?'
 * (0 returned); else the character's length, as many bytes in as out. */
static ULONG SafeLength(const unsigned char* pb, size_t cb, ULONG* pcbIn) {
    ULONG cbChar = (*pb < 0x20 || *pb == 0x7F) ? 0 : Utf8Length(pb, cb);
    BOOL fC1 = cbChar == 2 && pb[0] == 0xC2 && pb[1] <= 0x9F;

    *pcbIn = fC1 ? 2 : cbChar == 0 ? 1 : cbChar;
    return fC1 ? 0 : cbChar;
}

/* Makes the *pcch bytes at pch safe in place (never longer). */
static void MakeSafe(CHAR* pch, size_t* pcch) {
    size_t iIn = 0, iOut = 0;

    while (iIn < *pcch) {
        ULONG cbIn;
        ULONG cbChar = SafeLength((const unsigned char*)pch + iIn, *pcch - iIn, &cbIn);
        if (cbChar == 0) {
            pch[iOut++] = '?';
        } else {
            memmove(pch + iOut, pch + iIn, cbChar);
            iOut += cbChar;
        }
        iIn += cbIn;
    }
    *pcch = iOut;
    pch[iOut] = '\0';
}

static CHAR LowerAscii(CHAR ch) { return ch >= 'A' && ch <= 'Z' ? (CHAR)(ch - 'A' + 'a') : ch; }

static BOOL SameLetters(const CHAR* pchA, const CHAR* pchB, size_t cch) {
    for (size_t i = 0; i < cch; i++)
        if (LowerAscii(pchA[i]) != LowerAscii(pchB[i])) return FALSE;
    return TRUE;
}

/* Masks each place of the form in the text as one '*'; TRUE when there
 * was one. */
static BOOL MaskForm(CHAR* pchText, size_t* pcchText, const CHAR* pchForm, size_t cchForm) {
    size_t iIn = 0, iOut = 0;
    BOOL fMasked = FALSE;

    if (cchForm < FORM_MIN || cchForm > *pcchText) return FALSE;
    while (iIn < *pcchText) {
        if (*pcchText - iIn >= cchForm && SameLetters(pchText + iIn, pchForm, cchForm)) {
            pchText[iOut++] = '*';
            iIn += cchForm;
            fMasked = TRUE;
        } else {
            pchText[iOut++] = pchText[iIn++];
        }
    }
    *pcchText = iOut;
    pchText[iOut] = '\0';
    return fMasked;
}

/* ---- The forms of a secret ------------------------------------------- */

/* The secret inside a quoted string; 0 when it would not fit. */
static size_t QuotedForm(PCSZ pszSecret, CHAR* pchForm, size_t cbForm) {
    size_t cch = 0;

    for (; *pszSecret; pszSecret++) {
        if (cch + 3 > cbForm) return 0;
        if (*pszSecret == '"' || *pszSecret == '\\') pchForm[cch++] = '\\';
        pchForm[cch++] = *pszSecret;
    }
    pchForm[cch] = '\0';
    return cch;
}

/* The base64 characters that stand for the secret alone when it follows
 * iAlign (0 to 2) bytes of a group of three: the characters its
 * neighbours share in are left out.  0 when they would not fit. */
static size_t Base64Form(PCSZ pszSecret, ULONG iAlign, CHAR* pchForm, size_t cbForm) {
    static const CHAR achDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const unsigned char* pb = (const unsigned char*)pszSecret;
    size_t cb = strlen(pszSecret);
    /* Character i holds bits 6i to 6i + 5; the secret holds bits 8 iAlign
     * to 8 (iAlign + cb) - 1. */
    size_t iFirst = (8 * iAlign + 5) / 6, iEnd = 8 * (iAlign + cb) / 6;
    size_t cch = 0;

    if (iEnd <= iFirst || iEnd - iFirst >= cbForm) return 0;
    for (size_t i = iFirst; i < iEnd; i++) {
        size_t iBit = 6 * i, iByte = iBit / 8;
        unsigned uWindow = 0;
        for (size_t k = iByte; k < iByte + 2; k++) {
            unsigned uByte = k >= iAlign && k - iAlign < cb ? pb[k - iAlign] : 0u;
            uWindow = (uWindow << 8) | uByte;
        }
        pchForm[cch++] = achDigits[(uWindow >> (10 - iBit % 8)) & 0x3Fu];
    }
    pchForm[cch] = '\0';
    return cch;
}

/* Masks every form of the secret once over; TRUE when one was there. */
static BOOL MaskSecret(CHAR* pchText, size_t* pcchText, const WORDSECRET* ps) {
    CHAR achForm[TEXT_SIZE];
    size_t cchForm;
    BOOL fMasked = FALSE;

    /* The quoted form first: it may hold the typed one. */
    if (ps->flForms & SECRET_QUOTED) {
        cchForm = QuotedForm(ps->pszSecret, achForm, sizeof achForm);
        MakeSafe(achForm, &cchForm);
        fMasked |= MaskForm(pchText, pcchText, achForm, cchForm);
    }
    if (ps->flForms & SECRET_TYPED) {
        cchForm = strnlen(ps->pszSecret, sizeof achForm - 1);
        memcpy(achForm, ps->pszSecret, cchForm);
        achForm[cchForm] = '\0';
        MakeSafe(achForm, &cchForm);
        fMasked |= MaskForm(pchText, pcchText, achForm, cchForm);
    }
    for (ULONG iAlign = 0; iAlign < 3 && (ps->flForms & SECRET_BASE64); iAlign++) {
        cchForm = Base64Form(ps->pszSecret, iAlign, achForm, sizeof achForm);
        fMasked |= MaskForm(pchText, pcchText, achForm, cchForm);
    }
    return fMasked;
}

/* Whether the secret is too short to mask: one or two characters. */
static BOOL TooShortToMask(PCSZ pszSecret) {
    ULONG cChars = 0;
    for (; *pszSecret && cChars <= 2; pszSecret++)
        if (((unsigned char)*pszSecret & 0xC0) != 0x80) cChars++;
    return cChars > 0 && cChars <= 2;
}

/* ---- The words ------------------------------------------------------- */

void MaskedWords(PCSZ pszReply, const WORDSECRET* aSecret, ULONG cSecrets, PSZ pszWords, ULONG cbWords) {
    CHAR achText[TEXT_SIZE];
    size_t cch, iIn, iOut = 0;
    ULONG cChars = 0, i;
    BOOL fMasked;
    CHAR* pch;

    if (cbWords == 0) return;
    pszWords[0] = '\0';
    for (i = 0; i < cSecrets; i++)
        if (aSecret[i].pszSecret && TooShortToMask(aSecret[i].pszSecret)) return;

    /* The text behind the status word, without the line end. */
    snprintf(achText, sizeof achText, "%s", pszReply);
    achText[strcspn(achText, "\r\n")] = '\0';
    pch = strchr(achText, ' ');
    if (!pch) return;
    while (*pch == ' ') pch++;
    memmove(achText, pch, strlen(pch) + 1);
    cch = strlen(achText);
    MakeSafe(achText, &cch);

    do {
        fMasked = FALSE;
        for (i = 0; i < cSecrets; i++)
            if (aSecret[i].pszSecret && aSecret[i].pszSecret[0]) fMasked |= MaskSecret(achText, &cch, &aSecret[i]);
    } while (fMasked);

    /* At most 80 whole characters. */
    for (iIn = 0; iIn < cch && cChars < WORDS_CHARS; cChars++) {
        ULONG cbChar = Utf8Length((const unsigned char*)achText + iIn, cch - iIn);
        if (iOut + cbChar >= cbWords) break;
        memcpy(pszWords + iOut, achText + iIn, cbChar);
        iOut += cbChar;
        iIn += cbChar;
    }
    pszWords[iOut] = '\0';
}

void ServerWords(PCSZ pszReply, PCSZ pszPassword, PSZ pszWords, ULONG cbWords) {
    WORDSECRET ws = {pszPassword, SECRET_ALL_FORMS};
    MaskedWords(pszReply, &ws, 1, pszWords, cbWords);
}

void BarSafeWords(PSZ pszWords) {
    static const CHAR szPlain[] = " .,:;!?'()[]-_/@+=*~";
    for (; *pszWords; pszWords++) {
        unsigned char uch = (unsigned char)*pszWords;
        BOOL fKept = uch >= 0x80 || (uch >= '0' && uch <= '9') || (uch >= 'A' && uch <= 'Z') ||
                     (uch >= 'a' && uch <= 'z') || strchr(szPlain, uch) != NULL;
        if (!fKept) *pszWords = '?';
    }
}
