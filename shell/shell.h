/*
 * shell.h - the main window procedure, window dragging, and the program's
 * entry as a function that a test or a sanitizer run can call.
 */
#ifndef XMEL_SHELL_H
#define XMEL_SHELL_H

#include "platform/os2def.h"

extern ULONG ulMinutesElapsed;
extern BOOL fButtonDown;

MRESULT ClientWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
MRESULT DragWindow(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

/* The indicator itself: start-up, the loop, shutdown; returns the exit code. */
int XmelMain(int argc, char** argv);

#endif
