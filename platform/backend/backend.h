/*
 * backend.h - the contract between the window core (pmwin.cpp) and a
 * display backend.
 *
 * A backend fills one table of operations.  The core picks it once, in
 * the first WinInitialize: XMEL_BACKEND=headless picks the in-memory
 * backend that tests drive, anything else the X11 one.  The headless one
 * is compiled into the program; the X11 one is the module "xmelx11"
 * (modules.h), loaded then.  All operations are called on the main
 * thread, except wake(), which any thread may call.
 *
 * Coordinates passed across are PM's: desktop pixels with the
 * origin at the screen's lower-left corner and y upwards; a frame is
 * placed by its lower-left corner.  The backend converts to and from its
 * own (X11: origin top-left, y down).
 *
 * The backend talks back to the core only through the functions of
 * core.h, which queue input as messages; it never calls a window
 * procedure itself.
 */
#ifndef XMEL_BACKEND_H
#define XMEL_BACKEND_H

#include <cstdint>

#include "platform/pmres.h"
#include "platform/pmwin.h"

namespace platform {

struct Backend {
    const char* name;

    /* Connect to the display; false when there is none. */
    bool (*init)();
    void (*term)();

    /* The whole screen in pixels, and the double-click time in ms. */
    void (*screen_size)(LONG* cx, LONG* cy);
    ULONG (*double_click_ms)();

    /* Top-level frames.  `client` is the frame's client window, which
     * receives the pointer input.  A frame is created hidden. */
    void (*frame_create)(HWND frame, HWND client, PCSZ title, ULONG idIcon);
    void (*frame_destroy)(HWND frame);
    void (*frame_place)(HWND frame, LONG x, LONG y, LONG cx, LONG cy, bool visible);
    /* Above all other top-level windows; activate gives it the focus too. */
    void (*frame_raise)(HWND frame, bool activate);
    /* Float on top kept by the window manager (WinSetFloatOnTop): true
     * while it holds the frame above the normal windows.  When that
     * changes for a floating frame, the backend calls
     * core::FloatLayerChanged. */
    bool (*frame_float)(HWND frame, bool on);
    /* Whether the frame takes pointer and keyboard input (off while a
     * modal dialog that it owns runs). */
    void (*frame_enable)(HWND frame, bool enabled);

    /* The client's framebuffer: cx * cy pixels 0x00RRGGBB, the top row
     * first.  Called after painting; the backend shows it as it is. */
    void (*present)(HWND client, const uint32_t* pixels, LONG cx, LONG cy);

    /* Handle display events for at most timeout_ms (negative: no limit),
     * returning early when an event was queued or wake() was called. */
    void (*wait)(long timeout_ms);
    void (*wake)();

    /* Show a popup menu at (x, y) owned by `owner`; returns at once.  The
     * choice arrives through core::MenuChosen, dismissal without a choice
     * sends nothing. */
    void (*popup_menu)(HWND owner, const MENUTEMPLATE* menu, LONG x, LONG y, ULONG fs);
    /* Close any open popup menu (the owner goes away). */
    void (*popup_close)();

    /* Let the user move the outline; blocks until it ends.  TRUE with the
     * final rectangle in rclTrack, FALSE when cancelled. */
    BOOL (*track_rect)(TRACKINFO* pti);

    /* Dialogs.  The core holds each control's state (see core.h); the
     * backend shows it, reports edits back through core.h, and is told
     * with dialog_update when the core changed a control.  (x, y, cx, cy)
     * is the dialog's place in desktop pixels; item positions are those
     * of the template converted with dialog_units.  ownerFrame is the
     * frame of the dialog's owner (which takes no input meanwhile), or
     * NULLHANDLE when the owner is the desktop or no frame. */
    void (*dialog_units)(LONG* cxChar, LONG* cyChar);
    void (*dialog_create)(HWND dlg, HWND ownerFrame, const DLGTEMPLATE* tmpl, LONG x, LONG y, LONG cx, LONG cy);
    void (*dialog_destroy)(HWND dlg);
    void (*dialog_update)(HWND dlg, ULONG idItem);

    /* The tooltip: one line of text in a small window of its own near the
     * desktop point (x, y), the pointer's place; a second tip_show moves
     * and replaces it.  The core decides when (tooltip.cpp), and asks
     * menu_open first: no tip covers an open popup menu. */
    void (*tip_show)(HWND client, PCSZ text, LONG x, LONG y);
    void (*tip_hide)();
    bool (*menu_open)();
};

const Backend* HeadlessBackend();

/* The backend in use (chosen on first call). */
const Backend* GetBackend();

}  // namespace platform

#endif
