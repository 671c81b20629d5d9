/*
 * fuzz_support.cpp - what the fuzz targets share: ServeBytes, and the
 * stand-ins they link instead of the window layer.
 *
 * The conversations do not touch the window layer; the few symbols of it
 * that the check's module refers to (the poll task's report, the
 * settings lock and the downgrade guard's record in the profile) are
 * stood in for here, so the targets link without the display libraries.
 */
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/xmel.h"
#include "mailcheck/check.h"
#include "platform/doscalls.h"
#include "platform/notify.h"
#include "platform/pmwin.h"
#include "settings/settings.h"
#include "settings/tlsguard.h"

SETTINGS settings;
HWND hwndClient;
void LockSettings(void) {}
/* Encoded words stay as they came: the decoding module is the desktop's. */
std::string DecodeHeaderText(const std::string& raw) { return raw; }
void UnlockSettings(void) {}
HAB WinInitialize(ULONG) { return 0; }
BOOL WinTerminate(HAB) { return TRUE; }
HMQ WinCreateMsgQueue(HAB, LONG) { return 0; }
BOOL WinDestroyMsgQueue(HMQ) { return TRUE; }
BOOL WinPostMsg(HWND, ULONG, MPARAM, MPARAM) { return FALSE; }
TID _beginthread(void (*)(void*), void*, unsigned, void*) { return (TID)-1; }
/* The downgrade guard keeps its record in the profile, which the targets
 * do not have: no record. */
BOOL TlsGuardMatches(PCSZ, PCSZ) { return FALSE; }
void TlsGuardRecord(PCSZ, PCSZ) {}
void TlsGuardReport(PCSZ, PCSZ, PCSZ) {}

bool ServeBytes(const uint8_t* data, size_t size, uint32_t seed, int fds[2]) {
    size_t off = 0;

    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return false;
    while (off < size) {
        seed = seed * 1103515245u + 12345u;
        size_t len = 1 + ((seed >> 16) % 64);
        if (len > size - off) len = size - off;
        if (send(fds[1], data + off, len, MSG_NOSIGNAL) != (ssize_t)len) break;
        off += len;
    }
    shutdown(fds[1], SHUT_WR);
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    return true;
}

unsigned FuzzPassword(uint32_t seed, const uint8_t* data, size_t size, char* psz, size_t cb) {
    static const char* const apsz[] = {"fuzz-secret", "*", "***", "*a*", "a*b", "p", ""};
    unsigned uKind = (seed >> 4) & 7;
    size_t n = 0, cMax = 1 + ((seed >> 12) & 15);

    if (uKind < sizeof apsz / sizeof apsz[0]) {
        snprintf(psz, cb, "%s", apsz[uKind]);
        return uKind;
    }
    for (size_t i = size ? (seed >> 8) % size : 0; i < size && n < cMax && n + 1 < cb; i++)
        if (data[i] != '\r' && data[i] != '\n' && data[i] != '\0') psz[n++] = (char)data[i];
    psz[n] = '\0';
    return uKind;
}

bool WordsShowPassword(const char* pszWords, const char* pszPassword) {
    size_t cChars = 0;
    for (const char* pch = pszPassword; *pch; pch++) {
        if (((unsigned char)*pch & 0xC0) != 0x80) cChars++;
        if ((unsigned char)*pch < 0x20 || (unsigned char)*pch >= 0x7F) return false; /* not checked here */
    }
    if (cChars == 0) return false;
    if (cChars <= 2) return pszWords[0] != '\0';
    return strcasestr(pszWords, pszPassword) != NULL;
}
