/*
 * indicator.h - the indicator's state (count and status), the report's
 * application to it, the painting and the bitmaps.  Main thread only.
 */
#ifndef XMEL_INDICATOR_H
#define XMEL_INDICATOR_H

#include "common/xmel.h"
#include "platform/os2def.h"

#define IDB_DIGIT0 10
#define IDB_MAILBUTTON 20
#define IDB_ERROR 21

/* The state (ulMailCount, ulStatus) and the bitmap handles are declared
 * with every process-wide value in common/xmel.h. */

/* One UM_MAILSTATUS (common/status.h): the count, the code, and the poll
 * it ends (a number, POLL_NONE or POLL_PUSH). */
void ApplyMailStatus(HWND hwnd, ULONG ulCount, ULONG ulCode, ULONG ulPoll);
/* Back to a new process's state: no report shown yet. */
void ResetIndicatorState(void);
/* The tooltip's text (WinSetTipText): the state in words and the time of
 * the last check, e.g. "42 messages - checked 09:14". */
void QueryIndicatorTip(HWND hwnd, PSZ pszText, ULONG cbText);
void PaintIndicator(HWND hwnd);
void DrawButtonPressed(HWND hwnd);
void LoadIndicatorBitmaps(HWND hwnd);

#endif
