/*
 * keystore.h - the protected keystore that keeps the POP3
 * password out of the profile file, on the desktop's Secret Service
 * (libsecret, usually gnome-keyring or KWallet).
 *
 * Every entry carries the attributes application = "XMELS", key = "XMELS"
 * and profile = the canonical path of the profile file it belongs to, so
 * that several profiles keep several passwords.  Entries written before
 * profiles were told apart carry no profile attribute; a profile without an
 * entry of its own falls back to such an entry (see KsFetchPassword).
 *
 * Threads: any thread; calls are serialised.  Each call needs about 10 KB
 * of the caller's stack, so a background task's stack is enough.  Every
 * call is bounded: without a reachable Secret Service it fails at once,
 * and no call waits longer than the bound (30 s), even when the keyring
 * shows its own unlock prompt.  No bus is ever started on the caller's
 * behalf.  Nothing here logs or prints a password.
 */
#ifndef XMEL_KEYSTORE_H
#define XMEL_KEYSTORE_H

#include "os2def.h"

#define KS_OK 0          /* done / found */
#define KS_NOT_FOUND 1   /* the store answered: no such entry */
#define KS_UNAVAILABLE 2 /* no Secret Service reachable, locked and not unlocked, time-out, error */

#define KS_TIMEOUT_MS 30000 /* the default bound of one call */

/* The password of the profile into pszBuffer: at most cbBuffer - 1 bytes,
 * never cut inside a UTF-8 character, always terminated.  The buffer is
 * empty unless the result is KS_OK.  The profile's own entry wins; when it
 * has none, an entry without a profile attribute is taken, but only for a
 * profile file that the user owns and nobody else may write, in a folder
 * nobody else may write; it is then stored as the profile's own entry.  A profile
 * whose password was cleared while such an entry exists gets KS_NOT_FOUND
 * (see KsRemovePassword). */
ULONG KsFetchPassword(PCSZ pszProfilePath, PSZ pszBuffer, ULONG cbBuffer);

/* Store the password as the profile's entry, replacing an earlier one.
 * Entries of other profiles and entries without a profile stay as they
 * are. */
ULONG KsStorePassword(PCSZ pszProfilePath, PCSZ pszPassword);

/* Remove the profile's entry.  KS_NOT_FOUND when there was none.  When an
 * entry without a profile attribute exists (which other profiles may still
 * rely on), it stays, and the profile gets an empty entry of its own that
 * marks its password as cleared, so that the old password does not come
 * back at the next fetch. */
ULONG KsRemovePassword(PCSZ pszProfilePath);

/* The bound of each following call in milliseconds; 0 restores
 * KS_TIMEOUT_MS.  Tests shorten it to see a silent peer cut off. */
void KsSetTimeout(ULONG ulMs);

#endif
