/*
 * settings.h - the 808-byte settings record, its one global instance, and
 * its load and save.  The layout is the stored form, byte for byte.
 *
 * `settings` is written only on the main thread (LoadSettings, the
 * settings dialog's OK, SaveSettings).  Background tasks copy the fields
 * they use while holding the settings lock; the dialog's OK writes the
 * record while holding it too, so a task never sees a half-written field.
 */
#ifndef XMEL_SETTINGS_H
#define XMEL_SETTINGS_H

#include <cstddef>

#include "common/xmel.h"
#include "platform/os2def.h"

#pragma pack(push, 1)
struct SETTINGS {
    LONG lXPos;
    LONG lYPos;
    LONG lScreenCx;
    LONG lScreenCy;
    ULONG ulPollMinutes;
    BOOL fFloatOnTop;
    BOOL fPlaySound;
    CHAR szServer[128];
    CHAR szPort[33];
    CHAR szUser[33];
    CHAR szPassword[33];
    CHAR szMailProgram[260];
    CHAR szParameters[33];
    CHAR szWavFile[260];
};
#pragma pack(pop)

static_assert(sizeof(SETTINGS) == 808, "stored record is 808 bytes");
static_assert(offsetof(SETTINGS, lXPos) == 0);
static_assert(offsetof(SETTINGS, lYPos) == 4);
static_assert(offsetof(SETTINGS, lScreenCx) == 8);
static_assert(offsetof(SETTINGS, lScreenCy) == 12);
static_assert(offsetof(SETTINGS, ulPollMinutes) == 16);
static_assert(offsetof(SETTINGS, fFloatOnTop) == 20);
static_assert(offsetof(SETTINGS, fPlaySound) == 24);
static_assert(offsetof(SETTINGS, szServer) == 28);
static_assert(offsetof(SETTINGS, szPort) == 156);
static_assert(offsetof(SETTINGS, szUser) == 189);
static_assert(offsetof(SETTINGS, szPassword) == 222);
static_assert(offsetof(SETTINGS, szMailProgram) == 255);
static_assert(offsetof(SETTINGS, szParameters) == 515);
static_assert(offsetof(SETTINGS, szWavFile) == 548);
static_assert(sizeof szFetchedPassword == sizeof SETTINGS::szPassword);
static_assert(sizeof szShownPassword == sizeof SETTINGS::szPassword);

#define SETTINGS_APP "XMELS"
#define SETTINGS_KEY "XMELS"

BOOL LoadSettings(void);
void SaveSettings(void);
/* The save when the display has gone (the session ended): never waits for
 * the settings lock held by the code it interrupted, never asks the
 * display; the screen size and position are the last ones known. */
void SaveSettingsAtDisplayLoss(void);
MRESULT SettingsDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

/* The record `settings` and the values around it (fPasswordCleared,
 * ulPasswordFetch, ...) are declared with every process-wide value in
 * common/xmel.h.  fPasswordCleared is set by the dialog's OK when the user
 * emptied a password that was set: only then does SaveSettings remove the
 * stored entry.  (An empty password because the store could not be
 * reached at start must not delete it.) */

/* When the store could not be reached at start (xMEL started before the
 * keyring), the window fetches again before a poll: StartPasswordFetch
 * runs the fetch on a task, which posts UM_PASSWORD (common/xmel.h; mp1
 * the KS_ result) to hwndClient; ApplyFetchedPassword then takes the
 * password, but only into an empty field. */
BOOL PasswordFetchNeeded(void);
void StartPasswordFetch(void);
void ApplyFetchedPassword(ULONG ulResult);

/* The lock around `settings` for readers on other threads. */
void LockSettings(void);
void UnlockSettings(void);

/* Copy a text into a field of cb bytes: at most cb - 1 bytes, never cut
 * inside a UTF-8 character, always terminated. */
void CopyField(char* pszDest, size_t cb, const char* pszSrc);

#endif
