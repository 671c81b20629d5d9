/*
 * settings.cpp - the settings record: its defaults, LoadSettings at
 * start-up and SaveSettings when the window is destroyed.
 *
 * The record is stored whole (808 bytes) under "XMELS"/"XMELS" with its
 * password bytes zero; the password itself lives in the keystore.
 * An old record that still carries the password supplies it, and the next
 * save moves it into the store.
 */
#include "settings/settings.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/xmel.h"
#include "platform/doscalls.h"
#include "platform/keystore.h"
#include "platform/pmshapi.h"
#include "platform/pmwin.h"
#include "platform/trace.h"
#include "platform/utf8.h"
#include "settings/extras.h"
#include "settings/tlsguard.h"

SETTINGS settings;
BOOL fPasswordCleared = FALSE;
ULONG ulPasswordFetch = 0;

/* Nothing is saved before the record was loaded: a quit that comes before
 * the window initialised must not overwrite the profile with zeros. */
BOOL fSettingsLoaded = FALSE;
/* The password came from the record itself (an old record). */
BOOL fPasswordInRecord = FALSE;
/* The password a late fetch found, until the window takes it. */
CHAR szFetchedPassword[sizeof settings.szPassword];
BOOL fFetchRunning = FALSE;

/* The password the record itself held when it was read: only that one
 * may stay in the file. */
static CHAR szRecordPassword[sizeof settings.szPassword];

static std::mutex g_settingsLock;
/* Which thread holds the lock: the display-loss save runs inside whatever
 * the main thread was doing and must not wait for a lock it holds itself. */
static std::atomic<std::thread::id> g_settingsOwner;

void LockSettings(void) {
    g_settingsLock.lock();
    g_settingsOwner.store(std::this_thread::get_id());
}

void UnlockSettings(void) {
    g_settingsOwner.store(std::thread::id());
    g_settingsLock.unlock();
}

void CopyField(char* pszDest, size_t cb, const char* pszSrc) {
    if (cb == 0) return;
    size_t n = pszSrc ? Utf8CutLength(pszSrc, strlen(pszSrc), cb - 1) : 0;
    if (n) memcpy(pszDest, pszSrc, n);
    memset(pszDest + n, 0, cb - n);
}

/* A stored text that fills its field to the last byte is ended there; if
 * that cut a UTF-8 character, the character's first bytes go too. */
static void EndInsideField(char* psz, size_t cb) {
    if (memchr(psz, '\0', cb - 1) != NULL) return;
    size_t n = Utf8CutLength(psz, cb, cb - 1);
    memset(psz + n, 0, cb - n);
}

BOOL LoadSettings(void) {
    HINI hini;
    ULONG cb;
    BOOL fFound;
    LONG cx, cy;

    memset(szRecordPassword, 0, sizeof szRecordPassword);
    ExtrasLoad();
    hini = PrfOpenProfile(hab, szProfilePath);
    cb = sizeof(SETTINGS);
    fFound = PrfQueryProfileData(hini, SETTINGS_APP, SETTINGS_KEY, &settings, &cb);
    if (fFound) {
        cx = WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN);
        cy = WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN);
        if (cx != settings.lScreenCx || cy != settings.lScreenCy) {
            settings.lXPos = 0;
            settings.lYPos = 0;
        }
        /* Every string ends inside its field, whatever the file held. */
        EndInsideField(settings.szServer, sizeof settings.szServer);
        EndInsideField(settings.szPort, sizeof settings.szPort);
        EndInsideField(settings.szUser, sizeof settings.szUser);
        EndInsideField(settings.szPassword, sizeof settings.szPassword);
        EndInsideField(settings.szMailProgram, sizeof settings.szMailProgram);
        EndInsideField(settings.szParameters, sizeof settings.szParameters);
        EndInsideField(settings.szWavFile, sizeof settings.szWavFile);
        fPasswordInRecord = settings.szPassword[0] != '\0';
        memcpy(szRecordPassword, settings.szPassword, sizeof szRecordPassword);
        /* With a password command the keyring is not asked: the command
         * supplies the password. */
        CHAR szCommand[EXTRA_VALUE_SIZE];
        if (settings.szPassword[0] == '\0' && !ExtraQuery(EXTRA_PASSWORD_COMMAND, szCommand, sizeof szCommand)) {
            ulPasswordFetch = KsFetchPassword(szProfilePath, settings.szPassword, sizeof settings.szPassword);
            if (ulPasswordFetch != KS_OK) settings.szPassword[0] = '\0';
            if (ulPasswordFetch == KS_UNAVAILABLE)
                Warn(
                    "the keyring (Secret Service) cannot be reached; "
                    "the mailbox password is not available");
        }
    } else {
        settings.lXPos = 0;
        settings.lYPos = 0;
        settings.fFloatOnTop = 1;
        settings.fPlaySound = 1;
        settings.ulPollMinutes = 10;
        CopyField(settings.szPort, sizeof settings.szPort, "110");
        settings.szServer[0] = '\0';
        settings.szUser[0] = '\0';
        settings.szPassword[0] = '\0';
        settings.szMailProgram[0] = '\0';
        settings.szParameters[0] = '\0';
        settings.szWavFile[0] = '\0';
    }
    PrfCloseProfile(hini);
    TlsGuardLoad();
    fSettingsLoaded = TRUE;
    return fFound;
}

/* Stores a record made by SaveSettings: the password into the store, the
 * record (without it, unless it stays there) into the profile. */
static void StoreRecord(SETTINGS* pImage) {
    HINI hini;
    ULONG rc;

    /* The password goes to the store first.  When the store cannot take
     * it, the password that the record itself carried stays there, where
     * it was, rather than being lost; a new one is never written into the
     * file (it lived in memory for this run only). */
    BOOL fKeepInRecord = FALSE;
    if (pImage->szPassword[0] != '\0') {
        rc = KsStorePassword(szProfilePath, pImage->szPassword);
        if (rc != KS_OK) {
            BOOL fUnchanged = strcmp(pImage->szPassword, szRecordPassword) == 0;
            fKeepInRecord = fPasswordInRecord;
            Warn("the keyring (Secret Service) cannot be reached; %s",
                 fKeepInRecord && fUnchanged ? "the password stays in the profile file as before"
                 : fKeepInRecord ? "the new mailbox password was not kept (it was used for this run only; the "
                                   "profile file keeps the password it held)"
                                 : "the mailbox password was not kept");
        }
    } else if (fPasswordCleared) {
        KsRemovePassword(szProfilePath);
    }
    if (fKeepInRecord)
        memcpy(pImage->szPassword, szRecordPassword, sizeof pImage->szPassword);
    else
        memset(pImage->szPassword, 0, sizeof pImage->szPassword);

    hini = PrfOpenProfile(hab, szProfilePath);
    /* A file that holds a password is the user's alone. */
    if (fKeepInRecord) platform::MarkProfilePrivate(hini);
    PrfWriteProfileData(hini, SETTINGS_APP, SETTINGS_KEY, pImage, sizeof *pImage);
    memset(pImage, 0, sizeof *pImage);
    PrfCloseProfile(hini);
}

/* The screen and the frame are asked before the lock is taken: the
 * display can go away during the question, and its loss saves at once
 * (SaveSettingsAtDisplayLoss) on this same thread. */
void SaveSettings(void) {
    SWP swp;
    SETTINGS image;
    LONG cx, cy;
    BOOL fPos;

    if (!fSettingsLoaded) return;
    cx = WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN);
    cy = WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN);
    fPos = WinQueryWindowPos(hwndFrame, &swp);
    LockSettings();
    settings.lScreenCx = cx;
    settings.lScreenCy = cy;
    if (fPos) {
        settings.lXPos = swp.x;
        settings.lYPos = swp.y;
    }
    image = settings;
    UnlockSettings();
    StoreRecord(&image);
}

/* Runs inside whatever the main thread was doing when the display went,
 * maybe SaveSettings itself.  The window core answers from what it last
 * knew (the screen size, the frame's place) without the display.  Only
 * the main thread writes the record, so it is read here without the lock
 * when this thread holds it; the copy is changed, not the record. */
void SaveSettingsAtDisplayLoss(void) {
    SWP swp;
    SETTINGS image;
    LONG cx, cy;
    BOOL fPos, fHeldHere;

    if (!fSettingsLoaded) return;
    cx = WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN);
    cy = WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN);
    fPos = WinQueryWindowPos(hwndFrame, &swp);
    fHeldHere = g_settingsOwner.load() == std::this_thread::get_id();
    if (!fHeldHere) LockSettings();
    image = settings;
    if (!fHeldHere) UnlockSettings();
    image.lScreenCx = cx;
    image.lScreenCy = cy;
    if (fPos) {
        image.lXPos = swp.x;
        image.lYPos = swp.y;
    }
    StoreRecord(&image);
}

BOOL PasswordFetchNeeded(void) {
    /* A password the user cleared in the dialog stays cleared. */
    return ulPasswordFetch == KS_UNAVAILABLE && settings.szPassword[0] == '\0' && !fPasswordCleared;
}

static void PasswordFetchTask(void*) {
    CHAR szPath[sizeof szProfilePath];
    CHAR szText[sizeof settings.szPassword];
    ULONG rc;
    HAB habTask = WinInitialize(0);
    HMQ hmq = WinCreateMsgQueue(habTask, 0);
    memcpy(szPath, szProfilePath, sizeof szPath);
    rc = KsFetchPassword(szPath, szText, sizeof szText);
    LockSettings();
    memcpy(szFetchedPassword, szText, sizeof szFetchedPassword);
    UnlockSettings();
    memset(szText, 0, sizeof szText);
    WinPostMsg(hwndClient, UM_PASSWORD, MPFROMLONG(rc), 0);
    WinDestroyMsgQueue(hmq);
    WinTerminate(habTask);
}

void StartPasswordFetch(void) {
    if (fFetchRunning) return;
    fFetchRunning = TRUE;
    if (_beginthread(PasswordFetchTask, NULL, TASK_STACK_SIZE, NULL) == (TID)-1) fFetchRunning = FALSE;
}

void ApplyFetchedPassword(ULONG ulResult) {
    fFetchRunning = FALSE;
    LockSettings();
    if (ulResult == KS_OK && settings.szPassword[0] == '\0' && !fPasswordCleared)
        memcpy(settings.szPassword, szFetchedPassword, sizeof settings.szPassword);
    memset(szFetchedPassword, 0, sizeof szFetchedPassword);
    UnlockSettings();
    if (ulResult != KS_UNAVAILABLE) ulPasswordFetch = ulResult;
}
