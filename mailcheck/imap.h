/*
 * imap.h - the IMAP conversation of a check: greeting, CAPABILITY
 * (unless the greeting carried the list), STARTTLS where the caller asks
 * for it and the server offers it, LOGIN, STATUS "INBOX" (UNSEEN),
 * LOGOUT, and the reading of IMAP responses it builds on.
 */
#ifndef XMEL_IMAP_H
#define XMEL_IMAP_H

#include <cstdint>

#include "mailcheck/check.h"
#include "platform/os2def.h"

/* The exchange (check.h's MAILEXCHANGE) on an open connection, already
 * TLS for 993: the count is the unseen messages of the inbox.  With
 * pf->fTlsRequired a server that does not offer STARTTLS (or skips the
 * login with PREAUTH) ends it with 2 before the password goes out. */
MAILEXCHANGE ImapExchange;

/* For the IMAP reader's fuzz target and tests: one response (a line,
 * with any literals {n} it announces and the lines behind them) from
 * pchHeld; its length, 0 when more bytes are needed, -1 when it breaks a
 * cap (a line over 1023 bytes, a literal over 1023, a response over
 * 4095). */
#define IMAP_RESPONSE_SIZE 4096
LONG ImapResponseLength(const CHAR* pchHeld, ULONG cbHeld);
/* The unseen count of a STATUS response for INBOX: 0..99999 (a larger
 * count is 99999), -1 when the
 * response is a STATUS of another mailbox or no STATUS, -2 when it is
 * malformed. */
LONG ImapStatusUnseen(const CHAR* pchResponse, ULONG cbResponse);

#endif
