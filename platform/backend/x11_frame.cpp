/*
 * x11_frame.cpp - the frame windows and their operations.
 *
 * A frame is one borderless, still managed, top-level FLTK window whose
 * whole area is the client: it shows the client's framebuffer pixel for
 * pixel (or replicated on a high-density screen).  Its place is the
 * program's: moves the window manager makes are told from the news of
 * our own and reported to the core.
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <FL/Fl.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "platform/backend/core.h"
#include "platform/backend/x11_internal.h"

namespace platform::x11 {
namespace {

/* How long after a map a move by the window manager is taken back. */
constexpr uint64_t kMapSettleMs = 1000;
/* The most a window manager's frame moves a window by, a title bar and
 * a border (at the screen's scale). */
constexpr int kNudgePx = 64;

std::map<HWND, FrameWindow*> g_frames;
bool g_frameRaisePending = false;

/* The frames' icon resource, which the dialogs carry too. */
ULONG g_iconId = 0;

}  // namespace

std::map<HWND, FrameWindow*>& Frames() { return g_frames; }
ULONG AppIconId() { return g_iconId; }

FrameWindow* FindFrame(HWND frame) {
    auto it = g_frames.find(frame);
    return it == g_frames.end() ? nullptr : it->second;
}

FrameWindow* FindFrameOfClient(HWND client) {
    for (auto& [h, w] : g_frames)
        if (w->client() == client) return w;
    return nullptr;
}

FrameWindow::FrameWindow(HWND frame, HWND client, const char* title)
    : Fl_Window(0, 0, 60 * Scale(), 25 * Scale()), frame_(frame), client_(client) {
    end();
    border(0);
    copy_label(title);
    iconlabel(label());
    xclass("xmel");
    box(FL_NO_BOX);
    callback([](Fl_Widget* w, void*) {
        /* Only the window manager's close request closes; FLTK also calls
         * back for Esc, which the indicator ignores. */
        if (Fl::event() == FL_CLOSE) core::CloseRequested(static_cast<FrameWindow*>(w)->frame());
    });
}

void FrameWindow::draw() {
    /* The picture at its own size in the top-left corner; whatever else
     * of the window there is (a window manager that enforces a minimum
     * size, or the time before the first picture) in the frame's pale
     * gray. */
    int pw = rgb_.empty() ? 0 : rgbW_, ph = rgb_.empty() ? 0 : rgbH_;
    if (pw > 0 && ph > 0) fl_draw_image(rgb_.data(), 0, 0, pw, ph, 3);
    uint32_t gray = core::ColorToRgb(CLR_PALEGRAY);
    fl_color(fl_rgb_color((gray >> 16) & 0xFF, (gray >> 8) & 0xFF, gray & 0xFF));
    if (w() > pw) fl_rectf(pw, 0, w() - pw, h());
    if (h() > ph) fl_rectf(0, ph, std::min(pw, w()), h() - ph);
}

void FrameWindow::SetPixels(const uint32_t* pixels, LONG cx, LONG cy) {
    if (!pixels || cx <= 0 || cy <= 0) return;
    int s = Scale();
    rgbW_ = cx * s;
    rgbH_ = cy * s;
    rgb_.assign(size_t(rgbW_) * rgbH_ * 3, 0);
    for (LONG r = 0; r < cy; ++r) {
        for (LONG c = 0; c < cx; ++c) {
            uint32_t p = pixels[size_t(r) * cx + c];
            unsigned char R = (p >> 16) & 0xFF, G = (p >> 8) & 0xFF, B = p & 0xFF;
            for (int dy = 0; dy < s; ++dy) {
                unsigned char* row = &rgb_[(size_t(r * s + dy) * rgbW_ + size_t(c) * s) * 3];
                for (int dx = 0; dx < s; ++dx) {
                    row[dx * 3 + 0] = R;
                    row[dx * 3 + 1] = G;
                    row[dx * 3 + 2] = B;
                }
            }
        }
    }
    redraw();
}

void FrameWindow::Place(int x, int top, int w, int h) {
    picW_ = w;
    picH_ = h;
    if (shown() && WmKeepsPlaces()) {
        /* Asked to move, sway would only tell of a place it does not
         * show: the frame stays, and the core keeps its real place. */
        core::FrameMoved(frame_, this->x(), BottomFromTop(this->y(), picH_));
        return;
    }
    placing_ = true;
    lastAsked_ = {x, top};
    asked_.emplace_back(x, top);
    if (asked_.size() > 32) asked_.pop_front();
    /* The place is the program's, not the window manager's to choose.
     * A place is the picture's, the window's inside; X places a window by
     * the outer corner of its border, which a window manager that does
     * not reparent (bspwm) gives it. */
    force_position(1);
    resize(x - border_, top - border_, w, h);
    placing_ = false;
    if (shown()) SetSizeHints();
}

void FrameWindow::SetSizeHints() {
    /* Exactly the picture's size, so that tiling window managers float
     * the frame and none offers to resize it; the place is the
     * program's. */
    XSizeHints* hints = XAllocSizeHints();
    if (!hints) return;
    hints->flags = PMinSize | PMaxSize | PPosition | USPosition | PWinGravity;
    /* The place is the client area's, with any frame the window manager
     * adds around it (rather than the frame's corner), so that a window
     * manager that draws a border does not move the picture by it on
     * every start. */
    hints->win_gravity = StaticGravity;
    hints->min_width = hints->max_width = picW_;
    hints->min_height = hints->max_height = picH_;
    hints->x = x();
    hints->y = y();
    XSetWMNormalHints(fl_display, fl_xid(this), hints);
    XFree(hints);
}

void FrameWindow::resize(int X, int Y, int W, int H) {
    bool moved = X != x() || Y != y();
    Fl_Window::resize(X, Y, W, H);
    if (placing_ || !moved || !shown() || !visible()) return;
    /* FLTK asks the server where the window is on each ConfigureNotify;
     * for a window another client destroyed meanwhile the answer is an
     * error and the place it passes on is garbage. */
    XWindowAttributes gone;
    if (!XGetWindowAttributes(fl_display, fl_xid(this), &gone)) return;
    /* The server tells of every move, ours too and late: a place we
     * asked for (and the older ones before it) is ours, and so is the
     * last one asked for, also after a detour of the window manager's
     * (i3 and sway pass through other places while they map); the core
     * learns it again, in case it was told of the detour.  Any other is
     * the window manager's (a keyboard move, a placement rule, or its
     * answer to our request), which the core must know, so that the
     * position saved is where the window really is. */
    bool ours = X == lastAsked_.first && Y == lastAsked_.second;
    for (size_t i = 0; i < asked_.size() && !ours; ++i) {
        if (asked_[i].first == X && asked_[i].second == Y) {
            asked_.erase(asked_.begin(), asked_.begin() + long(i) + 1);
            ours = true;
        }
    }
    if (ours) {
        core::FrameMoved(frame_, X, BottomFromTop(Y, picH_));
        return;
    }
    asked_.clear();
    /* A nudge by a frame's width is a window manager's accident; a place
     * far away is its user's rule (sway's "move absolute position"),
     * which stands: asking again would only make sway put the window in
     * the middle of the screen. */
    bool nudge =
        std::abs(X - lastAsked_.first) <= kNudgePx * Scale() && std::abs(Y - lastAsked_.second) <= kNudgePx * Scale();
    if (replaceOnce_ && nudge && !WmKeepsPlaces() && core::NowMs() - mapTimeMs_ < kMapSettleMs) {
        /* Right after the map the window manager moved the frame by
         * itself (a border it took off again, a title it thought of):
         * the place is still the program's, once.  Saving the window
         * manager's place would move the indicator on every start. */
        replaceOnce_ = false;
        asked_.push_back(lastAsked_);
        XMoveWindow(fl_display, fl_xid(this), lastAsked_.first - border_, lastAsked_.second - border_);
        XFlush(fl_display);
        return;
    }
    /* The place is the picture's lower-left corner, also where the window
     * manager gave the window another height. */
    core::FrameMoved(frame_, X, BottomFromTop(Y, picH_));
}

void FrameWindow::Activate() {
    activatePending_ = true;
    ActivateIfMapped();
}

void FrameWindow::ActivateIfMapped() {
    if (!activatePending_) return;
    if (DisplayGone() || !shown()) {
        activatePending_ = false; /* hidden again before it was mapped */
        return;
    }
    XWindowAttributes a;
    if (!XGetWindowAttributes(fl_display, fl_xid(this), &a) || a.map_state != IsViewable) return;
    activatePending_ = false;
    /* Source 2: a request on the user's behalf, which window managers
     * with focus-stealing prevention still honour. */
    SendRootMessage(fl_xid(this), "_NET_ACTIVE_WINDOW", 2, static_cast<long>(fl_event_time), 0);
    XFlush(fl_display);
}

void FrameWindow::ShowFrame() {
    bool first = !shown();
    /* The desktop states go on the window before the window manager looks
     * at the map (a window withdrawn loses them). */
    if (!first) SetDesktopStates();
    replaceOnce_ = true;
    mapTimeMs_ = core::NowMs();
    /* FLTK maps a new window as it makes it; the class, the role and the
     * states it cannot set must still be there when the window manager
     * looks at the map, which its rules match against.  The server
     * serves no other client while the batch is done (no round trip to
     * another client inside). */
    if (first) XGrabServer(fl_display);
    show();
    if (first) {
        FixWindowProperties(this, false);
        SetDesktopStates();
        SetSizeHints();
        XUngrabServer(fl_display);
        /* Whether anything covers the frame, told by the server as it
         * happens, so that a float-on-top tick need not ask. */
        XWindowAttributes a;
        long mask = XGetWindowAttributes(fl_display, fl_xid(this), &a) ? a.your_event_mask : 0;
        XSelectInput(fl_display, fl_xid(this), mask | VisibilityChangeMask);
    }
    XFlush(fl_display);
}

/* ---- The operations ---------------------------------------------------- */

void FrameCreate(HWND frame, HWND client, PCSZ title, ULONG idIcon) {
    if (DisplayGone() || FindFrame(frame)) return;
    auto* w = new FrameWindow(frame, client, title ? title : "");
    SetIcons(w, idIcon);
    if (idIcon) g_iconId = idIcon;
    g_frames[frame] = w;
}

void FrameDestroy(HWND frame) {
    FrameWindow* w = FindFrame(frame);
    if (!w) return;
    g_frames.erase(frame);
    if (DisplayGone()) return; /* the window went with the connection */
    w->hide();
    Fl::delete_widget(w);
    XFlush(fl_display);
}

void FramePlace(HWND frame, LONG x, LONG y, LONG cx, LONG cy, bool visible) {
    FrameWindow* w = FindFrame(frame);
    if (!w || DisplayGone()) return;
    int W = std::max<LONG>(1, cx) * Scale(), H = std::max<LONG>(1, cy) * Scale();
    if (visible && !w->shown() && x == 0 && y == 0) {
        /* The fallback place (and the first start's), the lower-left
         * corner of the screen, is the lower-left corner of what the
         * panels leave of the primary monitor: a bottom panel would cover
         * the screen's own.  The core learns where the frame went, so
         * that it is saved there. */
        ScreenRect wa = WorkArea(Monitors().front());
        x = wa.x;
        y = BottomFromTop(wa.y + wa.h - H, H);
        core::FrameMoved(frame, x, y);
    }
    w->Place(x, TopFromBottom(y, H), W, H);
    if (visible && !(w->shown() && w->visible()))
        w->ShowFrame();
    else if (!visible && w->shown())
        w->hide();
    XFlush(fl_display);
}

void FrameRaise(HWND frame, bool activate) {
    FrameWindow* w = FindFrame(frame);
    if (!w || DisplayGone() || !w->shown()) return;
    if (activate) {
        if (!WmKeepsPlaces()) XRaiseWindow(fl_display, fl_xid(w));
        w->Activate();
    } else {
        FloatRaise(w);
    }
    XFlush(fl_display);
}

void FloatRaise(FrameWindow* w) {
    if (MenuIsOpen() || TrackIsRunning()) {
        /* The raise would go over the open menu (the window manager
         * restacks the frame above everything); it comes when the menu
         * closes. */
        g_frameRaisePending = true;
    } else {
        /* Neither way moves the focus: no activation, no focus request. */
        w->FloatTick();
    }
}

bool FrameFloat(HWND frame, bool on) {
    FrameWindow* w = FindFrame(frame);
    if (!w || DisplayGone()) return false;
    w->SetFloat(on);
    if (on && w->shown()) FloatRaise(w);
    XFlush(fl_display);
    return w->Held();
}

void FrameEnable(HWND frame, bool enabled) {
    if (FrameWindow* w = FindFrame(frame)) w->SetEnabled(enabled);
}

void Present(HWND client, const uint32_t* pixels, LONG cx, LONG cy) {
    FrameWindow* w = FindFrameOfClient(client);
    if (!w || DisplayGone()) return;
    w->SetPixels(pixels, cx, cy);
    /* Show it now rather than at the next wait, so that what the window
     * procedure drew is on the screen when it returns. */
    if (w->shown()) Fl::flush();
}

void FlushPendingRaise() {
    if (g_frameRaisePending && !DisplayGone()) {
        g_frameRaisePending = false;
        for (auto& [h, w] : g_frames)
            if (w->shown() && w->visible()) w->FloatTick();
        XFlush(fl_display);
    }
}

}  // namespace platform::x11
