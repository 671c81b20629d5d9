/*
 * tlsguard.cpp - the downgrade guard of tlsguard.h: one record in memory
 * under a lock, and its copy in the profile.
 */
#include "settings/tlsguard.h"

#include <stdio.h>
#include <string.h>

#include <mutex>

#include "common/xmel.h"
#include "platform/pmshapi.h"
#include "platform/trace.h"

#define GUARD_SERVER_SIZE 128
#define GUARD_PORT_SIZE 33

static std::mutex mtxGuard;
static CHAR szGuardServer[GUARD_SERVER_SIZE];
static CHAR szGuardPort[GUARD_PORT_SIZE];

/* Splits a stored value into its two texts; FALSE for any other shape. */
static BOOL ParseRecord(const CHAR* pch, ULONG cb, PSZ pszServer, PSZ pszPort) {
    const CHAR* pchEnd = (const CHAR*)memchr(pch, '\0', cb);
    size_t cchServer, cchPort;

    if (!pchEnd) return FALSE;
    cchServer = (size_t)(pchEnd - pch);
    pch = pchEnd + 1;
    cb -= (ULONG)cchServer + 1;
    pchEnd = (const CHAR*)memchr(pch, '\0', cb);
    if (!pchEnd || (ULONG)(pchEnd - pch) + 1 != cb) return FALSE;
    cchPort = (size_t)(pchEnd - pch);
    if (cchServer == 0 || cchServer >= GUARD_SERVER_SIZE || cchPort == 0 || cchPort >= GUARD_PORT_SIZE) return FALSE;
    memcpy(pszServer, pch - cchServer - 1, cchServer + 1);
    memcpy(pszPort, pch, cchPort + 1);
    return TRUE;
}

void TlsGuardLoad(void) {
    CHAR achValue[GUARD_SERVER_SIZE + GUARD_PORT_SIZE];
    CHAR szServer[GUARD_SERVER_SIZE] = "";
    CHAR szPort[GUARD_PORT_SIZE] = "";
    ULONG cb = sizeof achValue;
    HINI hini = PrfOpenProfile(hab, szProfilePath);

    if (PrfQueryProfileData(hini, TLSGUARD_APP, TLSGUARD_KEY, achValue, &cb) &&
        !ParseRecord(achValue, cb, szServer, szPort)) {
        szServer[0] = '\0';
        szPort[0] = '\0';
    }
    PrfCloseProfile(hini);

    std::lock_guard<std::mutex> lock(mtxGuard);
    memcpy(szGuardServer, szServer, sizeof szGuardServer);
    memcpy(szGuardPort, szPort, sizeof szGuardPort);
}

BOOL TlsGuardMatches(PCSZ pszServer, PCSZ pszPort) {
    std::lock_guard<std::mutex> lock(mtxGuard);
    return szGuardServer[0] != '\0' && strcmp(szGuardServer, pszServer) == 0 && strcmp(szGuardPort, pszPort) == 0;
}

static void WriteRecord(const void* pv, ULONG cb) {
    HINI hini = PrfOpenProfile(hab, szProfilePath);
    PrfWriteProfileData(hini, TLSGUARD_APP, pv ? TLSGUARD_KEY : NULL, pv, cb);
    PrfCloseProfile(hini);
}

void TlsGuardRecord(PCSZ pszServer, PCSZ pszPort) {
    CHAR achValue[GUARD_SERVER_SIZE + GUARD_PORT_SIZE];
    size_t cchServer = strlen(pszServer);
    size_t cchPort = strlen(pszPort);

    if (cchServer == 0 || cchServer >= GUARD_SERVER_SIZE || cchPort == 0 || cchPort >= GUARD_PORT_SIZE) return;
    if (TlsGuardMatches(pszServer, pszPort)) return;
    {
        std::lock_guard<std::mutex> lock(mtxGuard);
        memcpy(szGuardServer, pszServer, cchServer + 1);
        memcpy(szGuardPort, pszPort, cchPort + 1);
    }
    memcpy(achValue, pszServer, cchServer + 1);
    memcpy(achValue + cchServer + 1, pszPort, cchPort + 1);
    WriteRecord(achValue, (ULONG)(cchServer + cchPort + 2));
}

void TlsGuardClear(void) {
    {
        std::lock_guard<std::mutex> lock(mtxGuard);
        szGuardServer[0] = '\0';
        szGuardPort[0] = '\0';
    }
    WriteRecord(NULL, 0);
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
