/*
 * xmel.h - the vocabulary every part of xMEL shares: the private messages
 * (all numbered from WM_USER), the timer, resource and command ids, and
 * the process-wide values that main sets once before the message loop and
 * that are only read afterwards.
 *
 * Every subsystem may include this header; none includes shell/, the top
 * layer.  Main thread, unless a value says otherwise.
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

#define TID_POLL 25
#define TID_FLOAT 26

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

extern HAB hab;
extern HWND hwndFrame;
extern HWND hwndClient;
extern HMODULE hmodMci;
extern PFNMCIPLAYFILE pfnMciPlayFile;
extern BOOL fMciAvailable;
extern CHAR szProfilePath[260];

#endif
