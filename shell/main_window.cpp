/*
 * main_window.cpp - ClientWndProc, the window procedure of the indicator:
 * initialisation, the timers, float on top, the commands of the context menu, the
 * mouse, the reports of the background tasks, painting and destruction.
 */
#include "about/about.h"
#include "actions/actions.h"
#include "common/xmel.h"
#include "indicator/indicator.h"
#include "mailcheck/check.h"
#include "mailcheck/poll.h"
#include "mailcheck/push.h"
#include "platform/pmwin.h"
#include "settings/settings.h"
#include "shell/shell.h"
#include "shell/wakepoll.h"

ULONG ulMinutesElapsed = 0;
BOOL fButtonDown = 0;

/* The mail button: 33 <= x <= 53, 4 <= y <= 21. */
static BOOL OnMailButton(MPARAM mp1) {
    USHORT x = SHORT1FROMMP(mp1);
    USHORT y = SHORT2FROMMP(mp1);
    return x > 32 && x < 54 && y > 3 && y < 22;
}

/* A count: over the push link while it runs (it connects at once when
 * it is down), by starting it when the profile wants push, else a poll. */
static void StartCount(HWND hwnd) {
    BOOL fWanted = PushWanted();
    if (!fWanted) PushStop(); /* push turned off (xmel --set) or the settings changed */
    if (PushRunning())
        PushCountNow();
    else if (fWanted)
        PushStart(hwnd);
    else
        StartPoll();
}

/* A count; first a fresh try of the keystore when it could not be
 * reached at start: the count then follows the fetch's report. */
static void RequestPoll(HWND hwnd) {
    if (PasswordFetchNeeded())
        StartPasswordFetch();
    else
        StartCount(hwnd);
}

/* The poll after a resume or network news, when it may go now; the push
 * link instead builds its connection anew. */
static BOOL WakePoll(HWND hwnd) {
    if (!WakePollMayGo(hwnd)) return FALSE;
    if (PushRunning())
        PushRebuild();
    else
        RequestPoll(hwnd);
    ulMinutesElapsed = 0;
    WinStartTimer(hab, hwnd, TID_POLL, 60000);
    return TRUE;
}

/* Float on top: held by the window manager where it has a layer for it,
 * else a raise by the timer twice a second; no timer while it is off. */
static void KeepOnTop(HWND hwnd) {
    BOOL fHeld = WinSetFloatOnTop(hwndFrame, settings.fFloatOnTop);
    if (settings.fFloatOnTop && !fHeld)
        WinStartTimer(hab, hwnd, TID_FLOAT, 500);
    else
        WinStopTimer(hab, hwnd, TID_FLOAT);
}

MRESULT ClientWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    ULONG ulMinutes;
    BOOL fFloat, fResumed;
    POINTL ptl;
    HWND hwndMenu;

    switch (msg) {
    case WM_CREATE:
        WinPostMsg(hwnd, UM_INITIALIZE, 0, 0);
        return 0;

    case UM_INITIALIZE:
        if (!LoadSettings()) WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, SettingsDlgProc, NULLHANDLE, IDD_SETTINGS, NULL);
        WinSetWindowPos(hwndFrame, HWND_TOP, settings.lXPos, settings.lYPos, 60, 25,
                        SWP_SIZE | SWP_MOVE | SWP_SHOW | SWP_ACTIVATE);
        LoadIndicatorBitmaps(hwnd);
        WinSetTipText(hwnd, QueryIndicatorTip);
        WinStartTimer(hab, hwnd, TID_POLL, 60000);
        KeepOnTop(hwnd);
        StartWakeWatch(hwnd);
        RequestPoll(hwnd);
        break;

    case UM_PASSWORD:
        ApplyFetchedPassword(LONGFROMMP(mp1));
        StartCount(hwnd);
        break;

    case UM_PUSHSTATE:
        PushStateChanged(hwnd, LONGFROMMP(mp1), LONGFROMMP(mp2));
        break;

    case UM_CHECKREPORT: {
        CHECKREPORT* pcr = (CHECKREPORT*)PVOIDFROMMP(mp1);
        /* A check with notifications on found what came since the one
         * before. */
        if (pcr && pcr->pMark) NotifyNewMail(pcr->pMark);
        ApplyCheckReport(pcr);
        break;
    }

    case UM_MAILSTATUS: {
        ULONG ulCount, ulCode, ulPoll;
        UnpackMailStatus(mp1, mp2, &ulCount, &ulCode, &ulPoll);
        ApplyMailStatus(hwnd, ulCount, ulCode, ulPoll);
        break;
    }

    case UM_NETNEWS:
        NoteNetworkNews(hwnd);
        break;

    case UM_NOTIFYCLICK:
        StartMailProgram();
        break;

    case UM_MAILSTARTED:
        MailProgramStarted();
        break;

    case WM_FLOATCHANGED:
        KeepOnTop(hwnd);
        break;

    case WM_TIMER:
        /* A resume polls at once; its tick starts the minutes afresh.  The
         * network poll (TID_WAKE) takes a resume with it: one poll. */
        fResumed = ResumedSinceLastTick();
        if (SHORT1FROMMP(mp1) != TID_WAKE && fResumed && WakePoll(hwnd)) break;
        switch (SHORT1FROMMP(mp1)) {
        case TID_WAKE:
            WakePoll(hwnd);
            break;
        case TID_POLL:
            ulMinutesElapsed++;
            if (ulMinutesElapsed >= settings.ulPollMinutes) {
                /* The safety net: not while the push link proved alive
                 * within the interval. */
                if (!PushProvedWithin(settings.ulPollMinutes * 60000u)) RequestPoll(hwnd);
                ulMinutesElapsed = 0;
            }
            break;
        case TID_PUSH:
            PushTimer(hwnd);
            break;
        case TID_FLOAT:
            if (settings.fFloatOnTop) WinSetWindowPos(hwndFrame, HWND_TOP, 0, 0, 0, 0, SWP_ZORDER);
            break;
        }
        break;

    case WM_COMMAND:
        switch (SHORT1FROMMP(mp1)) {
        case IDM_CLOSE:
            WinSendMsg(hwnd, WM_CLOSE, 0, 0);
            break;
        case IDM_POLLNOW:
            RequestPoll(hwnd);
            break;
        case IDM_SETTINGS:
            ulMinutes = settings.ulPollMinutes;
            fFloat = settings.fFloatOnTop;
            WinDlgBox(HWND_DESKTOP, hwnd, SettingsDlgProc, NULLHANDLE, IDD_SETTINGS, NULL);
            if (settings.ulPollMinutes != ulMinutes) ulMinutesElapsed = 0;
            if (settings.fFloatOnTop != fFloat) KeepOnTop(hwnd);
            PushFieldsChanged(hwnd);
            break;
        case IDM_ABOUT:
            WinDlgBox(HWND_DESKTOP, hwnd, AboutDlgProc, NULLHANDLE, IDD_ABOUT, NULL);
            break;
        }
        break;

    case WM_CONTEXTMENU:
        ptl.x = SHORT1FROMMP(mp1);
        ptl.y = SHORT2FROMMP(mp1);
        WinMapWindowPoints(hwnd, HWND_DESKTOP, &ptl, 1);
        hwndMenu = WinLoadMenu(hwnd, NULLHANDLE, ID_CONTEXTMENU);
        WinPopupMenu(HWND_DESKTOP, hwnd, hwndMenu, ptl.x, ptl.y, 0,
                     PU_HCONSTRAIN | PU_VCONSTRAIN | PU_MOUSEBUTTON1 | PU_MOUSEBUTTON2 | PU_KEYBOARD);
        break;

    case WM_BUTTON1DOWN:
        if (OnMailButton(mp1)) {
            fButtonDown = 1;
            DrawButtonPressed(hwnd);
            break;
        }
        return DragWindow(hwnd, msg, mp1, mp2);

    case WM_BUTTON1UP:
    case WM_BUTTON1MOTIONEND:
        if (fButtonDown == 1) {
            StartMailProgram();
            fButtonDown = 0;
        }
        WinInvalidateRect(hwnd, NULL, TRUE);
        break;

    case WM_BUTTON1DBLCLK:
        if (!OnMailButton(mp1)) RequestPoll(hwnd);
        break;

    case WM_PAINT:
        PaintIndicator(hwnd);
        return 0;

    case WM_DESTROY:
        WinStopTimer(hab, hwnd, TID_POLL);
        WinStopTimer(hab, hwnd, TID_FLOAT);
        WinStopTimer(hab, hwnd, TID_WAKE);
        StopWakeWatch();
        PushStop();
        WinStopTimer(hab, hwnd, TID_PUSH);
        SaveSettings();
        break;
    }
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}
