/*
 * tls.h - the TLS client behind SOCKSTREAM (sockets.h); only sockets.cpp
 * calls it.
 *
 * A session wraps one connected non-blocking socket that it does not
 * own.  OpenSSL is started on the first Connect, never before, so a
 * program that polls only plain POP3 pays nothing for it.  The sessions
 * share one context, made again once a day (tls.cpp), and a TLS 1.3
 * session of one peer is kept for that peer's next Connect.  One thread
 * per session; sessions may run on several threads at once.
 */
#ifndef XMEL_TLS_H
#define XMEL_TLS_H

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "os2def.h"

namespace tls {

/* The handshake and the certificate check (see sock_start_tls); the new
 * session, or null on any failure. */
void* Connect(int s, PCSZ pszHostName, const sockaddr* psaPeer, uint64_t msDeadline);
/* The handshake with the one certificate pszPin names ("sha256:" and
 * the hexadecimal SHA-256 of the certificate or of its public key) in
 * place of the roots and the name check; "*" takes any certificate (to
 * show it, never to send anything).  A name still goes out as SNI. */
void* ConnectPinned(int s, PCSZ pszHostName, const sockaddr* psaPeer, uint64_t msDeadline, PCSZ pszPin);
/* The peer's certificate as lines of text: subject, issuer, validity,
 * and the fingerprints of the certificate and of its public key. */
bool Describe(void* session, char* pszText, size_t cb);
/* As sock_send and sock_recv. */
int Send(void* session, const void* pv, size_t cb, uint64_t msDeadline);
long Recv(void* session, void* pv, size_t cb, uint64_t msDeadline);
/* Whether the session holds received bytes not yet read (a record in
 * part read, or read from the socket and not yet taken apart). */
bool Pending(void* session);
/* Sends the closing alert if the session is sound, and frees it.  The
 * socket stays open. */
void Close(void* session);
/* For tests: the clock of the context's age in ms (null: the boot-time
 * clock). */
void SetTestClock(uint64_t (*pfnMs)(void));

}  // namespace tls

#endif
