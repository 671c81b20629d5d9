/*
 * x11_internal.h - what the pieces of the X11 backend share: the frame
 * windows, the screen geometry and the conversions between PM's
 * desktop coordinates (origin lower-left, y up) and X11's root coordinates
 * (origin top-left, y down), and the entry points of the menu, dialog and
 * tracking files.
 *
 * Main thread only.  Everything here is valid between a successful init()
 * and term(); after the display connection was lost every call is a no-op
 * (see DisplayGone).
 */
#ifndef XMEL_X11_INTERNAL_H
#define XMEL_X11_INTERNAL_H

#include <X11/Xlib.h>

#include <cstdint>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include <FL/Fl.H>
#include <FL/Fl_Window.H>

#include "platform/backend/backend.h"

namespace platform::x11 {

/* ---- Screen and scale -------------------------------------------------- */

/* The X root window's size in its own pixels (all monitors together). */
void ScreenSize(int* w, int* h);
int ScreenHeight();
/* 1, or 2 on a high-density screen: frames are drawn at that many screen
 * pixels per window pixel. */
int Scale();
/* True once the display connection has gone; nothing may touch X then. */
bool DisplayGone();
/* Another client destroyed a frame's window: the program ends as when
 * the display is lost (the program's handler saves), and from now on
 * DisplayGone() holds. */
[[noreturn]] void FrameWindowLost();

/* The X11 top edge of a box of height h whose lower-left corner lies at
 * desktop y. */
inline int TopFromBottom(int y, int h) { return ScreenHeight() - (y + h); }
/* The desktop y of the lower-left corner of a box at X11 top edge `top`. */
inline int BottomFromTop(int top, int h) { return ScreenHeight() - (top + h); }

/* ---- Monitors and the work area (x11_screen.cpp) ----------------------- */

/* A rectangle in X11 root coordinates (top-left origin). */
struct ScreenRect {
    int x, y, w, h;
};
/* The monitors, the primary one first; the whole screen when there are
 * no RandR monitors. */
std::vector<ScreenRect> Monitors();
/* The monitor that holds root point (x, y), or the nearest one. */
ScreenRect MonitorAt(int x, int y);
/* The part of a monitor that the panels leave free. */
ScreenRect WorkArea(const ScreenRect& monitor);
/* Whether one monitor shows all of r. */
bool OnOneMonitor(const ScreenRect& r);
/* r, or moved the least way onto the monitor nearest it when no monitor
 * shows it whole. */
ScreenRect OntoNearestMonitor(const ScreenRect& r);

/* ---- Frames (x11_frame.cpp, input in x11_events.cpp) ------------------ */

class FrameWindow : public Fl_Window {
public:
    FrameWindow(HWND frame, HWND client, const char* title);
    ~FrameWindow() override { Fl::remove_timeout(CoverRaiseDue, this); }

    HWND frame() const { return frame_; }
    HWND client() const { return client_; }
    void SetEnabled(bool on) { enabled_ = on; }
    bool Enabled() const { return enabled_; }
    /* Ask the window manager to activate it, now or, while the window
     * manager has not mapped it yet, as soon as it has (it ignores
     * requests for windows it does not manage). */
    void Activate();
    /* Called after each wait: does a held-back activation. */
    void ActivateIfMapped();
    bool ActivationPending() const { return activatePending_; }
    /* Place in screen pixels, X11 top-left; remembered so that moves made
     * by the window manager can be told from the news of ours. */
    void Place(int x, int top, int w, int h);
    void SetPixels(const uint32_t* pixels, LONG cx, LONG cy);
    /* Show it, with the class hint, the size hints and the desktop states
     * set. */
    void ShowFrame();
    /* A float-on-top tick: keep the frame over the other windows, without
     * the focus. */
    void FloatTick();
    /* Takes the frame out of the above layer when the ticks have stopped
     * (unless it floats by SetFloat); called from each wait with the
     * loop's time. */
    void ExpireAbove(uint64_t now);
    /* Float on top without ticks: in the window manager's above layer,
     * where it has one, a cover answered when the server tells of it. */
    void SetFloat(bool on);
    bool Floating() const { return floating_; }
    /* Whether the window manager holds the floating frame on top. */
    bool Held() const;
    /* From the events: mapped by the window manager; VisibilityNotify. */
    void NoteMapped();
    void NoteVisibility(int state);
    /* The raise that answers a cover, at most one each half second: two
     * frames held in the above layer at one place answer each other's
     * cover at that pace, not in a busy loop.  One that comes sooner is
     * made when the half second is over. */
    void RaiseForCover();
    /* The border width the server gives the window (a window manager
     * that does not reparent draws its border there). */
    void NoteBorder(int width) { border_ = width; }

    /* A point in the window's X11 coordinates to the client's. */
    void ClientPoint(int ex, int ey, LONG* x, LONG* y) const;

    int handle(int event) override;
    void draw() override;
    void resize(int x, int y, int w, int h) override;

private:
    void SetSizeHints();
    void SetDesktopStates();
    void SetAbove(bool on);
    void NoteUserTime();

    HWND frame_;
    HWND client_;
    /* The picture's size in screen pixels, which the window has unless
     * the window manager insisted on another. */
    int picW_ = 60, picH_ = 25;
    bool above_ = false;          /* asked for the above layer */
    bool floating_ = false;       /* SetFloat(true): no ticks needed */
    bool covered_ = false;        /* the server says something covers it */
    bool raisedForCover_ = false; /* this cover had its raise */
    uint64_t lastCoverRaiseMs_ = 0;
    bool coverRaiseDue_ = false; /* a timeout of FLTK's will make it */
    static void CoverRaiseDue(void* pv);
    uint64_t lastTickMs_ = 0;
    std::pair<int, int> lastAsked_{0, 0}; /* the last place asked for */
    bool replaceOnce_ = false;            /* see resize() */
    uint64_t mapTimeMs_ = 0;
    bool enabled_ = true;
    bool placing_ = false;
    bool activatePending_ = false;
    int border_ = 0;
    /* Places asked of the window manager and not yet seen done. */
    std::deque<std::pair<int, int>> asked_;
    std::vector<unsigned char> rgb_; /* w() * h() * 3, at screen size */
    int rgbW_ = 0, rgbH_ = 0;
};

/* The frames by their platform handle. */
std::map<HWND, FrameWindow*>& Frames();
FrameWindow* FindFrame(HWND frame);
FrameWindow* FindFrameOfClient(HWND client);
/* Whether button 1 is down as X sees it now. */
bool Button1Down();

/* A float-on-top raise held back while a menu or a track was open is
 * done now; called when they end. */
void FlushPendingRaise();
/* A float-on-top raise, now or, while a menu or a track is open, when
 * it ends. */
void FloatRaise(FrameWindow* w);

/* The frame operations of the table. */
void FrameCreate(HWND frame, HWND client, PCSZ title, ULONG idIcon);
void FrameDestroy(HWND frame);
void FramePlace(HWND frame, LONG x, LONG y, LONG cx, LONG cy, bool visible);
void FrameRaise(HWND frame, bool activate);
bool FrameFloat(HWND frame, bool on);
void FrameEnable(HWND frame, bool enabled);
void Present(HWND client, const uint32_t* pixels, LONG cx, LONG cy);

/* ---- The server's events (x11_events.cpp) ------------------------------ */

/* Selects the root's property changes and hands the events FLTK keeps to
 * itself to the frames, the window manager state and the dialogs. */
void WatchEvents(Display* d);

/* ---- The window manager (x11_ewmh.cpp) --------------------------------- */

Atom AtomOf(const char* name);
/* Reads what the window manager supports and starts following its
 * stacking order; at init. */
void WmStateInit(Display* d);
/* A property of the root window changed; another window manager's
 * support is told to the floating frames' owners. */
void RootPropertyChanged(Atom atom);
/* Whether the window manager keeps a mapped frame where it put it and
 * must not be asked to move it (sway). */
bool WmKeepsPlaces();

/* The class hint the desktop entry names, and for a dialog the window
 * manager hints of a fixed-size dialog frame; right after show(). */
void FixWindowProperties(Fl_Window* w, bool dialog);

/* Sets WM_TRANSIENT_FOR (to the owner, or none) and the modal state on a
 * shown dialog. */
void MarkTransient(Fl_Window* dialog, Fl_Window* owner);

/* The icons of a resource as the window's _NET_WM_ICON; the frames' icon
 * resource (0 before the first frame). */
void SetIcons(Fl_Window* w, ULONG idIcon);
ULONG AppIconId();
/* A client message to the root window about w, as EWMH's requests go. */
void SendRootMessage(unsigned long w, const char* type, long d0, long d1, long d2 = 0, long d3 = 0);

/* ---- Menus (x11_menu.cpp) ---------------------------------------------- */
void MenuPopup(HWND owner, const MENUTEMPLATE* menu, LONG x, LONG y, ULONG fs);
void MenuClose();
bool MenuIsOpen();

/* ---- The tooltip (x11_tooltip.cpp) ------------------------------------- */
/* One line in an override-redirect window below the frame of `client` (or
 * above it at the screen's foot), starting at the pointer's x. */
void TipShow(HWND client, PCSZ text, LONG x, LONG y);
void TipHide();
void TipDestroy();
/* The tip's X window while it shows, else 0 (for the tests). */
unsigned long TipXid();

/* ---- Tracking (x11_track.cpp) ------------------------------------------ */
/* The frames report button 1 here (root coordinates), so that a track
 * can start from the press even when the pointer has moved on since. */
void NotePress(HWND client, int rx, int ry);
void NoteDrag(int rx, int ry);
void NoteRelease(int rx, int ry);
BOOL TrackRect(TRACKINFO* pti);
bool TrackIsRunning();

/* ---- Dialogs (x11_dialog.cpp) ------------------------------------------ */
void DialogUnits(LONG* cxChar, LONG* cyChar);
void DialogCreate(HWND dlg, HWND ownerFrame, const DLGTEMPLATE* tmpl, LONG x, LONG y, LONG cx, LONG cy);
void DialogDestroy(HWND dlg);
void DialogUpdate(HWND dlg, ULONG idItem);
void DialogDestroyAll();
/* A window of ours destroyed by someone else: a dialog of it ends as if
 * cancelled; whether it was a dialog's. */
bool DialogWindowDestroyed(unsigned long xid);
/* A window of ours mapped by the window manager: a dialog of it is given
 * the keyboard focus. */
void DialogWindowMapped(unsigned long xid);

/* ---- Shared drawing helpers -------------------------------------------- */

/* A template text with PM's "~" mnemonic turned into FLTK's
 * "&" (and a literal "&" doubled, so it shows as itself). */
std::vector<char> MnemonicLabel(const char* text);
/* The mnemonic letter of a template text, lower-cased, or 0. */
int MnemonicKey(const char* text);
/* A presentation-parameter font "size.name" to an FLTK font and pixel
 * size; the system font when pszFont is NULL. */
void FontFromName(const char* pszFont, int* font, int* size);

}  // namespace platform::x11

/* The module's second entry, "xmelX11Test": what the tests may ask of the
 * backend.  The program does not use it. */
struct XMELX11TESTAPI {
    /* The X window of a shown frame, or 0. */
    unsigned long (*FrameXid)(HWND frame);
    /* Whether its activation still waits for the window manager (true for
     * no such frame). */
    bool (*ActivationPending)(HWND frame);
    int (*Scale)();
    /* The tooltip's X window while it shows, else 0. */
    unsigned long (*TipXid)();
};
#define XMEL_X11_TEST_ENTRY "xmelX11Test"

#endif
