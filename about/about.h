/* about.h - the product information dialog. */
#ifndef XMEL_ABOUT_H
#define XMEL_ABOUT_H

#include "platform/os2def.h"

MRESULT AboutDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

#endif
