/*
 * indicator.h - the indicator's state (count and status), the report's
 * application to it, the painting and the bitmaps.  Main thread only.
 */
#ifndef XMEL_INDICATOR_H
#define XMEL_INDICATOR_H

#include "platform/os2def.h"

#define IDB_DIGIT0 10
#define IDB_MAILBUTTON 20
#define IDB_ERROR 21

extern ULONG ulMailCount;
extern ULONG ulStatus;

extern HBITMAP ahbmDigit[10];
extern HBITMAP hbmMailButton;
extern HBITMAP hbmError;

void ApplyMailStatus(HWND hwnd, ULONG ulCount, ULONG ulCode);
void PaintIndicator(HWND hwnd);
void DrawButtonPressed(HWND hwnd);
void LoadIndicatorBitmaps(HWND hwnd);

#endif
