/*
 * x11_tooltip.cpp - the tooltip of the X11 backend: one line of text in a
 * pale box, in an override-redirect window of its own (the window manager
 * neither frames nor focuses it), which FLTK's own tooltips do not give us
 * for text that the core hands in.
 *
 * It goes below the indicator's frame, starting at the pointer's x, so
 * that it never covers the window it explains (nor is covered by its
 * float-on-top raises); at the foot of the screen above the frame, and
 * always wholly on the screen.  The core decides when it shows.
 */
#include <string>

#include <FL/Fl.H>
#include <FL/Fl_Menu_Window.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include "platform/backend/x11_internal.h"

namespace platform::x11 {
namespace {

class TipWindow : public Fl_Menu_Window {
public:
    TipWindow() : Fl_Menu_Window(0, 0, 1, 1) {
        end();
        set_override();
        set_tooltip_window();
        clear_border();
    }
    void SetText(const std::string& text, int font, int size, int pad) {
        text_ = text;
        font_ = font;
        size_ = size;
        pad_ = pad;
    }
    void draw() override {
        fl_color(FL_BLACK);
        fl_rect(0, 0, w(), h());
        fl_color(fl_rgb_color(255, 255, 225));
        fl_rectf(1, 1, w() - 2, h() - 2);
        fl_color(FL_BLACK);
        fl_font(font_, size_);
        fl_draw(text_.c_str(), pad_, 0, w() - 2 * pad_, h(), FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
    }

private:
    std::string text_;
    int font_ = FL_HELVETICA, size_ = 12, pad_ = 4;
};

TipWindow* g_tip = nullptr;

}  // namespace

void TipShow(HWND client, PCSZ text, LONG x, LONG) {
    if (DisplayGone() || text == nullptr) return;
    FrameWindow* frame = FindFrameOfClient(client);
    if (frame == nullptr) return;
    if (g_tip == nullptr) g_tip = new TipWindow;

    int font = FL_HELVETICA, size = 12, s = Scale();
    FontFromName(nullptr, &font, &size);
    fl_font(font, size);
    int tw = 0, th = 0;
    fl_measure(text, tw, th, 0);
    int pad = 4 * s, w = tw + 2 * pad, h = th + 2 * s;

    int sw = 0, sh = 0;
    ScreenSize(&sw, &sh);
    int left = static_cast<int>(x), top = frame->y() + frame->h() + 2 * s;
    if (top + h > sh) top = frame->y() - h - 2 * s;
    if (left + w > sw) left = sw - w;
    if (left < 0) left = 0;
    if (top < 0) top = 0;

    g_tip->SetText(text, font, size, pad);
    g_tip->resize(left, top, w, h);
    if (!g_tip->shown()) {
        g_tip->show();
        /* A class of its own, so that a desktop (and a test) can tell it
         * from the menus; FLTK gives override-redirect windows none. */
        char name[] = "xmel-tooltip", cls[] = "Xmel-tooltip";
        XClassHint hint = {name, cls};
        XSetClassHint(fl_display, fl_xid(g_tip), &hint);
        XFlush(fl_display);
    }
    g_tip->redraw();
}

void TipHide() {
    if (g_tip && !DisplayGone() && g_tip->shown()) g_tip->hide();
}

void TipDestroy() {
    if (g_tip && !DisplayGone()) {
        g_tip->hide();
        delete g_tip;
    }
    g_tip = nullptr;
}

unsigned long TipXid() { return g_tip && !DisplayGone() && g_tip->shown() ? fl_xid(g_tip) : 0; }

}  // namespace platform::x11
