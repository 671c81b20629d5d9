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
#include <sys/socket.h>
#include <unistd.h>

#include "common/xmel.h"
#include "mailcheck/check.h"
#include "platform/doscalls.h"
#include "platform/pmwin.h"
#include "settings/settings.h"
#include "settings/tlsguard.h"

SETTINGS settings;
HWND hwndClient;
void LockSettings(void) {}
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
