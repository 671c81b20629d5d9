/*
 * sockets.h - the socket calls that the mailbox check is written
 * against, over POSIX sockets: the library start, closing, the 16-bit
 * byte swap, and the few bounded operations a check needs on top of
 * them (a name lookup with a time limit, a connect with a time limit, and
 * a byte stream that is either plain TCP or TLS).
 *
 * Threads: every call may run on any thread; a SOCKSTREAM belongs to the
 * one thread that opened it.  Time limits are absolute deadlines on the
 * monotonic clock (sock_clock_ms), not on the window clock of clock.h:
 * they bound real network waits.  Sockets are non-blocking internally and
 * never raise SIGPIPE; nothing here changes a process-wide signal
 * disposition (a started mail program would inherit it).
 * TLS (OpenSSL) is set up only when a stream first asks for it.
 * Tests: sock_set_test_tls_port, sock_set_test_tls_clock and
 * sock_set_test_lookup exist for tests alone.
 */
#ifndef XMEL_SOCKETS_H
#define XMEL_SOCKETS_H

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "os2def.h"

/* ---- The library ------------------------------------------------------ */
/* Makes the socket library ready for the process; 0 on success.  On
 * POSIX there is nothing to prepare, so it always succeeds. */
int sock_init(void);
/* Closes a socket; 0 on success, -1 otherwise. */
int soclose(int s);
/* The host-to-network swap of a 16-bit value (htons). */
USHORT bswap(USHORT us);

/* Milliseconds on the monotonic clock: the base of every deadline. */
uint64_t sock_clock_ms(void);

/* ---- Name lookup ------------------------------------------------------ */
#define SOCK_MAXADDR 8

struct SOCKADDRLIST {
    ULONG cAddr;
    sockaddr_storage aAddr[SOCK_MAXADDR];
    socklen_t acbAddr[SOCK_MAXADDR];
};

#define SOCK_FOUND 0
#define SOCK_NOT_FOUND (-1)
#define SOCK_TIMED_OUT (-2)

/* The stream addresses (IPv6 and IPv4, in the resolver's order, at most
 * SOCK_MAXADDR) of a host name, each with the port usPortNet (network
 * byte order) filled in.  Safe from several threads at once.  Gives up at
 * the deadline: the lookup itself then goes on in its helper thread and
 * its result is thrown away. */
int sock_lookup(PCSZ pszHost, USHORT usPortNet, SOCKADDRLIST* pList, uint64_t msDeadline);

/* ---- Connect ---------------------------------------------------------- */
/* A new stream socket connected to one address, or -1 when the socket
 * cannot be made, the peer refuses, or the deadline passes first. */
int sock_connect(const sockaddr* psa, socklen_t cbAddr, uint64_t msDeadline);

/* ---- The stream ------------------------------------------------------- */
struct SOCKSTREAM {
    int s;      /* the connected socket, -1 once closed */
    void* pTls; /* the TLS session, or null for plain TCP */
};

/* Takes over a connected socket as a plain stream. */
void sock_stream_open(SOCKSTREAM* pstream, int s);

/* Whether a port speaks TLS from its first byte (POP3 over TLS: 995). */
BOOL sock_is_tls_port(USHORT usPort);

/* Turns a plain stream into TLS: TLS 1.2 or later, the peer's
 * certificate checked against the system's trusted roots (OpenSSL's
 * default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply), and checked
 * for pszHostName, which also goes out as SNI.  With pszHostName null the
 * certificate must name the address of psaPeer instead, and no SNI is
 * sent.  Nothing but the handshake passes before it succeeds.  0 on
 * success, -1 when the handshake or the check fails or the deadline
 * passes (the stream is then unusable and only to be closed). */
int sock_start_tls(SOCKSTREAM* pstream, PCSZ pszHostName, const sockaddr* psaPeer, uint64_t msDeadline);

/* Turns a plain stream into TLS in the middle of a conversation, after
 * the server's go-ahead to a request to start TLS (POP3 STLS, IMAP
 * STARTTLS), with exactly the handshake and checks of sock_start_tls.
 * cbUnread is the number of bytes the caller has received behind the
 * go-ahead and not used yet.  The server sends nothing between its
 * go-ahead and the client's hello, so such bytes, and bytes already
 * waiting on the socket, were put there by someone on the way (the
 * STARTTLS injection): they are never discarded, the upgrade fails
 * instead, before any handshake.  0 on success, -1 otherwise (the stream
 * is then only to be closed). */
int sock_upgrade_tls(SOCKSTREAM* pstream, size_t cbUnread, PCSZ pszHostName, const sockaddr* psaPeer,
                     uint64_t msDeadline);

/* The certificate that the handshakes of this thread take instead of the
 * roots and the name check (tls.h's ConnectPinned): "sha256:" and 64
 * hexadecimal digits, "*" for any (to show it), or NULL for the usual
 * checks (the default).  The text is copied. */
void sock_set_pinned_certificate(PCSZ pszPin);
/* The certificate of a TLS stream as lines of text (tls.h's Describe);
 * FALSE for a plain stream. */
BOOL sock_describe_certificate(SOCKSTREAM* pstream, PSZ pszText, size_t cb);

/* Sends all cb bytes before the deadline; 0 when they went out, -1 on an
 * error or at the deadline. */
int sock_send(SOCKSTREAM* pstream, const void* pv, size_t cb, uint64_t msDeadline);

#define SOCK_CLOSED 0
#define SOCK_ERROR (-1)
/* (SOCK_TIMED_OUT, above, is -2 here too.) */

/* Receives what is there, at most cb bytes, waiting until something
 * arrives or the deadline.  Returns the number of bytes (> 0), SOCK_CLOSED
 * when the peer closed the stream in order (for TLS: with its closing
 * alert), SOCK_ERROR on a reset, a receive error or a TLS error (a TLS
 * stream cut off without its closing alert is an error), or
 * SOCK_TIMED_OUT.  Bytes the TLS layer holds already are returned without
 * waiting on the socket. */
long sock_recv(SOCKSTREAM* pstream, void* pv, size_t cb, uint64_t msDeadline);

/* ---- A stream that stays open ------------------------------------------
 * The push link holds one stream for hours and waits on it beside a wake
 * event that another thread signals (a pipe, so it is one more poll()
 * descriptor). */
struct SOCKWAKE {
    int fdRead;
    int fdWrite;
};
/* 0 when the event could be made; -1 (and both ends -1) when not. */
int sock_wake_open(SOCKWAKE* pwake);
/* Signals the event (any thread); a signal stays until drained. */
void sock_wake_signal(SOCKWAKE* pwake);
/* Takes every signal so far. */
void sock_wake_drain(SOCKWAKE* pwake);
void sock_wake_close(SOCKWAKE* pwake);

#define SOCK_READABLE 1
#define SOCK_WOKEN 2
/* Waits until the stream has bytes to give (the TLS layer's held ones
 * first), the event is signalled (pwake may be null), or the deadline:
 * SOCK_READABLE (a close or an error also reads), SOCK_WOKEN,
 * SOCK_TIMED_OUT or SOCK_ERROR.  Takes nothing from either. */
int sock_wait_readable(SOCKSTREAM* pstream, SOCKWAKE* pwake, uint64_t msDeadline);

/* TCP keepalive on the stream's socket: the first probe after idleSeconds
 * of silence, then every intervalSeconds, the link given up after count
 * unanswered ones.  The kernel sends them; the process does not wake. */
void sock_set_keepalive(SOCKSTREAM* pstream, int idleSeconds, int intervalSeconds, int count);

/* From another thread: every wait on socket s ends at once (a shutdown of
 * both directions, the descriptor itself stays the owner's to close). */
void sock_interrupt(int s);

/* Ends the stream: a TLS session says goodbye without waiting for an
 * answer, then the socket is closed.  Safe to call twice. */
void sock_stream_close(SOCKSTREAM* pstream);

/* ---- For tests only ---------------------------------------------------- */
/* Makes one more port number speak TLS, so that a test server on a free
 * port stands in for 995; 0 removes it. */
void sock_set_test_tls_port(USHORT usPort);

/* Replaces getaddrinfo inside sock_lookup (null restores it), so that a
 * test can stand in for a resolver that hangs. */
/* Replaces the clock that ages the shared TLS context (a day, then its
 * roots are read again) with one in ms of the test's (null restores it). */
void sock_set_test_tls_clock(uint64_t (*pfnMs)(void));

typedef int (*PFNGETADDRINFO)(const char* pszNode, const char* pszService, const addrinfo* pHints, addrinfo** ppResult);
void sock_set_test_lookup(PFNGETADDRINFO pfn);

#endif
