/*
 * extras.cpp - the table of settings beside the record, their check and
 * their copy in memory (extras.h).
 */
#include "settings/extras.h"

#include <ctype.h>
#include <string.h>

#include <mutex>

#include "common/xmel.h"
#include "platform/argsplit.h"
#include "platform/pmshapi.h"

/* A command line: one line of printable text with at least one word. */
static BOOL AcceptsCommand(PCSZ psz) {
    for (const unsigned char* p = (const unsigned char*)psz; *p; p++)
        if (*p < 0x20 || *p == 0x7F) return FALSE;
    return !platform::SplitArguments(psz).empty();
}

/* "sha256:" and 64 hexadecimal digits, in either case. */
static BOOL AcceptsFingerprint(PCSZ psz) {
    if (strncmp(psz, "sha256:", 7) != 0 || strlen(psz) != 7 + 64) return FALSE;
    for (psz += 7; *psz; psz++)
        if (!isxdigit((unsigned char)*psz)) return FALSE;
    return TRUE;
}

const EXTRAKEY aExtraKeys[] = {
    {EXTRA_PASSWORD_COMMAND, "a command that prints the password or token", AcceptsCommand},
    {EXTRA_AUTH, "password|xoauth2|oauthbearer|plain|auto", NULL},
    {EXTRA_CERTIFICATE, "sha256: and 64 hexadecimal digits", AcceptsFingerprint},
    {EXTRA_PUSH, "on|off", NULL},
    {EXTRA_COUNT, "unseen|all|new", NULL},
    {EXTRA_NOTIFY, "on|off", NULL},
};
const size_t cExtraKeys = sizeof aExtraKeys / sizeof aExtraKeys[0];

const EXTRAKEY* FindExtraKey(PCSZ pszKey) {
    for (size_t i = 0; i < cExtraKeys; i++)
        if (strcmp(aExtraKeys[i].pszKey, pszKey) == 0) return &aExtraKeys[i];
    return NULL;
}

/* One of the words of a list "a|b|c". */
static BOOL InWordList(PCSZ pszList, PCSZ pszValue) {
    size_t cch = strlen(pszValue);
    for (PCSZ p = pszList; *p;) {
        PCSZ pEnd = strchr(p, '|');
        size_t cchWord = pEnd ? (size_t)(pEnd - p) : strlen(p);
        if (cchWord == cch && strncmp(p, pszValue, cch) == 0) return TRUE;
        p += cchWord + (pEnd ? 1 : 0);
    }
    return FALSE;
}

BOOL ExtraAccepts(const EXTRAKEY* pk, PCSZ pszValue) {
    if (pszValue[0] == '\0') return TRUE;
    if (strlen(pszValue) >= EXTRA_VALUE_SIZE) return FALSE;
    return pk->pfnAccepts ? pk->pfnAccepts(pszValue) : InWordList(pk->pszValues, pszValue);
}

void ExtraRead(HINI hini, const EXTRAKEY* pk, PSZ pszValue, size_t cb) {
    CHAR szStored[EXTRA_VALUE_SIZE];
    ULONG cbStored = sizeof szStored;

    if (cb == 0) return;
    pszValue[0] = '\0';
    if (!PrfQueryProfileData(hini, EXTRAS_APP, pk->pszKey, szStored, &cbStored)) return;
    /* The text and its zero byte, nothing else. */
    if (cbStored < 2 || szStored[cbStored - 1] != '\0' || strlen(szStored) != cbStored - 1) return;
    if (ExtraAccepts(pk, szStored) && cbStored <= cb) memcpy(pszValue, szStored, cbStored);
    explicit_bzero(szStored, sizeof szStored);
}

BOOL ExtraWrite(HINI hini, const EXTRAKEY* pk, PCSZ pszValue) {
    if (!ExtraAccepts(pk, pszValue)) return FALSE;
    if (pszValue[0] == '\0') {
        CHAR szOld[EXTRA_VALUE_SIZE];
        ULONG cbOld = sizeof szOld;
        if (!PrfQueryProfileData(hini, EXTRAS_APP, pk->pszKey, szOld, &cbOld)) return TRUE;
        return PrfWriteProfileData(hini, EXTRAS_APP, pk->pszKey, NULL, 0);
    }
    return PrfWriteProfileData(hini, EXTRAS_APP, pk->pszKey, pszValue, (ULONG)strlen(pszValue) + 1);
}

/* ---- The copy in memory ---- */

static std::mutex mtxExtras;
static CHAR aszLoaded[sizeof aExtraKeys / sizeof aExtraKeys[0]][EXTRA_VALUE_SIZE];

void ExtrasLoad(void) {
    CHAR szValue[EXTRA_VALUE_SIZE];
    HINI hini = PrfOpenProfile(hab, szProfilePath);

    for (size_t i = 0; i < cExtraKeys; i++) {
        ExtraRead(hini, &aExtraKeys[i], szValue, sizeof szValue);
        std::lock_guard<std::mutex> lock(mtxExtras);
        memcpy(aszLoaded[i], szValue, sizeof szValue);
    }
    PrfCloseProfile(hini);
}

void ExtrasForget(void) {
    std::lock_guard<std::mutex> lock(mtxExtras);
    explicit_bzero(aszLoaded, sizeof aszLoaded);
}

BOOL ExtraQuery(PCSZ pszKey, PSZ pszValue, size_t cb) {
    const EXTRAKEY* pk = FindExtraKey(pszKey);

    if (cb == 0) return FALSE;
    pszValue[0] = '\0';
    if (!pk) return FALSE;
    std::lock_guard<std::mutex> lock(mtxExtras);
    PCSZ pszLoaded = aszLoaded[pk - aExtraKeys];
    if (strlen(pszLoaded) >= cb) return FALSE;
    strcpy(pszValue, pszLoaded);
    return pszValue[0] != '\0';
}

void ExtraClear(PCSZ pszKey) {
    const EXTRAKEY* pk = FindExtraKey(pszKey);

    if (!pk) return;
    {
        std::lock_guard<std::mutex> lock(mtxExtras);
        memset(aszLoaded[pk - aExtraKeys], 0, EXTRA_VALUE_SIZE);
    }
    HINI hini = PrfOpenProfile(hab, szProfilePath);
    ExtraWrite(hini, pk, "");
    PrfCloseProfile(hini);
}
