/*
 * drag.cpp - DragWindow: a press outside the mail button moves the
 * borderless frame by tracking its outline across the screen.
 */
#include "platform/pmwin.h"
#include "shell/shell.h"

MRESULT DragWindow(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    TRACKINFO ti;
    SWP swp;
    HWND hwndFrameOf;

    ti.cxBorder = 1;
    ti.cyBorder = 1;
    ti.cxGrid = 1;
    ti.cyGrid = 1;
    ti.cxKeyboard = 8;
    ti.cyKeyboard = 8;

    hwndFrameOf = WinQueryWindow(hwnd, QW_PARENT);
    WinQueryWindowPos(hwndFrameOf, &swp);
    ti.rclTrack.xLeft = swp.x;
    ti.rclTrack.yBottom = swp.y;
    ti.rclTrack.xRight = swp.x + swp.cx;
    ti.rclTrack.yTop = swp.y + swp.cy;

    WinQueryWindowPos(HWND_DESKTOP, &swp);
    ti.rclBoundary.xLeft = swp.x;
    ti.rclBoundary.yBottom = swp.y;
    ti.rclBoundary.xRight = swp.x + swp.cx;
    ti.rclBoundary.yTop = swp.y + swp.cy;
    ti.ptlMinTrackSize.x = 0;
    ti.ptlMinTrackSize.y = 0;
    ti.ptlMaxTrackSize.x = swp.cx;
    ti.ptlMaxTrackSize.y = swp.cy;

    ti.fs = TF_MOVE | TF_STANDARD | TF_ALLINBOUNDARY;

    if (WinTrackRect(HWND_DESKTOP, NULLHANDLE, &ti))
        WinSetWindowPos(hwndFrameOf, NULLHANDLE, ti.rclTrack.xLeft, ti.rclTrack.yBottom, 0, 0, SWP_MOVE);

    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}
