/*
 * pop3_fuzz.cpp - libFuzzer target: arbitrary server bytes played into
 * the POP3 conversation and the reading of the message count.
 *
 * The input is what a server sends.  Its first two bytes seed the cutting
 * of the rest into packets of 1 to 64 bytes, so the fuzzer also explores
 * replies split and glued at every place; the packets go through a
 * SOCK_SEQPACKET socket pair, whose receives keep the packet boundaries,
 * followed by an orderly close.  The real reply assembly, the step rules
 * and the count parsing run on it, and their promises are checked: the
 * code is one a conversation can give, a count comes only with code 0 and
 * is never a positive value above 99.
 *
 * The conversation does not touch the window layer; the few symbols of
 * it that the check's module refers to (the poll task's report and the
 * settings lock) are stood in for below, so the target links without the
 * display libraries.
 */
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/xmel.h"
#include "mailcheck/mailcheck.h"
#include "mailcheck/tlsguard.h"
#include "platform/doscalls.h"
#include "platform/pmwin.h"
#include "platform/sockets.h"
#include "settings/settings.h"

/* ---- Stand-ins for the window layer ------------------------------------ */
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
/* The downgrade guard keeps its record in the profile, which the target
 * does not have: no record. */
BOOL TlsGuardMatches(PCSZ, PCSZ) { return FALSE; }
void TlsGuardRecord(PCSZ, PCSZ) {}
void TlsGuardReport(PCSZ, PCSZ, PCSZ) {}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    /* Nothing ever waits here (the stream is closed behind the data), but
     * a bug that made it wait must show as a slow unit, not a long hang. */
    POLLLIMITS pl = {100, 100, 100, 100, 500};
    SetPollLimits(&pl);
    return 0;
}

static void CheckCount(const uint8_t* data, size_t size) {
    char buf[1024];
    size_t n = size < sizeof buf - 1 ? size : sizeof buf - 1;
    memcpy(buf, data, n);
    buf[n] = '\0';
    LONG lCount = MessageCount(buf);
    if (lCount > 99) __builtin_trap();
    (void)DecimalValue((const char*)buf);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CheckCount(data, size);
    if (size < 2) return 0;

    uint32_t seed = (uint32_t)data[0] | ((uint32_t)data[1] << 8);
    data += 2;
    size -= 2;

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    size_t off = 0;
    while (off < size) {
        seed = seed * 1103515245u + 12345u;
        size_t len = 1 + ((seed >> 16) % 64);
        if (len > size - off) len = size - off;
        if (send(fds[1], data + off, len, MSG_NOSIGNAL) != (ssize_t)len) break;
        off += len;
    }
    shutdown(fds[1], SHUT_WR);
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);

    POLLFIELDS pf;
    memset(&pf, 0, sizeof pf);
    strcpy(pf.szServer, "127.0.0.1");
    strcpy(pf.szPort, "110");
    strcpy(pf.szUser, "fuzz");
    strcpy(pf.szPassword, "placeholder");

    SOCKSTREAM stream;
    sock_stream_open(&stream, fds[0]);
    ULONG ulCount = 12345;
    ULONG ulCode = Pop3Exchange(&stream, &pf, &ulCount);
    sock_stream_close(&stream);
    close(fds[1]);

    /* 2: the server offered STLS, which needs a peer to check its
     * certificate against; there is none here, so the check ends. */
    if (ulCode != ST_OK && ulCode != ST_CONNECT_FAILED && ulCode != ST_GREETING_REJECTED &&
        ulCode != ST_USER_REJECTED && ulCode != ST_PASS_REJECTED && ulCode != ST_STAT_REJECTED)
        __builtin_trap();
    if (ulCode != ST_OK && ulCount != 0) __builtin_trap();
    if (ulCode == ST_OK && ulCount > 99 && ulCount < 0x80000000u) __builtin_trap();
    return 0;
}
