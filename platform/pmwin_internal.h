/*
 * pmwin_internal.h - the window registry and presentation spaces, shared
 * by the window core (pmwin.cpp, dialogs.cpp) and the drawing calls
 * (pmgpi.cpp).  Not for use outside platform/.
 */
#ifndef XMEL_PMWIN_INTERNAL_H
#define XMEL_PMWIN_INTERNAL_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/backend/backend.h"
#include "platform/backend/core.h"
#include "platform/pmwin.h"

namespace platform::internal {

enum class WinKind { Frame, Client, Dialog, Menu };

struct Window {
    HWND hwnd = NULLHANDLE;
    WinKind kind = WinKind::Client;
    PFNWP proc = nullptr;
    HWND parent = NULLHANDLE;
    HWND owner = NULLHANDLE;
    HWND frame = NULLHANDLE;  /* client: its frame */
    HWND client = NULLHANDLE; /* frame: its client */
    ULONG id = 0;
    LONG x = 0, y = 0, cx = 0, cy = 0; /* frame/dialog: desktop; client: in its frame */
    bool visible = false;
    bool active = false;
    bool invalid = false;
    ULONG raises = 0;
    std::vector<uint32_t> fb; /* client: cx * cy, top row first */

    /* dialogs */
    const DLGTEMPLATE* dlgTemplate = nullptr;
    std::vector<core::Control> controls;
    std::vector<LONG> spinLastValid; /* per control, for spin buttons */
    bool dismissed = false;
    ULONG result = 0;

    /* menus */
    const MENUTEMPLATE* menu = nullptr;
};

/* NULL for a handle that names no window.  Main thread only. */
Window* Find(HWND hwnd);
/* Give a dialog a handle and make it the innermost modal one; and undo. */
HWND RegisterDialog(std::unique_ptr<Window> w);
void UnregisterDialog(HWND hwnd);
const Backend* ActiveBackend();

/* A presentation space draws into one client's framebuffer. */
struct PresSpace {
    HWND hwnd = NULLHANDLE;
    LONG color = CLR_BLACK;
    POINTL pos{0, 0};
};
PresSpace* FindPS(HPS hps);
/* Set one pixel in window coordinates (y upwards), clipped. */
void PutPixel(Window* w, LONG x, LONG y, uint32_t rgb);
/* The client's framebuffer has changed: show it. */
void Present(Window* w);

/* The tooltip (tooltip.cpp), driven by the core's input and its loop. */
namespace tip {
/* The pointer moved over a client: the rest starts again. */
void Moved(HWND client, LONG x, LONG y);
/* Hide it and wait for the next move (leave, press, menu, dialog). */
void Cancel();
/* The window is gone: its tooltip with it. */
void Forget(HWND hwnd);
/* The loop found nothing else to do: show the tip when the rest is long
 * enough, and keep a shown tip's text up to date. */
void Idle(uint64_t now);
/* Milliseconds until the tip is due; -1 when none is waiting. */
long Timeout(uint64_t now);
}  // namespace tip

/* Dialog control messages (dialogs.cpp). */
MRESULT ControlMessage(Window* dlg, ULONG idItem, ULONG msg, MPARAM mp1, MPARAM mp2);
void BuildControls(Window* dlg);

}  // namespace platform::internal

#endif
