/*
 * tls.h - the TLS client behind SOCKSTREAM (sockets.h); only sockets.cpp
 * calls it.
 *
 * A session wraps one connected non-blocking socket that it does not
 * own.  OpenSSL is started on the first Connect, never before, so a
 * program that polls only plain POP3 pays nothing for it.  Each session
 * has its own context with a fresh view of the trusted roots.  One thread
 * per session.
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
/* As sock_send and sock_recv. */
int Send(void* session, const void* pv, size_t cb, uint64_t msDeadline);
long Recv(void* session, void* pv, size_t cb, uint64_t msDeadline);
/* Sends the closing alert if the session is sound, and frees it.  The
 * socket stays open. */
void Close(void* session);

}  // namespace tls

#endif
