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
 * never beyond 2^31 - 1 (never a wrapped one), and the server's words never show
 * the password, whichever the seed makes it (the mask character, the
 * reply's own bytes, one or two characters, none).
 *
 * The conversation does not touch the window layer; the few symbols of
 * it that the check's module refers to are stood in for by
 * fuzz/fuzz_support.cpp, so the target links without the display libraries.
 */
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz/fuzz_support.h"
#include "mailcheck/check.h"
#include "mailcheck/newmail.h"
#include "mailcheck/pop3.h"
#include "platform/sockets.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    /* Nothing ever waits here (the stream is closed behind the data), but
     * a bug that made it wait must show as a slow unit, not a long hang. */
    CHECKLIMITS pl = {100, 100, 100, 500};
    SetCheckLimits(&pl);
    return 0;
}

static void CheckCount(const uint8_t* data, size_t size) {
    char buf[1024];
    size_t n = size < sizeof buf - 1 ? size : sizeof buf - 1;
    memcpy(buf, data, n);
    buf[n] = '\0';
    LONG lCount = MessageCount(buf);
    if (lCount < -1) __builtin_trap();
    (void)DecimalValue((const char*)buf);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CheckCount(data, size);
    if (size < 2) return 0;

    uint32_t seed = (uint32_t)data[0] | ((uint32_t)data[1] << 8);
    data += 2;
    size -= 2;

    int fds[2];
    if (!ServeBytes(data, size, seed, fds)) return 0;

    CHECKFIELDS pf;
    memset(&pf, 0, sizeof pf);
    strcpy(pf.szServer, "127.0.0.1");
    strcpy(pf.szPort, "110");
    strcpy(pf.szUser, "fuzz");
    FuzzPassword(seed, data, size, pf.szPassword, sizeof pf.szPassword);
    /* The seed's lowest bits: the listing and the headers of new mail
     * (against a check before that saw message "a"), or the count since
     * a look. */
    static MAILMARK since;
    if (since.uidls.empty()) since.uidls.push_back(UidlHash("a", 1));
    if ((seed & 3) == 3) {
        pf.fNotify = TRUE;
        pf.pSince = &since;
    } else if ((seed & 3) == 2) {
        pf.ulCountMode = COUNT_NEW;
        pf.pLook = &since;
    }

    MAILCONN mc;
    memset(&mc, 0, sizeof mc);
    sock_stream_open(&mc.stream, fds[0]);
    CHECKREPORT cr;
    memset(&cr, 0, sizeof cr);
    CHECKLIMITS pl;
    QueryCheckLimits(&pl);
    ULONG ulCode = Pop3Exchange(&mc, &pf, TRUE, &pl, sock_clock_ms() + pl.msCheck, &cr);
    ULONG ulCount = ulCode == ST_OK ? cr.ulCount : 0;
    CloseMailConnection(&mc);
    close(fds[1]);

    /* 2 comes of an offer of STLS: refused, or (here, with no peer to check
     * a certificate against) never started. */
    if (ulCode != ST_OK && ulCode != ST_CONNECT_FAILED && ulCode != ST_GREETING_REJECTED &&
        ulCode != ST_USER_REJECTED && ulCode != ST_PASS_REJECTED && ulCode != ST_STAT_REJECTED)
        __builtin_trap();
    if (ulCode != ST_OK && ulCount != 0) __builtin_trap();
    if (ulCode == ST_OK && ulCount > 0x7FFFFFFFu) __builtin_trap();
    if (WordsShowPassword(cr.szWords, pf.szPassword)) __builtin_trap();
    if (cr.pMark) {
        /* The headers as a notification would show them. */
        if (cr.pMark->fresh.size() > MARK_MAX_FRESH || cr.pMark->fresh.size() > cr.pMark->cFresh) __builtin_trap();
        ShowFreshMail(cr.pMark, pf.szPassword);
        for (const auto& f : cr.pMark->fresh)
            if (WordsShowPassword(f.first.c_str(), pf.szPassword) || WordsShowPassword(f.second.c_str(), pf.szPassword))
                __builtin_trap();
        delete cr.pMark;
    }
    return 0;
}
