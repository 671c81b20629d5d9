/*
 * showcert.h - the certificate a server shows, for the user to look at
 * and pin (xmel --show-certificate).
 */
#ifndef XMEL_SHOWCERT_H
#define XMEL_SHOWCERT_H

#include <cstddef>

#include "platform/os2def.h"

/* Connects as a check of this Server field and port would, up to TLS
 * (from the first byte, or after the server's go-ahead to STLS or
 * STARTTLS), takes whatever certificate the server presents, sends
 * nothing after the handshake, and puts the certificate's lines
 * (sockets.h's sock_describe_certificate) into pszText.  ST_OK, or the
 * check's code for what went wrong (2 also for a server that offers no
 * TLS on a plain port). */
ULONG ShowServerCertificate(PCSZ pszServer, PCSZ pszPort, PSZ pszText, size_t cb);

#endif
