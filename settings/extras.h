/*
 * extras.h - the settings that live beside the 808-byte record: one text
 * per key, stored in the profile under the application EXTRAS_APP, each
 * under its own key name, as the text and its terminating zero byte.
 * The record itself is never touched.
 *
 * The keys are one table (aExtraKeys in extras.cpp): a new setting is one
 * line there, with the values it takes.  A key with no stored value has
 * its default (the empty text means "not set").  Anything stored that the
 * key does not accept counts as not set.
 *
 * The command line sets and reads them (xmel --set KEY=VALUE PROFILE,
 * xmel --get PROFILE); the window and the check read the copy that
 * ExtrasLoad made, under a lock of its own.
 *
 * Threads: ExtraQuery from any thread; ExtrasLoad, ExtraClear and the
 * profile calls on the main thread.
 */
#ifndef XMEL_EXTRAS_H
#define XMEL_EXTRAS_H

#include <cstddef>

#include "platform/os2def.h"

#define EXTRAS_APP "XMELX"
/* The longest value, its zero byte included. */
#define EXTRA_VALUE_SIZE 1024

/* The keys of this program. */
#define EXTRA_PASSWORD_COMMAND "password-command"
#define EXTRA_AUTH "auth"
#define EXTRA_CERTIFICATE "certificate"
#define EXTRA_PUSH "push" /* IMAP IDLE, on (the default) or off (mailcheck/push.h) */
#define EXTRA_COUNT "count"
#define EXTRA_NOTIFY "notify"

struct EXTRAKEY {
    PCSZ pszKey;
    /* The values it takes, as the user reads them ("on|off", "a
     * sha256: fingerprint"); for a list of words separated by '|', those
     * words and nothing else. */
    PCSZ pszValues;
    /* NULL: the words of pszValues; otherwise TRUE for a value it takes. */
    BOOL (*pfnAccepts)(PCSZ pszValue);
};

/* The table and its length. */
extern const EXTRAKEY aExtraKeys[];
extern const size_t cExtraKeys;

/* The row of a key; NULL for a key the program does not know. */
const EXTRAKEY* FindExtraKey(PCSZ pszKey);
/* TRUE when the key takes the value (the empty text, which clears it,
 * always). */
BOOL ExtraAccepts(const EXTRAKEY* pk, PCSZ pszValue);

/* Reads every key from the profile file szProfilePath into the copy. */
void ExtrasLoad(void);
/* The copy's value of a key into pszValue (cb bytes, always ended); ""
 * when it is not set.  TRUE when set. */
BOOL ExtraQuery(PCSZ pszKey, PSZ pszValue, size_t cb);
/* Empties the copy (a new process's state). */
void ExtrasForget(void);
/* Removes a key, from the copy and from the profile. */
void ExtraClear(PCSZ pszKey);

/* ---- On an open profile (the command line) ---- */
/* The stored value of a key as it counts ("" when missing or not taken). */
void ExtraRead(HINI hini, const EXTRAKEY* pk, PSZ pszValue, size_t cb);
/* Stores a value the key takes, or removes the key for "".  FALSE when
 * the profile could not be written. */
BOOL ExtraWrite(HINI hini, const EXTRAKEY* pk, PCSZ pszValue);

#endif
