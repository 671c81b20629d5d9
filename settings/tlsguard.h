/*
 * tlsguard.h - the downgrade guard: the servers and ports that offered to
 * start TLS on a plain port (POP3 STLS, IMAP STARTTLS), remembered in the
 * profile beside the settings record.
 *
 * A server that offered TLS once and no longer does is more likely a
 * man in the middle stripping the offer than a server that lost its
 * certificate; while the server and port in the settings have a record, a
 * check that is not offered TLS there ends with code 2 and sends no
 * password.  Each server and port has a record of its own: recording one
 * never displaces another's, up to TLSGUARD_RECORDS of them (then the
 * oldest goes).  Changing the server or the port in the settings dialog
 * forgets the record of the server and port it had.
 *
 * Stored under the application TLSGUARD_APP, key TLSGUARD_KEY: for each
 * record, oldest first, the server text, a zero byte, the port text, a
 * zero byte (each as in the settings record, at most 127 and 32 bytes); a
 * value of one record is the form of earlier versions.  The settings
 * record itself is not touched.  A value of any other shape counts as no
 * record.  Every change of it reads the stored set again under the
 * profile's writer lock, so that a record another process (`xmel
 * --check`) stored meanwhile stays.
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
#define TLSGUARD_RECORDS 16

/* Reads the records from the profile szProfilePath (where the settings
 * are loaded), in place of any held before; no value or a damaged one is
 * no record. */
void TlsGuardLoad(void);

/* Adds the records the profile holds now to those held (before each
 * check: another process may have stored one since). */
void TlsGuardRefresh(void);

/* TRUE when this server and port (the settings' texts) have a record. */
BOOL TlsGuardMatches(PCSZ pszServer, PCSZ pszPort);

/* This server and port offered TLS: remember them (the profile is
 * written only when the set changes). */
void TlsGuardRecord(PCSZ pszServer, PCSZ pszPort);

/* Forgets the record of this server and port, in memory and in the
 * profile; the others stay. */
void TlsGuardForget(PCSZ pszServer, PCSZ pszPort);

/* The line a guarded check writes to standard error when the offer is
 * missing (the protocol's word for it, e.g. "STLS"). */
void TlsGuardReport(PCSZ pszServer, PCSZ pszPort, PCSZ pszOffer);

#endif
