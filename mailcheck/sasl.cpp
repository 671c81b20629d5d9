/*
 * sasl.cpp - the SASL mechanisms of sasl.h and their base64.
 */
#include "mailcheck/sasl.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <new>
#include <string>

#include "mailcheck/check.h"
#include "platform/dossecret.h"

// The row number is the AUTH_ value of sasl.h, and the functions below index the table with it, so
// rows and defines must keep the same order. "password" and "auto" are no mechanisms and have
// neither a name nor a flag.
static const struct {
    PCSZ pszSetting;
    PCSZ pszName;
    ULONG flListed;
} aMech[] = {
    {"password", "", 0},
    {"xoauth2", "XOAUTH2", SASL_LISTS_XOAUTH2},
    {"oauthbearer", "OAUTHBEARER", SASL_LISTS_OAUTHBEARER},
    {"plain", "PLAIN", SASL_LISTS_PLAIN},
    {"auto", "", 0},
};

ULONG AuthFromText(PCSZ pszAuth) {
    for (ULONG i = 0; i < sizeof aMech / sizeof aMech[0]; i++)
        if (strcmp(pszAuth, aMech[i].pszSetting) == 0) return i;
    return AUTH_PASSWORD;
}

PCSZ MechanismName(ULONG ulMech) { return ulMech < sizeof aMech / sizeof aMech[0] ? aMech[ulMech].pszName : ""; }

ULONG SaslListFlag(const CHAR* pchName, size_t cch) {
    // Only the rows with a real name are searched, so an empty name cannot match "password". The
    // lengths are compared first because pchName need not end in a zero byte.
    for (ULONG i = AUTH_XOAUTH2; i <= AUTH_PLAIN; i++)
        if (strlen(aMech[i].pszName) == cch && strncasecmp(aMech[i].pszName, pchName, cch) == 0)
            return aMech[i].flListed;
    return 0;
}

ULONG ChooseMechanism(ULONG ulAuth, ULONG flListed) {
    // The order here is the preference: with XOAUTH2 and PLAIN listed (0x5), auto gives XOAUTH2. A
    // mechanism asked for by name is returned even when the server does not list it.
    static const ULONG aulStrongest[] = {AUTH_OAUTHBEARER, AUTH_XOAUTH2, AUTH_PLAIN};
    if (ulAuth != AUTH_AUTO) return ulAuth;
    for (ULONG ulMech : aulStrongest)
        if (flListed & aMech[ulMech].flListed) return ulMech;
    return AUTH_PASSWORD;
}

/* ---- base64 ---- */

static const CHAR achB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Writes four characters for each three bytes begun and no zero byte; pchOut must have room for
// them. The single byte 0x01 becomes "AQ==".
static size_t EncodeBase64(const unsigned char* pb, size_t cb, CHAR* pchOut) {
    size_t iOut = 0;
    for (size_t i = 0; i < cb; i += 3) {
        unsigned long ul = (unsigned long)pb[i] << 16;
        if (i + 1 < cb) ul |= (unsigned long)pb[i + 1] << 8;
        if (i + 2 < cb) ul |= pb[i + 2];
        pchOut[iOut++] = achB64[(ul >> 18) & 63];
        pchOut[iOut++] = achB64[(ul >> 12) & 63];
        pchOut[iOut++] = i + 1 < cb ? achB64[(ul >> 6) & 63] : '=';
        pchOut[iOut++] = i + 2 < cb ? achB64[ul & 63] : '=';
    }
    return iOut;
}

static std::string DecodeBase64(const CHAR* pch, size_t cch) {
    std::string out;
    unsigned long ul = 0;
    int cBits = 0;
    for (size_t i = 0; i < cch; i++) {
        // strchr would find the terminator of achB64 for a zero byte and give index 64, so zero is
        // ruled out first.
        const CHAR* p = pch[i] ? strchr(achB64, pch[i]) : NULL;
        if (!p) break; /* '=', a blank or the line end */
        ul = (ul << 6) | (unsigned long)(p - achB64);
        cBits += 6;
        // cBits is the number of bits not yet given out. For "AQ==", A leaves 6, Q makes 12, one
        // byte 0x01 goes out and 4 padding bits remain unused. Older bits shifted out of ul have
        // already been written.
        if (cBits >= 8) {
            cBits -= 8;
            out += (char)((ul >> cBits) & 0xFF);
        }
    }
    return out;
}

/* ---- The messages ---- */

/* The user name in the GS2 header of OAUTHBEARER: ',' and '=' escaped. */
static std::string Gs2Name(PCSZ pszUser) {
    // Commas separate the fields of that header, so "a=b,c" goes out as "a=3Db=2Cc".
    std::string s;
    for (; *pszUser; pszUser++) {
        if (*pszUser == ',')
            s += "=2C";
        else if (*pszUser == '=')
            s += "=3D";
        else
            s += *pszUser;
    }
    return s;
}

PSZ SaslFirstLine(ULONG ulMech, PCSZ pszUser, PCSZ pszHost, USHORT usPort, PCSZ pszSecret, size_t* pcch) {
    std::string head, tail;
    size_t cchSecret = strlen(pszSecret);

    switch (ulMech) {
    case AUTH_XOAUTH2:
        // An octal escape ends after three digits, so the "a" of "auth" stays a letter; a hex
        // escape would take it in.
        head = std::string("user=") + pszUser + "\001auth=Bearer ";
        tail = "\001\001";
        break;
    case AUTH_OAUTHBEARER:
        head = "n,a=" + Gs2Name(pszUser) + ",\001host=" + pszHost + "\001port=" + std::to_string(usPort) +
               "\001auth=Bearer ";
        tail = "\001\001";
        break;
    default: /* PLAIN: no authorisation identity */
        // The zero bytes are built by count, since a "\0" literal would give an empty string. The
        // secret follows the second one.
        head = std::string(1, '\0') + pszUser + std::string(1, '\0');
        break;
    }
    size_t cbRaw = head.size() + cchSecret + tail.size();
    // Room for the base64, "\r\n" and the zero byte: 7 raw bytes need 12 + 3 = 15.
    size_t cbLine = (cbRaw + 2) / 3 * 4 + 3;
    unsigned char* pbRaw = new (std::nothrow) unsigned char[cbRaw];
    PSZ pszLine = new (std::nothrow) CHAR[cbLine];
    if (!pbRaw || !pszLine) {
        delete[] pbRaw;
        delete[] pszLine;
        return NULL;
    }
    // Both calls come before the secret is copied in. Here it goes only into pbRaw, never into a
    // std::string, so that the raw copy can be wiped below.
    DosExcludeFromDump(pbRaw, cbRaw);
    DosExcludeFromDump(pszLine, cbLine);
    memcpy(pbRaw, head.data(), head.size());
    memcpy(pbRaw + head.size(), pszSecret, cchSecret);
    memcpy(pbRaw + head.size() + cchSecret, tail.data(), tail.size());
    *pcch = EncodeBase64(pbRaw, cbRaw, pszLine);
    // Three bytes include the terminator, which FreeSaslLine needs to find the length; *pcch grows
    // by two only.
    memcpy(pszLine + *pcch, "\r\n", 3);
    *pcch += 2;
    explicit_bzero(pbRaw, cbRaw);
    delete[] pbRaw;
    return pszLine;
}

void FreeSaslLine(PSZ psz) {
    if (!psz) return;
    // Base64 holds no zero byte, so strlen covers the whole line as long as no one has shortened
    // it.
    explicit_bzero(psz, strlen(psz));
    delete[] psz;
}

// "AQ==" is the single byte 0x01 in base64.
PCSZ SaslChallengeAnswer(ULONG ulMech) { return ulMech == AUTH_OAUTHBEARER ? "AQ==\r\n" : "\r\n"; }

void ChallengeStatus(const CHAR* pchB64, size_t cch, PSZ psz, size_t cb) {
    std::string json = DecodeBase64(pchB64, cch);
    size_t i = json.find("\"status\"");
    if (cb == 0) return;
    psz[0] = '\0';
    if (i == std::string::npos) return;
    // The key with its quotes is 8 characters long. This is a text search, not a JSON parser: the
    // first "status" in quotes must be followed by a colon.
    i = json.find_first_not_of(" \t\r\n", i + 8);
    if (i == std::string::npos || json[i] != ':') return;
    i = json.find_first_not_of(" \t\r\n", i + 1);
    if (i == std::string::npos) return;
    size_t iEnd;
    // A quoted value runs to the next quote, a bare one such as 401 to a comma, brace or blank. If
    // the end is missing, the rest of the text is taken.
    if (json[i] == '"') {
        iEnd = json.find('"', ++i);
    } else {
        iEnd = json.find_first_of(",} \t\r\n", i);
    }
    if (iEnd == std::string::npos) iEnd = json.size();
    snprintf(psz, cb, "%s", json.substr(i, iEnd - i).c_str());
}

void AddChallengeStatus(CHECKREPORT* pcr, PCSZ pszStatus, PCSZ pszSecret) {
    if (!pszStatus[0]) return;
    // The text is put together in a string of its own because ServerWords writes into the same
    // szWords it is built from. "Failed." with status 401 gives "- Failed. (401)".
    std::string words = std::string("- ") + pcr->szWords + (pcr->szWords[0] ? " " : "") + "(" + pszStatus + ")";
    ServerWords(words.c_str(), pszSecret, pcr->szWords, sizeof pcr->szWords);
}

int SaslConverse(const SASLTALK* pt, ULONG ulMech, PCSZ pszFirstLine, size_t cchFirstLine, BOOL fFirstSent,
                 PSZ pszStatus, size_t cbStatus) {
    CHAR szText[1024];
    int iStep;

    if (cbStatus) pszStatus[0] = '\0';
    if (!fFirstSent) {
        iStep = pt->pfnAwait(pt->pv, szText, sizeof szText);
        // Success before the first message has gone out is not accepted as a login and counts as
        // nothing usable.
        if (iStep != SASL_STEP_MORE) return iStep == SASL_STEP_OK ? SASL_STEP_NONE : iStep;
        pt->pfnSend(pt->pv, pszFirstLine, cchFirstLine);
    }
    iStep = pt->pfnAwait(pt->pv, szText, sizeof szText);
    // Without a challenge, the step just received is already the result.
    if (iStep == SASL_STEP_MORE) {
        /* The failure challenge: answered, then the server ends the
         * exchange with its refusal. */
        ChallengeStatus(szText, strlen(szText), pszStatus, cbStatus);
        pt->pfnSend(pt->pv, SaslChallengeAnswer(ulMech), strlen(SaslChallengeAnswer(ulMech)));
        iStep = pt->pfnAwait(pt->pv, szText, sizeof szText);
        if (iStep == SASL_STEP_MORE) {
            pt->pfnSend(pt->pv, "*\r\n", 3); /* a second challenge: cancelled */
            iStep = pt->pfnAwait(pt->pv, szText, sizeof szText);
            // After the cancel only a refusal is passed on; even an OK becomes SASL_STEP_NONE, so
            // the caller never gets SASL_STEP_MORE.
            if (iStep != SASL_STEP_NO) iStep = SASL_STEP_NONE;
        }
    }
    return iStep;
}
