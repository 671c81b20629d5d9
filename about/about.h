/* about.h - the product information dialog. */
#ifndef XMEL_ABOUT_H
#define XMEL_ABOUT_H

#include "platform/os2def.h"

/* The dialog's two texts (the template also holds DID_OK). */
#define IDC_ABOUTTITLE 101
#define IDC_ABOUTCOPYRIGHT 102

MRESULT AboutDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

#endif
