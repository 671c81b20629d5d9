/*
 * imap_fuzz.cpp - libFuzzer target: arbitrary server bytes played into
 * the IMAP conversation and its response reader.
 *
 * The input is what a server sends.  Its first two bytes seed the cutting
 * of the rest into packets of 1 to 64 bytes (as for the POP3 target), and
 * one case in eight the client asks for STARTTLS (one in two its user name
 * goes as a literal), so the go-ahead and the
 * bytes behind it are explored too (the upgrade itself then fails: the
 * target's connection has no peer to check a certificate against).  The packets go through a SOCK_SEQPACKET socket
 * pair followed by an orderly close.  Promises checked: the reader never
 * claims more than it holds, the STATUS reading gives -2..99999, the code
 * is one the conversation can give (2 only after a STARTTLS), a count
 * comes only with code 0 and is at most 99999, and once the client asked
 * for STARTTLS the password is never on the wire, nor ever in the words
 * kept of the server's replies, whichever the seed makes it (the mask
 * character, the reply's own bytes, one or two characters, none).
 */
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "fuzz/fuzz_support.h"
#include "mailcheck/check.h"
#include "mailcheck/imap.h"
#include "platform/sockets.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    /* Nothing ever waits here (the stream is closed behind the data), but
     * a bug that made it wait must show as a slow unit, not a long hang. */
    CHECKLIMITS pl = {100, 100, 100, 500};
    SetCheckLimits(&pl);
    return 0;
}

static void CheckReader(const uint8_t* data, size_t size) {
    LONG cb = ImapResponseLength((const CHAR*)data, (ULONG)size);
    if (cb < -1 || cb > (LONG)size || cb >= IMAP_RESPONSE_SIZE) __builtin_trap();
    LONG lUnseen = ImapStatusUnseen((const CHAR*)data, cb > 0 ? (ULONG)cb : (ULONG)size);
    if (lUnseen < -2 || lUnseen > 99999) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CheckReader(data, size);
    if (size < 2) return 0;

    uint32_t seed = (uint32_t)data[0] | ((uint32_t)data[1] << 8);
    BOOL fStartTls = (seed & 7u) == 0;
    BOOL fLiteralUser = (seed & 8u) == 0;
    data += 2;
    size -= 2;

    int fds[2];
    if (!ServeBytes(data, size, seed, fds)) return 0;
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);

    CHECKFIELDS pf;
    memset(&pf, 0, sizeof pf);
    strcpy(pf.szServer, "imap://fuzz.invalid");
    strcpy(pf.szPort, "143");
    strcpy(pf.szUser, fLiteralUser ? "f\xc3\xbczz" : "fuzz");
    unsigned uPasswordKind = FuzzPassword(seed, data, size, pf.szPassword, sizeof pf.szPassword);

    MAILCONN mc;
    memset(&mc, 0, sizeof mc);
    sock_stream_open(&mc.stream, fds[0]);
    CHECKREPORT cr;
    memset(&cr, 0, sizeof cr);
    cr.ulCount = 12345;
    CHECKLIMITS pl;
    QueryCheckLimits(&pl);
    ULONG ulCode = ImapExchange(&mc, &pf, fStartTls, &pl, sock_clock_ms() + pl.msCheck, &cr);
    ULONG ulCount = cr.ulCount;
    CloseMailConnection(&mc);

    std::string sent;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fds[1], buf, sizeof buf, 0)) > 0) sent.append(buf, (size_t)n);
    close(fds[1]);

    if (ulCode != ST_OK && ulCode != ST_GREETING_REJECTED && ulCode != ST_USER_REJECTED && ulCode != ST_PASS_REJECTED &&
        ulCode != ST_STAT_REJECTED && !(ulCode == ST_CONNECT_FAILED && fStartTls))
        __builtin_trap();
    if (ulCode != ST_OK && ulCount != 0) __builtin_trap();
    if (ulCode == ST_OK && ulCount > 99999) __builtin_trap();
    if (WordsShowPassword(cr.szWords, pf.szPassword)) __builtin_trap();
    /* On the wire only the plain password is looked for: the others may
     * be letters of the commands themselves. */
    if (uPasswordKind == 0 && sent.find("STARTTLS\r\n") != std::string::npos &&
        sent.find(pf.szPassword) != std::string::npos)
        __builtin_trap();
    return 0;
}
