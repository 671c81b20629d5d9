/*
 * tlsguard.h - the downgrade guard: the server and port that last offered
 * to start TLS on a plain port (POP3 STLS, IMAP STARTTLS), remembered in
 * the profile beside the settings record.
 *
 * A server that offered TLS once and no longer does is more likely a
 * man in the middle stripping the offer than a server that lost its
 * certificate; while the remembered server and port are the ones in the
 * settings, a check that is not offered TLS there ends with code 2 and
 * sends no password.  Changing the server or the port in the settings
 * dialog forgets the record.
 *
 * Stored under the application TLSGUARD_APP, key TLSGUARD_KEY: the server
 * text, a zero byte, the port text, a zero byte (each as in the settings
 * record, at most 127 and 32 bytes).  The settings record itself is not
 * touched.  Anything else stored there counts as no record.
 *
 * Threads: TlsGuardMatches from any thread; the rest on the main thread
 * only, which is the one thread that writes the profile (a check reports
 * an offer, the window records it).
 */
#ifndef XMEL_TLSGUARD_H
#define XMEL_TLSGUARD_H

#include "platform/os2def.h"

#define TLSGUARD_APP "XMELTLS"
#define TLSGUARD_KEY "OFFERED"

/* Reads the record from the profile szProfilePath (where the settings
 * are loaded); no record or a damaged one is no record. */
void TlsGuardLoad(void);

/* TRUE when this server and port (the settings' texts) are the ones that
 * last offered TLS. */
BOOL TlsGuardMatches(PCSZ pszServer, PCSZ pszPort);

/* This server and port offered TLS: remember them (the profile is
 * written only when the record changes). */
void TlsGuardRecord(PCSZ pszServer, PCSZ pszPort);

/* Forgets the record, in memory and in the profile. */
void TlsGuardClear(void);

/* The line a guarded check writes to standard error when the offer is
 * missing (the protocol's word for it, e.g. "STLS"). */
void TlsGuardReport(PCSZ pszServer, PCSZ pszPort, PCSZ pszOffer);

#endif
