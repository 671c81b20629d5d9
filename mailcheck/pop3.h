/*
 * pop3.h - the POP3 conversation of a check: greeting; CAPA, and on a
 * plain port STLS with the handshake and CAPA again inside TLS when the
 * server lists it; USER, PASS, STAT (in one write where the list that
 * holds names PIPELINING and USER, PASS and STAT in one write where it
 * names PIPELINING alone); QUIT, whose reply is not awaited.
 *
 * A reply is a line: it is assembled from as many receives as it takes,
 * up to its LF, within 1023 bytes; bytes behind the LF stay for the next
 * reply, as on any byte stream.  Once TLS was offered, nothing goes out
 * in plain text any more, and a server that offered it before and does
 * not now gets no password (settings/tlsguard.h).
 */
#ifndef XMEL_POP3_H
#define XMEL_POP3_H

#include <cstdint>

#include "mailcheck/check.h"
#include "platform/os2def.h"

/* The exchange (check.h's MAILEXCHANGE) on an open connection, already
 * TLS on a port that speaks it from the first byte. */
MAILEXCHANGE Pop3Exchange;

/* The message count from a STAT reply that is a zero-terminated text, at
 * most 2^31 - 1; -1 for a count below zero or beyond 32 bits (a bad reply).
 * Works in place on the buffer. */
LONG MessageCount(PSZ pszReply);

/* ---- For tests ------------------------------------------------------- */
/* The conversation on a stream that is already connected, with the
 * lines made from pf's user name and password; returns the status code
 * and sets *pulCount as CheckMailbox does.  The stream stays open.
 * Without a peer to check a certificate against, an offer of STLS ends
 * it with 2. */
ULONG Pop3StreamExchange(SOCKSTREAM* pstream, const CHECKFIELDS* pf, ULONG* pulCount);

#endif
