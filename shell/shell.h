/*
 * shell.h - the main window procedure, window dragging, and the program's
 * entry as a function that a test or a sanitizer run can call.
 */
#ifndef XMEL_SHELL_H
#define XMEL_SHELL_H

#include "common/xmel.h"
#include "platform/os2def.h"

MRESULT ClientWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
MRESULT DragWindow(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

/* The indicator itself: start-up, the loop, shutdown; returns the exit code. */
int XmelMain(int argc, char** argv);

/* Every process-wide value of common/xmel.h back to its value at the start
 * of a process, and the check's time limits to their defaults.  XmelMain
 * starts with it; a test calls it before it sets up what it needs, instead
 * of forking for fresh values.  Main thread, with no task running. */
void ResetProcessState(void);

/* The profile argument at argv[i] into szProfilePath (XMEL.INI when
 * there is none); FALSE, with the reason on standard error, for an
 * unknown option, an empty name or a path too long. */
BOOL TakeProfileArgument(int argc, char** argv, int i);
/* FALSE, with one line on standard error, when the profile cannot be
 * used (with fAnyProblem also a damaged or unreadable file; then no
 * profile is created afterwards either). */
BOOL ProfileUsable(BOOL fAnyProblem);

/* xmel --set KEY=VALUE ... PROFILE and xmel --get PROFILE: the settings
 * beside the record (settings/extras.h); returns the exit code. */
int ExtrasCommand(int argc, char** argv);
/* xmel --show-certificate PROFILE; returns the exit code. */
int ShowCertificateCommand(int argc, char** argv);

#endif
