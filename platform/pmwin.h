/*
 * pmwin.h - the window calls that xMEL's procedures are written against:
 * anchor blocks and queues, window classes and the frame/client pair, the
 * message loop, posting and sending, default processing, timers, window
 * positions, painting, the context menu, rectangle tracking and modal
 * dialogs.
 *
 * Threads: everything here belongs to the main thread, except
 * WinPostMsg, WinInitialize, WinTerminate, WinCreateMsgQueue and
 * WinDestroyMsgQueue, which any background task may call.
 * Ownership: the window registry owns every window, menu and dialog; a
 * handle stays valid until WinDestroyWindow (menus and dialogs go with
 * their owner or at dismissal).
 * Display: the calls are carried out by one display backend chosen at
 * the first WinInitialize (WinSelectBackend before it, or
 * XMEL_BACKEND=headless, selects the in-memory one that tests drive; the
 * X11 backend is the default).  Time comes from the
 * clock in clock.h, which tests replace with a virtual one.
 */
#ifndef XMEL_PMWIN_H
#define XMEL_PMWIN_H

#include "os2def.h"

/* ---- Messages --------------------------------------------------------- */
#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_COMMAND 0x0020
#define WM_PAINT 0x0023
#define WM_TIMER 0x0024
#define WM_CLOSE 0x0029
#define WM_QUIT 0x002A
#define WM_INITDLG 0x003B
#define WM_BUTTON1DOWN 0x0071
#define WM_BUTTON1UP 0x0072
#define WM_BUTTON1DBLCLK 0x0073
#define WM_BUTTON1MOTIONEND 0x0412
#define WM_CONTEXTMENU 0x0424
#define WM_USER 0x1000

/* Control messages. */
#define EM_SETTEXTLIMIT 0x0143
#define BM_QUERYCHECK 0x0124
#define BM_SETCHECK 0x0125
#define SPBM_SETLIMITS 0x0201
#define SPBM_SETCURRENTVALUE 0x0202
#define SPBM_QUERYVALUE 0x0203
#define SPBQ_UPDATEIFVALID 0
#define SPBQ_ALWAYSUPDATE 1
#define SPBQ_DONOTUPDATE 3

/* Dialog results / ids. */
#define DID_OK 1
#define DID_CANCEL 2

/* ---- Special windows, queries ----------------------------------------- */
#define HWND_DESKTOP ((HWND)1)
#define HWND_TOP ((HWND)3)
#define HWND_BOTTOM ((HWND)4)

#define QW_PARENT 5
#define QW_OWNER 4

#define SV_CXSCREEN 20
#define SV_CYSCREEN 21
#define SV_DBLCLKTIME 1

/* ---- Window creation -------------------------------------------------- */
#define FCF_TITLEBAR 0x00000001
#define FCF_SYSMENU 0x00000002
#define FCF_SHELLPOSITION 0x00000400
#define FCF_TASKLIST 0x00000800
#define FCF_NOBYTEALIGN 0x00001000
#define FCF_ICON 0x00004000

#define WS_VISIBLE 0x80000000u
#define WS_DISABLED 0x40000000u
#define WS_CLIPSIBLINGS 0x10000000u
#define WS_SAVEBITS 0x04000000u
#define WS_GROUP 0x00010000u
#define WS_TABSTOP 0x00020000u

#define FS_NOBYTEALIGN 0x00000002u
#define FS_DLGBORDER 0x00000080u

/* ---- Window positions ------------------------------------------------- */
#define SWP_SIZE 0x0001
#define SWP_MOVE 0x0002
#define SWP_ZORDER 0x0004
#define SWP_SHOW 0x0008
#define SWP_HIDE 0x0010
#define SWP_ACTIVATE 0x0080

struct SWP {
    ULONG fl;
    LONG cy;
    LONG cx;
    LONG y;
    LONG x;
    HWND hwndInsertBehind;
    HWND hwnd;
    ULONG ulReserved1;
    ULONG ulReserved2;
};
typedef SWP* PSWP;

struct QMSG {
    HWND hwnd;
    ULONG msg;
    MPARAM mp1;
    MPARAM mp2;
    ULONG time;
    POINTL ptl;
    ULONG reserved;
};
typedef QMSG* PQMSG;

#define PM_REMOVE 1
#define PM_NOREMOVE 0

/* ---- Menus ------------------------------------------------------------ */
#define MIS_TEXT 0x0001
#define MIS_SEPARATOR 0x0004
#define MIA_DISABLED 0x4000
#define MIT_NONE 0xFFFF

#define PU_POSITIONONITEM 0x0001
#define PU_HCONSTRAIN 0x0002
#define PU_VCONSTRAIN 0x0004
#define PU_MOUSEBUTTON1 0x0040
#define PU_MOUSEBUTTON2 0x0080
#define PU_KEYBOARD 0x0200

/* ---- Tracking --------------------------------------------------------- */
#define TF_LEFT 0x0001
#define TF_TOP 0x0002
#define TF_RIGHT 0x0004
#define TF_BOTTOM 0x0008
#define TF_MOVE 0x000F
#define TF_STANDARD 0x0040
#define TF_ALLINBOUNDARY 0x0080

struct TRACKINFO {
    LONG cxBorder;
    LONG cyBorder;
    LONG cxGrid;
    LONG cyGrid;
    LONG cxKeyboard;
    LONG cyKeyboard;
    RECTL rclTrack;
    RECTL rclBoundary;
    POINTL ptlMinTrackSize;
    POINTL ptlMaxTrackSize;
    ULONG fs;
};
typedef TRACKINFO* PTRACKINFO;

/* ---- Colours (indices of the default colour table) -------------------- */
#define CLR_WHITE (-2)
#define CLR_BLACK (-1)
#define CLR_BACKGROUND 0
#define CLR_BLUE 1
#define CLR_RED 2
#define CLR_PINK 3
#define CLR_GREEN 4
#define CLR_CYAN 5
#define CLR_YELLOW 6
#define CLR_NEUTRAL 7
#define CLR_DARKGRAY 8
#define CLR_DARKBLUE 9
#define CLR_DARKRED 10
#define CLR_DARKPINK 11
#define CLR_DARKGREEN 12
#define CLR_DARKCYAN 13
#define CLR_BROWN 14
#define CLR_PALEGRAY 15

#define DBM_NORMAL 0x0000

/* ---- Anchor blocks and queues (any thread) ----------------------------- */
HAB WinInitialize(ULONG flOptions);
BOOL WinTerminate(HAB hab);
HMQ WinCreateMsgQueue(HAB hab, LONG cmsg);
BOOL WinDestroyMsgQueue(HMQ hmq);

/* ---- Windows (main thread) -------------------------------------------- */
BOOL WinRegisterClass(HAB hab, PCSZ pszClassName, PFNWP pfnWndProc, ULONG flStyle, ULONG cbWindowData);
HWND WinCreateStdWindow(HWND hwndParent, ULONG flStyle, PULONG pflCreateFlags, PCSZ pszClientClass, PCSZ pszTitle,
                        ULONG flClientStyle, HMODULE hmod, ULONG idResources, PHWND phwndClient);
BOOL WinDestroyWindow(HWND hwnd);
HWND WinQueryWindow(HWND hwnd, LONG cmd);

/* ---- Messages ---------------------------------------------------------- */
BOOL WinGetMsg(HAB hab, PQMSG pqmsg, HWND hwndFilter, ULONG msgFilterFirst, ULONG msgFilterLast);
BOOL WinPeekMsg(HAB hab, PQMSG pqmsg, HWND hwndFilter, ULONG msgFilterFirst, ULONG msgFilterLast, ULONG fl);
MRESULT WinDispatchMsg(HAB hab, PQMSG pqmsg);
BOOL WinPostMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2); /* any thread */
MRESULT WinSendMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
MRESULT WinDefWindowProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

/* ---- Timers ------------------------------------------------------------ */
ULONG WinStartTimer(HAB hab, HWND hwnd, ULONG idTimer, ULONG dtTimeout);
BOOL WinStopTimer(HAB hab, HWND hwnd, ULONG idTimer);

/* ---- Positions --------------------------------------------------------- */
BOOL WinSetWindowPos(HWND hwnd, HWND hwndInsertBehind, LONG x, LONG y, LONG cx, LONG cy, ULONG fl);
BOOL WinQueryWindowPos(HWND hwnd, PSWP pswp);
BOOL WinQueryWindowRect(HWND hwnd, PRECTL prclDest);
BOOL WinMapWindowPoints(HWND hwndFrom, HWND hwndTo, PPOINTL prgptl, LONG cwpt);
LONG WinQuerySysValue(HWND hwndDesktop, LONG iSysValue);

/* ---- Painting ---------------------------------------------------------- */
BOOL WinInvalidateRect(HWND hwnd, const RECTL* prcl, BOOL fIncludeChildren);
HPS WinBeginPaint(HWND hwnd, HPS hps, PRECTL prclPaint);
BOOL WinEndPaint(HPS hps);
HPS WinGetPS(HWND hwnd);
BOOL WinReleasePS(HPS hps);
BOOL WinFillRect(HPS hps, const RECTL* prcl, LONG lColor);
BOOL WinDrawBitmap(HPS hpsDst, HBITMAP hbm, const RECTL* pwrcSrc, const POINTL* pptlDst, LONG clrFore, LONG clrBack,
                   ULONG fl);

/* ---- Menus and tracking ----------------------------------------------- */
HWND WinLoadMenu(HWND hwndFrame, HMODULE hmod, ULONG idMenu);
BOOL WinPopupMenu(HWND hwndParent, HWND hwndOwner, HWND hwndMenu, LONG x, LONG y, LONG idItem, ULONG fs);
BOOL WinTrackRect(HWND hwnd, HPS hps, PTRACKINFO pti);

/* ---- Dialogs ----------------------------------------------------------- */
ULONG WinDlgBox(HWND hwndParent, HWND hwndOwner, PFNWP pfnDlgProc, HMODULE hmod, ULONG idDlg, PVOID pCreateParams);
BOOL WinDismissDlg(HWND hwndDlg, ULONG usResult);
MRESULT WinDefDlgProc(HWND hwndDlg, ULONG msg, MPARAM mp1, MPARAM mp2);
MRESULT WinSendDlgItemMsg(HWND hwndDlg, ULONG idItem, ULONG msg, MPARAM mp1, MPARAM mp2);
BOOL WinSetDlgItemText(HWND hwndDlg, ULONG idItem, PCSZ pszText);
ULONG WinQueryDlgItemText(HWND hwndDlg, ULONG idItem, LONG lMaxText, PSZ pszText);

/* ---- The platform layer's own additions (main thread) ------------------------ */
/* Choose the display backend before the first WinInitialize: "headless"
 * (in memory, no display needed) or "x11".  Without this call the
 * environment decides (XMEL_BACKEND=headless, else x11).  FALSE for an
 * unknown name, or once the backend is in use. */
BOOL WinSelectBackend(PCSZ pszName);
/* What to do when the display connection is lost (the X session ended).
 * The handler runs on the main thread, must not touch the display, and
 * should end the process; when it returns, or without one, the process
 * ends with exit code 1. */
typedef void (*PFNDISPLAYLOST)(void);
void WinSetDisplayLostHandler(PFNDISPLAYLOST pfn);
/* A tooltip for a client window: when the pointer has rested on it for
 * 0.7 s the platform asks pfn for one line of text (at most cbText bytes
 * with the end; an empty text shows nothing) and shows it near the
 * pointer until the pointer leaves, a button is pressed or a menu opens.
 * While it shows, the text is asked for again whenever the queue has run
 * empty, so that it follows the window's state.  NULL removes it. */
typedef void (*PFNTIPTEXT)(HWND hwnd, PSZ pszText, ULONG cbText);
BOOL WinSetTipText(HWND hwnd, PFNTIPTEXT pfn);
/* Float on top as the window manager can keep it.  With fOn the frame is
 * raised (without the focus) and asked into the window manager's layer
 * above the normal windows, where it has one; a cover by another window
 * of that layer is then answered from the display's own news.  TRUE
 * while the window manager holds the frame so: the caller needs no raises
 * of its own.  FALSE where it has no such layer (and for !fOn, which
 * lets go of it): the caller raises the frame (WinSetWindowPos with
 * HWND_TOP and SWP_ZORDER alone) as often as it wants it back on top.
 * When the answer changes (another window manager took over), the
 * frame's client is posted WM_FLOATCHANGED, and the caller asks again. */
BOOL WinSetFloatOnTop(HWND hwndFrame, BOOL fOn);
#define WM_FLOATCHANGED 0x0F00

#endif
