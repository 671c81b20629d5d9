/*
 * folder.cpp - the folder behind the server's address (folder.h).
 */
#include "mailcheck/folder.h"

#include <string.h>

#include <string>

// Splits the folder off a server field and makes it fit for an IMAP command. HostLength and
// HostFolder copy nothing: the folder is a pointer into the caller's own string, or to its end
// when there is none. ModifiedUtf7 encodes that name first, and QuotedImapString then escapes the
// 7-bit result.
size_t HostLength(PCSZ pszHost) { return strcspn(pszHost, "/"); }

PCSZ HostFolder(PCSZ pszHost) {
    PCSZ psz = pszHost + HostLength(pszHost);
    return *psz == '/' ? psz + 1 : psz;
}

/* The next character of UTF-8 text as a code point; -1 for what is not
 * UTF-8 (overlong forms and surrogates included). */
static long NextCodePoint(const unsigned char** pp) {
    const unsigned char* p = *pp;
    long ul;
    int cb;
    if (p[0] < 0x80) {
        *pp = p + 1;
        return p[0];
    }
    if (p[0] >= 0xC2 && p[0] <= 0xDF) {
        cb = 2, ul = p[0] & 0x1F;
    } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
        cb = 3, ul = p[0] & 0x0F;
    } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
        cb = 4, ul = p[0] & 0x07;
    } else {
        return -1;
    }
    // The text's closing NUL is no continuation byte, so a sequence cut short fails here before
    // anything behind the end is read.
    for (int i = 1; i < cb; i++) {
        if ((p[i] & 0xC0) != 0x80) return -1;
        ul = (ul << 6) | (p[i] & 0x3F);
    }
    if ((cb == 3 && ul < 0x800) || (cb == 4 && (ul < 0x10000 || ul > 0x10FFFF)) || (ul >= 0xD800 && ul <= 0xDFFF))
        return -1;
    *pp = p + cb;
    return ul;
}

/* A run of UTF-16 units in modified base64 ('/' as ','), without padding. */
static void AppendRun(std::string* ps, const std::u16string& run) {
    static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
    unsigned long ulBits = 0;
    int cBits = 0;
    *ps += '&';
    for (char16_t u : run) {
        // High byte first: U+00E4 gives the bits 000000 001110 0100, the last group is filled up
        // to 010000, and the run becomes "&AOQ-".
        for (int shift = 8; shift >= 0; shift -= 8) {
            ulBits = (ulBits << 8) | ((u >> shift) & 0xFF);
            cBits += 8;
            while (cBits >= 6) {
                cBits -= 6;
                *ps += b64[(ulBits >> cBits) & 63];
            }
        }
    }
    if (cBits > 0) *ps += b64[(ulBits << (6 - cBits)) & 63];
    *ps += '-';
}

BOOL ModifiedUtf7(PCSZ pszUtf8, PSZ psz, size_t cb) {
    std::string out;
    std::u16string run;
    const unsigned char* p = (const unsigned char*)pszUtf8;
    while (*p) {
        long ul = NextCodePoint(&p);
        if (ul < 0) return FALSE;
        // Control characters and 0x7F fail this test too and go into the run, so no raw line end
        // reaches the output.
        if (ul >= 0x20 && ul <= 0x7E) {
            if (!run.empty()) AppendRun(&out, run), run.clear();
            out += ul == '&' ? std::string("&-") : std::string(1, (char)ul);
            continue;
        }
        if (ul >= 0x10000) {
            // A surrogate pair: U+1F600 becomes D83D DE00.
            run += (char16_t)(0xD800 + ((ul - 0x10000) >> 10));
            run += (char16_t)(0xDC00 + ((ul - 0x10000) & 0x3FF));
        } else {
            run += (char16_t)ul;
        }
    }
    if (!run.empty()) AppendRun(&out, run);
    // Equal is too long as well, since the NUL needs a byte; psz is untouched on failure.
    if (out.size() >= cb) return FALSE;
    memcpy(psz, out.c_str(), out.size() + 1);
    return TRUE;
}

BOOL QuotedImapString(PCSZ pszText, PSZ psz, size_t cb) {
    size_t i = 0;
    if (cb < 3) return FALSE;
    psz[i++] = '"';
    for (; *pszText; pszText++) {
        // Room for the worst case: backslash, character, closing quote and NUL. On failure psz
        // holds an unterminated piece.
        if (i + 4 > cb) return FALSE;
        if (*pszText == '"' || *pszText == '\\') psz[i++] = '\\';
        psz[i++] = *pszText;
    }
    psz[i++] = '"';
    psz[i] = '\0';
    return TRUE;
}
