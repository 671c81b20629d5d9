/*
 * x11_track.cpp - WinTrackRect on X11: the moving outline of a window drag.
 *
 * The outline is four thin override-redirect windows, so nothing on the
 * screen has to be drawn over and the X server is never grabbed (a server
 * grab would freeze every other client, input injection included).  The
 * pointer and the keyboard are grabbed for the time of the track, and the
 * loop handles display events only: the core's posted messages and
 * timers wait until the track ends.
 *
 * A track starts from a press of button 1 that the frame has seen.  The
 * pointer may already have moved, or even been released, by the time the
 * window procedure gets to the press; the frame keeps the press, the last
 * drag position and the release, and the track starts from there, so a
 * quick drag moves the window as far as the pointer went.
 */
#include <X11/Xlib.h>

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "platform/backend/core.h"
#include "platform/backend/x11_internal.h"

namespace platform::x11 {

/* The press that a track may start from, kept by the frames. */
struct PressTrace {
    bool valid = false;
    bool released = false;
    HWND client = NULLHANDLE;
    int pressX = 0, pressY = 0; /* root coordinates */
    int lastX = 0, lastY = 0;
};
PressTrace g_press;

void NotePress(HWND client, int rx, int ry) { g_press = PressTrace{true, false, client, rx, ry, rx, ry}; }
void NoteDrag(int rx, int ry) {
    if (g_press.valid && !g_press.released) {
        g_press.lastX = rx;
        g_press.lastY = ry;
    }
}
void NoteRelease(int rx, int ry) {
    if (g_press.valid && !g_press.released) {
        g_press.released = true;
        g_press.lastX = rx;
        g_press.lastY = ry;
    }
}

namespace {

class Tracker;

class OutlineWindow : public Fl_Window {
public:
    OutlineWindow(Tracker* t) : Fl_Window(0, 0, 1, 1), tracker_(t) {
        end();
        set_override();
        box(FL_FLAT_BOX);
        /* Mid gray shows against both light and dark backgrounds. */
        color(fl_rgb_color(0x80, 0x80, 0x80));
    }
    int handle(int event) override;

private:
    Tracker* tracker_;
};

class Tracker {
public:
    explicit Tracker(TRACKINFO* pti) : pti_(pti) {
        const RECTL& r = pti->rclTrack;
        left0_ = r.xLeft;
        bottom0_ = r.yBottom;
        cxLogical_ = r.xRight - r.xLeft;
        cyLogical_ = r.yTop - r.yBottom;
        /* A frame on a scaled screen covers more screen pixels than its
         * window size says; the outline and the boundary use what it
         * really covers. */
        int s = 1;
        if (FrameWindow* f = g_press.valid ? FindFrameOfClient(g_press.client) : nullptr) {
            int b = BottomFromTop(f->y(), f->h());
            if (f->x() == r.xLeft && b == r.yBottom && f->w() == cxLogical_ * Scale()) s = Scale();
        }
        cx_ = cxLogical_ * s;
        cy_ = cyLogical_ * s;
        left_ = left0_;
        bottom_ = bottom0_;
    }

    bool Done() const { return done_; }
    BOOL Result() const { return result_; }

    /* Outline position from the pointer's offset since the press. */
    void PointerAt(int rx, int ry) {
        pointerDx_ = rx - g_press.pressX;
        pointerDy_ = -(ry - g_press.pressY); /* desktop y grows upwards */
        Update(false);
    }

    void Key(int key) {
        LONG kx = std::max<LONG>(1, pti_->cxKeyboard), ky = std::max<LONG>(1, pti_->cyKeyboard);
        switch (key) {
        case FL_Left:
            keyDx_ -= kx;
            break;
        case FL_Right:
            keyDx_ += kx;
            break;
        case FL_Up:
            keyDy_ += ky;
            break;
        case FL_Down:
            keyDy_ -= ky;
            break;
        case FL_Enter:
        case FL_KP_Enter:
            Finish(TRUE);
            return;
        case FL_Escape:
            Finish(FALSE);
            return;
        default:
            return;
        }
        Update(true);
    }

    void Release(int rx, int ry) {
        PointerAt(rx, ry);
        if (g_press.client) {
            /* The window sees the release, as it does after a click. */
            if (FrameWindow* f = FindFrameOfClient(g_press.client)) {
                LONG x, y;
                f->ClientPoint(rx - f->x(), ry - f->y(), &x, &y);
                core::PointerRelease(g_press.client, x, y);
            }
        }
        g_press.released = true;
        Finish(TRUE);
    }

    void Finish(BOOL result) {
        done_ = true;
        result_ = result;
        if (result) {
            /* Where uneven monitors leave parts of the X screen that none
             * shows, a frame put there would be out of sight: it goes
             * onto the nearest monitor instead. */
            ScreenRect r = OntoNearestMonitor({int(left_), TopFromBottom(bottom_, cy_), cx_, cy_});
            left_ = r.x;
            bottom_ = BottomFromTop(r.y, cy_);
            pti_->rclTrack.xLeft = left_;
            pti_->rclTrack.yBottom = bottom_;
            pti_->rclTrack.xRight = left_ + cxLogical_;
            pti_->rclTrack.yTop = bottom_ + cyLogical_;
        }
    }

    void Show() {
        for (auto& w : outline_) w = new OutlineWindow(this);
        Move();
        for (auto* w : outline_) w->show();
        /* Keys and the pointer come to the outline until the track ends. */
        Fl::grab(outline_[0]);
        XFlush(fl_display);
    }

    void Hide() {
        if (Fl::grab() == outline_[0]) Fl::grab(nullptr);
        for (auto*& w : outline_) {
            if (!w) continue;
            w->hide();
            Fl::delete_widget(w);
            w = nullptr;
        }
        XFlush(fl_display);
    }

    void Update(bool fromKey) {
        LONG gx = std::max<LONG>(1, pti_->cxGrid), gy = std::max<LONG>(1, pti_->cyGrid);
        LONG dx = pointerDx_ + keyDx_, dy = pointerDy_ + keyDy_;
        dx = dx / gx * gx;
        dy = dy / gy * gy;
        LONG l = left0_ + dx, b = bottom0_ + dy;
        if (pti_->fs & TF_ALLINBOUNDARY) {
            const RECTL& bd = pti_->rclBoundary;
            l = std::max<LONG>(bd.xLeft, std::min<LONG>(l, bd.xRight - cx_));
            b = std::max<LONG>(bd.yBottom, std::min<LONG>(b, bd.yTop - cy_));
            if (fromKey) {
                /* Keys pushing against the edge do not pile up beyond it. */
                keyDx_ = l - left0_ - pointerDx_;
                keyDy_ = b - bottom0_ - pointerDy_;
            }
        }
        left_ = l;
        bottom_ = b;
        if (outline_[0]) Move();
    }

private:
    void Move() {
        int bw = std::max<LONG>(1, pti_->cxBorder), bh = std::max<LONG>(1, pti_->cyBorder);
        int top = TopFromBottom(bottom_, cy_);
        int l = left_;
        outline_[0]->resize(l, top, cx_, bh);
        outline_[1]->resize(l, top + cy_ - bh, cx_, bh);
        outline_[2]->resize(l, top, bw, cy_);
        outline_[3]->resize(l + cx_ - bw, top, bw, cy_);
        for (auto* w : outline_)
            if (w->shown()) XRaiseWindow(fl_display, fl_xid(w));
        XFlush(fl_display);
    }

    TRACKINFO* pti_;
    LONG left0_, bottom0_, cxLogical_, cyLogical_;
    int cx_, cy_;
    LONG left_, bottom_;
    LONG pointerDx_ = 0, pointerDy_ = 0, keyDx_ = 0, keyDy_ = 0;
    bool done_ = false;
    BOOL result_ = FALSE;
    std::array<OutlineWindow*, 4> outline_{};
};

Tracker* g_tracker = nullptr;

int OutlineWindow::handle(int event) {
    Tracker* t = tracker_;
    if (!t || t->Done()) return 1;
    switch (event) {
    case FL_DRAG:
    case FL_MOVE:
        t->PointerAt(Fl::event_x_root(), Fl::event_y_root());
        return 1;
    case FL_RELEASE:
        if (Fl::event_button() == FL_LEFT_MOUSE) t->Release(Fl::event_x_root(), Fl::event_y_root());
        return 1;
    case FL_KEYBOARD:
    case FL_SHORTCUT:
        t->Key(Fl::event_key());
        return 1;
    default:
        return 1;
    }
}

}  // namespace

bool TrackIsRunning() { return g_tracker != nullptr; }

BOOL TrackRect(TRACKINFO* pti) {
    if (g_tracker) return FALSE;
    MenuClose();
    Tracker t(pti);
    if (!g_press.valid) {
        /* No press to follow: nothing moves. */
        t.Finish(TRUE);
        return TRUE;
    }
    t.PointerAt(g_press.lastX, g_press.lastY);
    if (g_press.released) {
        /* The whole drag happened before the window procedure got to it. */
        g_press.valid = false;
        t.Finish(TRUE);
        return TRUE;
    }

    g_tracker = &t;
    t.Show();
    while (!t.Done() && !DisplayGone()) {
        Fl::wait(0.25);
        if (t.Done() || DisplayGone()) break;
        /* A release that never reached us (another client took the
         * pointer) must not leave the track running: when no event is
         * waiting and X says the button is up, the drag has ended. */
        if (!Button1Down() && XEventsQueued(fl_display, QueuedAlready) == 0) {
            int rx, ry;
            Fl::get_mouse(rx, ry);
            t.PointerAt(rx, ry);
            t.Finish(TRUE);
        }
    }
    g_tracker = nullptr;
    g_press.valid = false;
    if (!DisplayGone()) {
        t.Hide();
        FlushPendingRaise();
    }
    return t.Result();
}

}  // namespace platform::x11
