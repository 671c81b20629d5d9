/*
 * xmel.h - the vocabulary every part of xMEL shares: the private messages
 * (all numbered from WM_USER), the timer, resource and command ids, and
 * every process-wide value of the program, with the thread that owns it
 * and the file that defines it.
 *
 * Every subsystem may include this header; none includes shell/, the top
 * layer.  ResetProcessState (shell/shell.h) puts every value listed here
 * back to its value at the start of a process.
 */
#ifndef XMEL_XMEL_H
#define XMEL_XMEL_H

#include "platform/os2def.h"
#include "platform/pmwin.h"

#define XMEL_TITLE "xMEL V1.03"
#define XMEL_CLASS "xMEL"

#define UM_INITIALIZE (WM_USER + 10)
#define UM_MAILSTATUS (WM_USER + 11)
/* The late password fetch is done: mp1 the KS_ result (settings.h). */
#define UM_PASSWORD (WM_USER + 12)
/* A check's report beyond its code: mp1 a CHECKREPORT (mailcheck/check.h). */
#define UM_CHECKREPORT (WM_USER + 13)
/* The network watch saw a new default route or address (shell/wakepoll.h). */
#define UM_NETNEWS (WM_USER + 14)

/* The push link's state: mp1 the state, mp2 its failed tries in a row
 * (mailcheck/push.h). */
#define UM_PUSHSTATE (WM_USER + 15)
/* The user clicked the new-mail notification (actions/notifymail.cpp). */
#define UM_NOTIFYCLICK (WM_USER + 16)
/* The mail program started (actions/launch.cpp): the user's look. */
#define UM_MAILSTARTED (WM_USER + 17)

#define TID_POLL 25
#define TID_FLOAT 26
#define TID_WAKE 27 /* the quiet time before a network poll (shell/wakepoll.h) */
#define TID_PUSH 28 /* the push link's re-issue and back-off (mailcheck/push.h) */

#define ID_CONTEXTMENU 1
#define ID_MAINICON 1
#define ID_FRAME 1

#define IDM_SETTINGS 2
#define IDM_ABOUT 3
#define IDM_CLOSE 4
#define IDM_POLLNOW 5

#define IDD_SETTINGS 100
#define IDD_ABOUT 200

/* The sound entry of the multimedia module: owner window, file name,
 * flags, title, viewport window. */
typedef ULONG (*PFNMCIPLAYFILE)(HWND hwndOwner, PCSZ pszFile, ULONG ulFlags, PCSZ pszTitle, HWND hwndViewport);

/* ---- Written once by main before the loop, then read by any thread
 * without a lock (shell/startup.cpp) ---- */
extern HAB hab;
extern HWND hwndFrame;
extern HWND hwndClient;
extern HMODULE hmodMci;
extern PFNMCIPLAYFILE pfnMciPlayFile;
extern BOOL fMciAvailable;
extern CHAR szProfilePath[260];

/* ---- The settings record (settings/settings.cpp) ----
 * Written on the main thread only; tasks copy the fields they use under
 * LockSettings, and the dialog's OK writes under it too. */
struct SETTINGS;
extern SETTINGS settings;
/* Main thread.  The user emptied a password that was set (only then does
 * SaveSettings remove the stored entry); the password fetch's result at
 * start (0 found or not needed, 1 no entry, 2 the store was not there);
 * the record was loaded (nothing is saved before); the password came from
 * the record itself (an old record). */
extern BOOL fPasswordCleared;
extern ULONG ulPasswordFetch;
extern BOOL fSettingsLoaded;
extern BOOL fPasswordInRecord;
/* The late password fetch: running (main thread), and the password it
 * found until the window takes it (written by the fetch task, read by the
 * main thread, both under LockSettings). */
extern BOOL fFetchRunning;
extern CHAR szFetchedPassword[33];
/* The password the settings dialog's field showed when it opened (main
 * thread; settings/settingsdlg.cpp). */
extern CHAR szShownPassword[33];

/* ---- The window's state, main thread only ---- */
/* The indicator's count and status code (indicator/indicator.cpp). */
extern ULONG ulMailCount;
extern ULONG ulStatus;
/* The bitmaps, loaded once at UM_INITIALIZE (indicator/indicator.cpp). */
extern HBITMAP ahbmDigit[10];
extern HBITMAP hbmMailButton;
extern HBITMAP hbmError;
/* What the tooltip tells of the checks: checks started and not yet
 * reported (counted up by StartPoll and down by PollReported,
 * mailcheck/poll.cpp), whether any check has reported, and the local time of
 * the last report (indicator/indicator.cpp). */
extern ULONG ulChecksRunning;
extern BOOL fChecked;
extern UCHAR uchCheckedHour;
extern UCHAR uchCheckedMinute;
/* Minutes since the last timed poll; the mail button is held down
 * (shell/main_window.cpp). */
extern ULONG ulMinutesElapsed;
extern BOOL fButtonDown;

/* ---- Kept in the files that own them, behind calls of their own ----
 * Put back by ResetProcessState through those calls:
 * - the --verbose trace switch fVerboseTrace (platform/trace.h; any
 *   thread);
 * - the check's time limits and the test ports that stand in for IMAP's
 *   (SetCheckLimits, SetTestImapPorts, mailcheck/check.cpp; any thread,
 *   under a lock);
 * - the poll's number, the checks under way and the reports' words
 *   (ResetPollState, mailcheck/poll.cpp; main thread);
 * - the newest poll shown (ResetIndicatorState, indicator/indicator.cpp;
 *   main thread);
 * - the wake schedule and the network watch (ResetWakeState,
 *   shell/wakepoll.cpp; main thread).
 * Read again from the profile whenever a profile is loaded, so never
 * stale across profiles:
 * - the downgrade guard's records (TlsGuardLoad, settings/tlsguard.cpp;
 *   under its lock; TlsGuardRefresh adds those stored since before each
 *   check);
 * - the password that came in the record itself (szRecordPassword,
 *   settings/settings.cpp; main thread).
 * Not values but the locks themselves: the settings lock and its owner
 * (settings/settings.cpp).  Set once for the process: the signals the
 * program waits for (shell/startup.cpp). */

#endif
