/* about.cpp - the product information box adds nothing to the default
 * dialog behaviour: OK, Enter and Esc end it. */
#include "about/about.h"

#include "platform/pmwin.h"

MRESULT AboutDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) { return WinDefDlgProc(hwnd, msg, mp1, mp2); }
