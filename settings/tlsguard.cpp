/*
 * tlsguard.cpp - the downgrade guard of tlsguard.h: the set of records in
 * memory under a lock, and its copy in the profile.
 */
#include "settings/tlsguard.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <vector>

#include "common/xmel.h"
#include "platform/pmshapi.h"
#include "platform/trace.h"

#define GUARD_SERVER_SIZE 128
#define GUARD_PORT_SIZE 33

struct GUARDRECORD {
    CHAR szServer[GUARD_SERVER_SIZE];
    CHAR szPort[GUARD_PORT_SIZE];
};

/* A set of records, oldest first. */
struct GUARDSET {
    GUARDRECORD a[TLSGUARD_RECORDS];
    ULONG c;
};

static std::mutex mtxGuard;
static GUARDSET gsGuard;

/* Splits a stored value into its records; FALSE (and no record) for any
 * other shape. */
static BOOL ParseRecords(const uint8_t* pb, size_t cb, GUARDSET* pgs) {
    const CHAR* pch = (const CHAR*)pb;
    const CHAR* pchEnd = pch + cb;

    pgs->c = 0;
    while (pch < pchEnd) {
        const CHAR* pchServer = pch;
        const CHAR* pchZero = (const CHAR*)memchr(pch, '\0', (size_t)(pchEnd - pch));
        if (!pchZero || pgs->c == TLSGUARD_RECORDS) break;
        const CHAR* pchPort = pchZero + 1;
        const CHAR* pchPortZero = (const CHAR*)memchr(pchPort, '\0', (size_t)(pchEnd - pchPort));
        if (!pchPortZero) break;
        size_t cchServer = (size_t)(pchZero - pchServer), cchPort = (size_t)(pchPortZero - pchPort);
        if (cchServer == 0 || cchServer >= GUARD_SERVER_SIZE || cchPort == 0 || cchPort >= GUARD_PORT_SIZE) break;
        memcpy(pgs->a[pgs->c].szServer, pchServer, cchServer + 1);
        memcpy(pgs->a[pgs->c].szPort, pchPort, cchPort + 1);
        pgs->c++;
        pch = pchPortZero + 1;
    }
    if (pch == pchEnd && pgs->c > 0) return TRUE;
    pgs->c = 0;
    return FALSE;
}

/* The stored value of the set: each record's server, a zero byte, its
 * port, a zero byte. */
static void FormatRecords(const GUARDSET* pgs, std::vector<uint8_t>* pOut) {
    pOut->clear();
    for (ULONG i = 0; i < pgs->c; i++) {
        const GUARDRECORD* pr = &pgs->a[i];
        pOut->insert(pOut->end(), pr->szServer, pr->szServer + strlen(pr->szServer) + 1);
        pOut->insert(pOut->end(), pr->szPort, pr->szPort + strlen(pr->szPort) + 1);
    }
}

static LONG FindRecord(const GUARDSET* pgs, PCSZ pszServer, PCSZ pszPort) {
    for (ULONG i = 0; i < pgs->c; i++)
        if (strcmp(pgs->a[i].szServer, pszServer) == 0 && strcmp(pgs->a[i].szPort, pszPort) == 0) return (LONG)i;
    return -1;
}

/* Adds the record unless it is there; a full set first lets its oldest
 * record go.  FALSE when it was there already. */
static BOOL AddRecord(GUARDSET* pgs, PCSZ pszServer, PCSZ pszPort) {
    if (FindRecord(pgs, pszServer, pszPort) >= 0) return FALSE;
    if (pgs->c == TLSGUARD_RECORDS) {
        memmove(&pgs->a[0], &pgs->a[1], sizeof pgs->a[0] * (TLSGUARD_RECORDS - 1));
        pgs->c--;
    }
    snprintf(pgs->a[pgs->c].szServer, GUARD_SERVER_SIZE, "%s", pszServer);
    snprintf(pgs->a[pgs->c].szPort, GUARD_PORT_SIZE, "%s", pszPort);
    pgs->c++;
    return TRUE;
}

/* FALSE when it was not there. */
static BOOL RemoveRecord(GUARDSET* pgs, PCSZ pszServer, PCSZ pszPort) {
    LONG i = FindRecord(pgs, pszServer, pszPort);
    if (i < 0) return FALSE;
    memmove(&pgs->a[i], &pgs->a[i + 1], sizeof pgs->a[0] * (pgs->c - (ULONG)i - 1));
    pgs->c--;
    return TRUE;
}

/* The set the profile holds now; none for no value or a damaged one. */
static void ReadStoredSet(GUARDSET* pgs) {
    uint8_t ab[TLSGUARD_RECORDS * (GUARD_SERVER_SIZE + GUARD_PORT_SIZE)];
    ULONG cb = sizeof ab;
    HINI hini = PrfOpenProfile(hab, szProfilePath);

    pgs->c = 0;
    if (PrfQueryProfileData(hini, TLSGUARD_APP, TLSGUARD_KEY, ab, &cb)) ParseRecords(ab, cb, pgs);
    PrfCloseProfile(hini);
}

void TlsGuardLoad(void) {
    GUARDSET gs;
    ReadStoredSet(&gs);
    std::lock_guard<std::mutex> lock(mtxGuard);
    gsGuard = gs;
}

void TlsGuardRefresh(void) {
    GUARDSET gs;
    ReadStoredSet(&gs);
    std::lock_guard<std::mutex> lock(mtxGuard);
    for (ULONG i = 0; i < gs.c; i++) AddRecord(&gsGuard, gs.a[i].szServer, gs.a[i].szPort);
}

BOOL TlsGuardMatches(PCSZ pszServer, PCSZ pszPort) {
    std::lock_guard<std::mutex> lock(mtxGuard);
    return FindRecord(&gsGuard, pszServer, pszPort) >= 0;
}

/* Adds (fAdd) or removes the record in the set the profile holds, read
 * again under the profile's writer lock, so that records another process
 * stored meanwhile stay. */
static void UpdateStoredSet(PCSZ pszServer, PCSZ pszPort, BOOL fAdd) {
    HINI hini = PrfOpenProfile(hab, szProfilePath);
    platform::UpdateProfileValue(
        hini, TLSGUARD_APP, TLSGUARD_KEY, [&](const std::vector<uint8_t>* pOld, std::vector<uint8_t>* pNew) {
            GUARDSET gs;
            gs.c = 0;
            if (pOld) ParseRecords(pOld->data(), pOld->size(), &gs);
            BOOL fChanged = fAdd ? AddRecord(&gs, pszServer, pszPort) : RemoveRecord(&gs, pszServer, pszPort);
            /* A value of another shape is no record: it goes. */
            if (!fChanged && (gs.c > 0 || !pOld)) return platform::ValueUpdate::Leave;
            if (gs.c == 0) return platform::ValueUpdate::Delete;
            FormatRecords(&gs, pNew);
            return platform::ValueUpdate::Store;
        });
    PrfCloseProfile(hini);
}

static BOOL FitsARecord(PCSZ pszServer, PCSZ pszPort) {
    size_t cchServer = strlen(pszServer), cchPort = strlen(pszPort);
    return cchServer > 0 && cchServer < GUARD_SERVER_SIZE && cchPort > 0 && cchPort < GUARD_PORT_SIZE;
}

void TlsGuardRecord(PCSZ pszServer, PCSZ pszPort) {
    if (!FitsARecord(pszServer, pszPort)) return;
    {
        std::lock_guard<std::mutex> lock(mtxGuard);
        if (!AddRecord(&gsGuard, pszServer, pszPort)) return;
    }
    UpdateStoredSet(pszServer, pszPort, TRUE);
}

void TlsGuardForget(PCSZ pszServer, PCSZ pszPort) {
    if (!FitsARecord(pszServer, pszPort)) return;
    {
        std::lock_guard<std::mutex> lock(mtxGuard);
        RemoveRecord(&gsGuard, pszServer, pszPort);
    }
    UpdateStoredSet(pszServer, pszPort, FALSE);
}

/* A copy of a settings text for the terminal, its control characters
 * replaced. */
static void CopyPrintable(PSZ pszDest, size_t cb, PCSZ pszSrc) {
    snprintf(pszDest, cb, "%s", pszSrc);
    ReplaceControlChars(pszDest);
}

void TlsGuardReport(PCSZ pszServer, PCSZ pszPort, PCSZ pszOffer) {
    CHAR szServer[GUARD_SERVER_SIZE];
    CHAR szPort[GUARD_PORT_SIZE];

    CopyPrintable(szServer, sizeof szServer, pszServer);
    CopyPrintable(szPort, sizeof szPort, pszPort);
    Warn(
        "%s port %s offered %s before and does not now; someone on the way may be removing the offer, so "
        "the password is not sent (changing the server or the port in the settings forgets the earlier offer)",
        szServer, szPort, pszOffer);
}
