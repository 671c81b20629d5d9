/*
 * indicator.cpp - the indicator's state and picture: ApplyMailStatus takes
 * each report, PaintIndicator draws the frame, the two glyphs and the
 * mail button, DrawButtonPressed shows the button pressed at once, and
 * LoadIndicatorBitmaps loads the twelve bitmaps once.  QueryIndicatorTip
 * puts the state into words for the tooltip.
 */
#include "indicator/indicator.h"

#include <stdio.h>

#include "actions/actions.h"
#include "mailcheck/check.h"
#include "mailcheck/newmail.h"
#include "mailcheck/poll.h"
#include "mailcheck/push.h"
#include "platform/doscalls.h"
#include "platform/pmgpi.h"
#include "platform/pmwin.h"
#include "settings/extras.h"
#include "settings/settings.h"

ULONG ulMailCount = 0;
ULONG ulStatus = 0;
BOOL fChecked = FALSE;
UCHAR uchCheckedHour = 0;
UCHAR uchCheckedMinute = 0;

HBITMAP ahbmDigit[10];
HBITMAP hbmMailButton;
HBITMAP hbmError;

/* The last count came over the push link (not from a poll). */
static BOOL fCountByPush = FALSE;

/* The number of the newest poll whose report was shown, and whether any. */
static USHORT usNewestPollShown = 0;
static BOOL fPollShown = FALSE;

void ResetIndicatorState(void) {
    usNewestPollShown = 0;
    fPollShown = FALSE;
    fCountByPush = FALSE;
}

void ApplyMailStatus(HWND hwnd, ULONG ulCount, ULONG ulCode, ULONG ulPoll) {
    DATETIME dt;
    USHORT usPoll = ulPoll == POLL_PUSH ? 0 : (USHORT)ulPoll;
    BOOL fPush = ulPoll == POLL_PUSH;

    /* Every report but the mail button's two ends a check; the push
     * link's reports end none of the polls. */
    if (ulCode != ST_NOT_A_PROGRAM && ulCode != ST_NO_PROGRAM_PATH) {
        if (!fPush) PollReported();
        fCountByPush = fPush;
        /* A poll that started before one already shown (a slow server,
         * settings changed meanwhile) is old news: it is dropped.  Poll
         * numbers wrap, so "older" is within half their range. */
        if (usPoll != 0) {
            if (fPollShown && (SHORT)(USHORT)(usPoll - usNewestPollShown) < 0) {
                TakeServerWords(usPoll, FALSE); /* its words go with it */
                return;
            }
            usNewestPollShown = usPoll;
            fPollShown = TRUE;
        }
        TakeServerWords(usPoll, TRUE);
        if (DosGetDateTime(&dt) == NO_ERROR) {
            uchCheckedHour = dt.hours;
            uchCheckedMinute = dt.minutes;
        }
        fChecked = TRUE;
    }
    ulStatus = ulCode;
    if (ulCount != ulMailCount) {
        if (ulCount > ulMailCount && settings.fPlaySound) StartAlert();
        ulMailCount = ulCount;
    }
    WinInvalidateRect(hwnd, NULL, TRUE);
}

/* Which count the picture shows, as the tooltip names it: "new " for the
 * count since the last look, "" for the usual one. */
static PCSZ CountWord(void) {
    CHAR szCount[8];
    ExtraQuery(EXTRA_COUNT, szCount, sizeof szCount);
    return CountModeFromText(szCount) == COUNT_NEW ? "new " : "";
}

void QueryIndicatorTip(HWND hwnd, PSZ pszText, ULONG cbText) {
    CHAR szWhat[400];

    (void)hwnd;
    if (cbText == 0) return;
    if (ulChecksRunning > 0 || fFetchRunning) {
        snprintf(pszText, cbText, "Checking...");
        return;
    }
    /* The mail button's two codes have no check to date them; E9 names
     * its way out instead. */
    if (ulStatus == ST_NOT_A_PROGRAM || ulStatus == ST_NO_PROGRAM_PATH || ulStatus == ST_SETTINGS_INCOMPLETE) {
        StatusLine(szWhat, sizeof szWhat, ulStatus, "", TRUE);
        snprintf(pszText, cbText, "%s%s", szWhat, ulStatus == ST_SETTINGS_INCOMPLETE ? " - open Settings" : "");
        return;
    }
    if (!fChecked) {
        snprintf(pszText, cbText, "Not checked yet");
        return;
    }
    if (ulStatus == ST_OK)
        snprintf(szWhat, sizeof szWhat, "%lu %smessage%s", (unsigned long)ulMailCount, CountWord(),
                 ulMailCount == 1 ? "" : "s");
    else
        StatusLine(szWhat, sizeof szWhat, ulStatus, QueryServerWords(), TRUE);
    snprintf(pszText, cbText, "%s - checked %02u:%02u%s", szWhat, (unsigned)uchCheckedHour, (unsigned)uchCheckedMinute,
             !PushInPlay()  ? ""
             : fCountByPush ? " (push)"
                            : " (polled)");
}

static void Line(HPS hps, LONG x0, LONG y0, LONG x1, LONG y1) {
    POINTL ptl;
    ptl.x = x0;
    ptl.y = y0;
    GpiMove(hps, &ptl);
    ptl.x = x1;
    ptl.y = y1;
    GpiLine(hps, &ptl);
}

static void LineTo(HPS hps, LONG x, LONG y) {
    POINTL ptl;
    ptl.x = x;
    ptl.y = y;
    GpiLine(hps, &ptl);
}

static void DrawBitmapAt(HPS hps, HBITMAP hbm, LONG x, LONG y) {
    POINTL ptl;
    ptl.x = x;
    ptl.y = y;
    if (hbm) WinDrawBitmap(hps, hbm, NULL, &ptl, CLR_BACKGROUND, CLR_BACKGROUND, DBM_NORMAL);
}

/* The button's bevel: group A (left and top) then group B (bottom and
 * right) in the given colours. */
static void DrawBevel(HPS hps, LONG clrA, LONG clrB) {
    GpiSetColor(hps, clrA);
    Line(hps, 31, 3, 31, 22);
    Line(hps, 32, 4, 32, 22);
    Line(hps, 33, 22, 54, 22);
    Line(hps, 33, 21, 53, 21);
    GpiSetColor(hps, clrB);
    Line(hps, 32, 3, 54, 3);
    Line(hps, 33, 4, 54, 4);
    Line(hps, 53, 3, 53, 20);
    Line(hps, 54, 3, 54, 21);
}

void PaintIndicator(HWND hwnd) {
    HPS hps;
    RECTL rcl;
    POINTL ptl;
    ULONG ulOnes, ulTens;

    hps = WinBeginPaint(hwnd, NULLHANDLE, NULL);
    WinQueryWindowRect(hwnd, &rcl);
    WinFillRect(hps, &rcl, CLR_BLACK);

    GpiSetColor(hps, CLR_PALEGRAY); /* F1, F2 */
    ptl.x = 0;
    ptl.y = 1;
    GpiMove(hps, &ptl);
    LineTo(hps, 0, 24);
    LineTo(hps, 58, 24);
    GpiSetColor(hps, CLR_DARKGRAY); /* F3, F4 */
    ptl.x = 1;
    ptl.y = 1;
    GpiMove(hps, &ptl);
    LineTo(hps, 1, 23);
    LineTo(hps, 58, 23);
    Line(hps, 2, 1, 2, 23);   /* F5 */
    Line(hps, 2, 1, 58, 1);   /* F6 */
    Line(hps, 29, 1, 29, 22); /* F7 */
    Line(hps, 28, 22, 28, 1); /* F8 */
    GpiSetColor(hps, CLR_PALEGRAY);
    Line(hps, 3, 2, 57, 2);   /* F9 */
    Line(hps, 27, 2, 27, 22); /* F10 */
    Line(hps, 56, 22, 56, 1); /* F11 */
    GpiSetColor(hps, CLR_DARKGRAY);
    Line(hps, 57, 22, 57, 1); /* F12 */
    Line(hps, 58, 22, 58, 1); /* F13 */

    ulOnes = ShownCount(ulMailCount) % 10;
    ulTens = ShownCount(ulMailCount) / 10;

    DrawBitmapAt(hps, ulStatus != 0 ? hbmError : ahbmDigit[ulTens], 6, 7);
    /* A code outside 0..9 would read past the digits: show it as 9. */
    DrawBitmapAt(hps, ulStatus != 0 ? ahbmDigit[ulStatus > 9 ? 9 : ulStatus] : ahbmDigit[ulOnes], 16, 7);
    DrawBitmapAt(hps, hbmMailButton, 33, 5);
    DrawBevel(hps, CLR_WHITE, CLR_DARKGRAY);

    WinEndPaint(hps);
}

void DrawButtonPressed(HWND hwnd) {
    HPS hps = WinGetPS(hwnd);
    DrawBitmapAt(hps, hbmMailButton, 34, 4);
    DrawBevel(hps, CLR_DARKGRAY, CLR_WHITE);
    WinReleasePS(hps);
}

void LoadIndicatorBitmaps(HWND hwnd) {
    HPS hps = WinGetPS(hwnd);
    ULONG n;
    for (n = 0; n < 10; n++) ahbmDigit[n] = GpiLoadBitmap(hps, NULLHANDLE, IDB_DIGIT0 + n, 0, 0);
    hbmMailButton = GpiLoadBitmap(hps, NULLHANDLE, IDB_MAILBUTTON, 0, 0);
    hbmError = GpiLoadBitmap(hps, NULLHANDLE, IDB_ERROR, 0, 0);
    WinReleasePS(hps);
}
