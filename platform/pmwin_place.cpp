/*
 * pmwin_place.cpp - the window core's positions: the system values, moving
 * and sizing frames and their clients, mapping points between windows, and
 * invalidation (the frame's place comes from the backend, which moves the
 * real window).
 */
#include "platform/pmwin_internal.h"

namespace internal = platform::internal;
using platform::internal::Window;
using platform::internal::WinKind;

/* ---- Positions --------------------------------------------------------- */

LONG WinQuerySysValue(HWND, LONG iSysValue) {
    // The backend reports both screen dimensions in one call, so each size case fills the pair and
    // returns its half. An index without a case yields 0.
    LONG cx = 0, cy = 0;
    switch (iSysValue) {
    case SV_CXSCREEN:
        internal::ActiveBackend()->screen_size(&cx, &cy);
        return cx;
    case SV_CYSCREEN:
        internal::ActiveBackend()->screen_size(&cx, &cy);
        return cy;
    case SV_DBLCLKTIME:
        return static_cast<LONG>(internal::ActiveBackend()->double_click_ms());
    default:
        return 0;
    }
}

// Makes the client cover its whole frame and share its visibility. The framebuffer is rebuilt only
// when the size differs, so a plain move keeps the picture.
static void ResizeClient(Window* frame) {
    Window* c = internal::Find(frame->client);
    if (!c) return;
    if (c->cx != frame->cx || c->cy != frame->cy) {
        // Clamping comes before the size_t casts below, where a negative size would turn into a
        // huge allocation.
        c->cx = std::max<LONG>(frame->cx, 0);
        c->cy = std::max<LONG>(frame->cy, 0);
        // A 40 by 30 client gets 1200 zeroed pixels. The old picture is lost, hence the repaint
        // request that follows.
        c->fb.assign(static_cast<size_t>(c->cx) * static_cast<size_t>(c->cy), 0);
        c->invalid = true;
    }
    c->visible = frame->visible;
    if (c->visible) c->invalid = c->invalid || c->fb.empty();
}

// Acts on frames only; the insert-behind handle is ignored. Each flag decides which arguments
// count, and since SWP_HIDE is tested after SWP_SHOW, hiding wins when both are set.
BOOL WinSetWindowPos(HWND hwnd, HWND, LONG x, LONG y, LONG cx, LONG cy, ULONG fl) {
    Window* w = internal::Find(hwnd);
    if (!w || w->kind != WinKind::Frame) return FALSE;
    bool placed = false;
    if (fl & SWP_MOVE) {
        w->x = x;
        w->y = y;
        placed = true;
    }
    if (fl & SWP_SIZE) {
        w->cx = cx;
        w->cy = cy;
        placed = true;
    }
    if (fl & SWP_SHOW) {
        // Only the change from hidden to visible asks for a repaint; showing a visible frame again
        // does not.
        if (!w->visible) {
            Window* c = internal::Find(w->client);
            if (c) c->invalid = true;
        }
        w->visible = true;
        placed = true;
    }
    if (fl & SWP_HIDE) {
        w->visible = false;
        placed = true;
    }
    ResizeClient(w);
    // The stored geometry is sent whole, so SWP_MOVE alone passes the previous size along with the
    // new position.
    if (placed) internal::ActiveBackend()->frame_place(hwnd, w->x, w->y, w->cx, w->cy, w->visible);
    if (fl & (SWP_ZORDER | SWP_ACTIVATE)) {
        // SWP_ACTIVATE alone also reaches frame_raise but leaves this count unchanged.
        if (fl & SWP_ZORDER) w->raises++;
        if (fl & SWP_ACTIVATE) w->active = true;
        internal::ActiveBackend()->frame_raise(hwnd, (fl & SWP_ACTIVATE) != 0);
    }
    return TRUE;
}

BOOL WinQueryWindowPos(HWND hwnd, PSWP pswp) {
    if (!pswp) return FALSE;
    *pswp = SWP{};
    pswp->hwnd = hwnd;
    // The desktop's size comes from the backend rather than the registry; its position and fl stay
    // 0.
    if (hwnd == HWND_DESKTOP) {
        internal::ActiveBackend()->screen_size(&pswp->cx, &pswp->cy);
        return TRUE;
    }
    Window* w = internal::Find(hwnd);
    if (!w) return FALSE;
    pswp->x = w->kind == WinKind::Client ? 0 : w->x;
    pswp->y = w->kind == WinKind::Client ? 0 : w->y;
    pswp->cx = w->cx;
    pswp->cy = w->cy;
    pswp->fl = w->visible ? SWP_SHOW : SWP_HIDE;
    return TRUE;
}

BOOL WinQueryWindowRect(HWND hwnd, PRECTL prcl) {
    if (!prcl) return FALSE;
    SWP swp;
    if (!WinQueryWindowPos(hwnd, &swp)) return FALSE;
    *prcl = RECTL{0, 0, swp.cx, swp.cy};
    return TRUE;
}

/* The lower-left corner of a window in desktop coordinates. */
static bool Origin(HWND hwnd, LONG* x, LONG* y) {
    *x = 0;
    *y = 0;
    if (hwnd == HWND_DESKTOP) return true;
    Window* w = internal::Find(hwnd);
    if (!w) return false;
    if (w->kind == WinKind::Client) {
        Window* f = internal::Find(w->frame);
        // A client shares its frame's corner; without a frame it counts as lying at 0,0.
        if (f) {
            *x = f->x;
            *y = f->y;
        }
        return true;
    }
    *x = w->x;
    *y = w->y;
    return true;
}

static bool IsClient(HWND hwnd) {
    Window* w = internal::Find(hwnd);
    return w && w->kind == WinKind::Client;
}

BOOL WinMapWindowPoints(HWND hwndFrom, HWND hwndTo, PPOINTL prgptl, LONG cwpt) {
    LONG fx, fy, tx, ty;
    // Both origins are resolved before any point is written, so a failure leaves the array
    // untouched.
    if (!prgptl || !Origin(hwndFrom, &fx, &fy) || !Origin(hwndTo, &tx, &ty)) return FALSE;
    /* A client's pixels may be drawn larger than one screen pixel. */
    LONG sFrom = IsClient(hwndFrom) ? platform::core::ClientScale() : 1;
    LONG sTo = IsClient(hwndTo) ? platform::core::ClientScale() : 1;
    for (LONG i = 0; i < cwpt; ++i) {
        // With scale 2 and a frame at 100,50, client point 10,5 becomes desktop 120,60. In
        // reverse, (120 - 100) / 2 gives 10 again, as does 121, because the division drops the
        // remainder.
        LONG x = prgptl[i].x * sFrom + fx - tx, y = prgptl[i].y * sFrom + fy - ty;
        prgptl[i].x = x / sTo;
        prgptl[i].y = y / sTo;
    }
    return TRUE;
}

BOOL WinInvalidateRect(HWND hwnd, const RECTL*, BOOL) {
    Window* w = internal::Find(hwnd);
    if (!w) return FALSE;
    // Painting happens in the client's framebuffer, so a frame passes the request on; a frame
    // without a client returns FALSE.
    if (w->kind == WinKind::Frame) w = internal::Find(w->client);
    if (!w) return FALSE;
    /* The whole window is repainted: the picture is small and painting it
     * whole gives the same pixels as painting a part. */
    w->invalid = true;
    return TRUE;
}
