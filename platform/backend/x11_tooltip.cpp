/*
 * x11_tooltip.cpp - the tooltip of the X11 backend: one line of text in a
 * pale box, in an override-redirect window of its own (the window manager
 * neither frames nor focuses it), which FLTK's own tooltips do not give us
 * for text that the core hands in.
 *
 * It goes below the indicator's frame, starting at the pointer's x, so
 * that it never covers the window it explains (nor is covered by its
 * float-on-top raises); at the foot of the work area above the frame, and
 * always wholly within the work area of the indicator's monitor: a text
 * too wide for it loses its middle to an ellipsis.  The text is the
 * program's and the server's, drawn as it is: FLTK's "@" symbols are off.
 * The window is shaped (to its own rectangle), so that compositors draw
 * no shadow of it over the picture.
 * The core decides when it shows.
 */
#include <algorithm>
#include <string>

#include <FL/Fl.H>
#include <FL/Fl_Menu_Window.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/extensions/shape.h>

#include "platform/backend/x11_internal.h"
#include "platform/utf8.h"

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
        fl_draw(text_.c_str(), pad_, 0, w() - 2 * pad_, h(), FL_ALIGN_LEFT | FL_ALIGN_INSIDE, nullptr, 0);
    }

private:
    std::string text_;
    int font_ = FL_HELVETICA, size_ = 12, pad_ = 4;
};

TipWindow* g_tip = nullptr;

/* The text's width in the current font, "@" taken as itself. */
int TextWidth(const std::string& text) {
    int w = 0, h = 0;
    fl_measure(text.c_str(), w, h, 0);
    return w;
}

/* The longest end of text that starts a character and is at most width
 * wide. */
size_t FittingEnd(const std::string& text, int width) {
    size_t n = 0;
    for (size_t i = text.size(); i > 0; --i) {
        if ((static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) continue;
        if (TextWidth(text.substr(i - 1)) > width) break;
        n = text.size() - (i - 1);
    }
    return n;
}

/* Compositors (mutter, marco, metacity, and xcompmgr's kin) draw a shadow
 * round an override-redirect window, which falls on the indicator's
 * picture beside the tip; they draw none round a shaped window.  The
 * tip's shape is its whole rectangle, set again with each size. */
void ShapeWhole(int w, int h) {
    static const bool kShape = [] {
        int event = 0, error = 0;
        return XShapeQueryExtension(fl_display, &event, &error) != False;
    }();
    if (!kShape) return;
    XRectangle whole{0, 0, static_cast<unsigned short>(w), static_cast<unsigned short>(h)};
    XShapeCombineRectangles(fl_display, fl_xid(g_tip), ShapeBounding, 0, 0, &whole, 1, ShapeSet, Unsorted);
}

/* text, or cut to at most width with an ellipsis. */
std::string FitText(const std::string& text, int width) {
    if (TextWidth(text) <= width) return text;
    /* The start and the end both tell something (what happened, and when
     * it was checked): the middle goes, the end taking at most half. */
    static const std::string kEllipsis = "\u2026";
    int room = std::max(0, width - TextWidth(kEllipsis));
    std::string tail = text.substr(text.size() - FittingEnd(text, room / 2));
    int headRoom = room - TextWidth(tail);
    size_t head = 0;
    for (size_t n = 1; n <= text.size() - tail.size(); ++n) {
        size_t cut = Utf8CutLength(text.data(), text.size(), n);
        if (cut != n) continue;
        if (TextWidth(text.substr(0, n)) > headRoom) break;
        head = n;
    }
    return text.substr(0, head) + kEllipsis + tail;
}

}  // namespace

void TipShow(HWND client, PCSZ text, LONG x, LONG) {
    if (DisplayGone() || text == nullptr) return;
    FrameWindow* frame = FindFrameOfClient(client);
    if (frame == nullptr) return;
    if (g_tip == nullptr) g_tip = new TipWindow;

    int font = FL_HELVETICA, size = 12, s = Scale();
    FontFromName(nullptr, &font, &size);
    fl_font(font, size);
    ScreenRect wa = WorkArea(MonitorAt(frame->x() + frame->w() / 2, frame->y() + frame->h() / 2));
    int pad = 4 * s;
    std::string shown = FitText(text, wa.w - 2 * pad);
    int tw = 0, th = 0;
    fl_measure(shown.c_str(), tw, th, 0);
    int w = tw + 2 * pad, h = th + 2 * s;

    int left = static_cast<int>(x), top = frame->y() + frame->h() + 2 * s;
    if (top + h > wa.y + wa.h) top = frame->y() - h - 2 * s;
    left = std::max(wa.x, std::min(left, wa.x + wa.w - w));
    top = std::max(wa.y, top);

    g_tip->SetText(shown, font, size, pad);
    if (g_tip->shown()) {
        g_tip->resize(left, top, w, h);
        ShapeWhole(w, h);
    } else {
        /* The shape is on the window before a compositor first looks at
         * it: no other client is served meanwhile. */
        XGrabServer(fl_display);
        g_tip->resize(left, top, w, h);
        g_tip->show();
        ShapeWhole(w, h);
        /* A class of its own, so that a desktop (and a test) can tell it
         * from the menus; FLTK gives override-redirect windows none. */
        char name[] = "xmel-tooltip", cls[] = "Xmel-tooltip";
        XClassHint hint = {name, cls};
        XSetClassHint(fl_display, fl_xid(g_tip), &hint);
        XUngrabServer(fl_display);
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
