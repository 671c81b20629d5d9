/*
 * x11_ewmh.cpp - what the frames and dialogs tell the window manager: the
 * EWMH states it supports (_NET_SUPPORTED) and the frame's states in it
 * (every workspace, the taskbar but not the pagers, the above layer while
 * float-on-top ticks), its stacking order, the class and Motif hints, the
 * transient and modal dialogs, the icons and the user's input time.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <FL/Fl_RGB_Image.H>
#include <FL/x.H>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/backend/core.h"
#include "platform/backend/x11_internal.h"
#include "platform/bitmap.h"
#include "platform/pmres.h"

namespace platform::x11 {
namespace {

/* Float-on-top ticks come twice a second; three missed ones mean the
 * setting is off. */
constexpr uint64_t kFloatLapseMs = 1500;

/* ---- What the window manager supports ---------------------------------- */
/* The EWMH states the frame asks for where the window manager lists them
 * in _NET_SUPPORTED on the root window.  Read at start and again whenever
 * the property changes (another window manager took over). */
struct WmSupport {
    bool above = false;
    bool sticky = false;
    bool skipPager = false;
    bool desktop = false;
    /* sway answers a configure request of a floating X11 window with a
     * geometry it does not show (the middle of the screen): the window
     * stays where sway's rules and moves put it. */
    bool keepsPlaces = false;
};
WmSupport g_wm;
Atom g_atomSupported = None;

/* The name the window manager gives its check window. */
std::string WmName() {
    Window root = RootWindow(fl_display, fl_screen), check = None;
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(fl_display, root, AtomOf("_NET_SUPPORTING_WM_CHECK"), 0, 1, False, XA_WINDOW, &type, &format,
                           &n, &after, &data) == Success &&
        data && format == 32 && n == 1)
        check = Window(*reinterpret_cast<const unsigned long*>(data));
    if (data) XFree(data);
    data = nullptr;
    std::string name;
    if (check != None &&
        XGetWindowProperty(fl_display, check, AtomOf("_NET_WM_NAME"), 0, 64, False, AnyPropertyType, &type, &format, &n,
                           &after, &data) == Success &&
        data && format == 8)
        name.assign(reinterpret_cast<const char*>(data), n);
    if (data) XFree(data);
    return name;
}

void ReadSupported() {
    g_wm = WmSupport();
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(fl_display, RootWindow(fl_display, fl_screen), g_atomSupported, 0, 4096, False, XA_ATOM,
                           &type, &format, &n, &after, &data) == Success &&
        type == XA_ATOM && format == 32 && data) {
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        Atom above = AtomOf("_NET_WM_STATE_ABOVE"), sticky = AtomOf("_NET_WM_STATE_STICKY");
        Atom pager = AtomOf("_NET_WM_STATE_SKIP_PAGER"), desktop = AtomOf("_NET_WM_DESKTOP");
        for (unsigned long i = 0; i < n; ++i) {
            g_wm.above |= atoms[i] == above;
            g_wm.sticky |= atoms[i] == sticky;
            g_wm.skipPager |= atoms[i] == pager;
            g_wm.desktop |= atoms[i] == desktop;
        }
    }
    if (data) XFree(data);
    g_wm.keepsPlaces = std::getenv("SWAYSOCK") && WmName() == "wlroots wm";
}

/* A float-on-top raise twice a second makes the window manager restack and
 * send events back each time, which is most of what the indicator costs
 * while it waits.  The window manager publishes its stacking order,
 * bottom to top, as _NET_CLIENT_LIST_STACKING on the root window; a frame
 * that is already the last of it needs no raise.  The list is read again
 * only after the window manager changed it (PropertyNotify on the root).
 * Without the property (a window manager without it) every raise is
 * sent, as before. */
Atom g_atomStacking = None;
std::vector<Window> g_stacking;
bool g_stackingRead = false;

bool OnTopAlready(Window xid) {
    if (!g_stackingRead) {
        g_stacking.clear();
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(fl_display, RootWindow(fl_display, fl_screen), g_atomStacking, 0, 65536, False,
                               XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
            type == XA_WINDOW && format == 32 && data) {
            const auto* ids = reinterpret_cast<const unsigned long*>(data); /* format 32 comes as longs */
            g_stacking.assign(ids, ids + n);
        }
        if (data) XFree(data);
        g_stackingRead = true;
    }
    return !g_stacking.empty() && g_stacking.back() == xid;
}

void SendRootMessage(Window w, Atom type, long d0, long d1, long d2, long d3 = 0) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = type;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = d0;
    ev.xclient.data.l[1] = d1;
    ev.xclient.data.l[2] = d2;
    ev.xclient.data.l[3] = d3;
    XSendEvent(fl_display, RootWindow(fl_display, fl_screen), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &ev);
}

}  // namespace

Atom AtomOf(const char* name) { return XInternAtom(fl_display, name, False); }

bool WmKeepsPlaces() { return g_wm.keepsPlaces; }

void WmStateInit(Display* d) {
    g_atomSupported = XInternAtom(d, "_NET_SUPPORTED", False);
    ReadSupported();
    g_atomStacking = XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False);
    g_stackingRead = false;
}

void RootPropertyChanged(Atom atom) {
    if (atom == g_atomStacking) g_stackingRead = false;
    if (atom != g_atomSupported) return;
    bool above = g_wm.above;
    ReadSupported();
    if (g_wm.above == above) return;
    for (auto& [h, w] : Frames())
        if (w->Floating()) core::FloatLayerChanged(h);
}

void SendRootMessage(unsigned long w, const char* type, long d0, long d1, long d2, long d3) {
    SendRootMessage(Window(w), AtomOf(type), d0, d1, d2, d3);
}

void SetIcons(Fl_Window* w, ULONG idIcon) {
    const BYTE* data = nullptr;
    ULONG cb = 0;
    if (!ResQueryData(RT_POINTER, idIcon, &data, &cb) || !data) return;
    std::vector<Image> images;
    if (!DecodePointerFile(data, cb, &images) || images.empty()) return;
    std::vector<std::vector<unsigned char>> buffers;
    std::vector<std::unique_ptr<Fl_RGB_Image>> rgbs;
    std::vector<const Fl_RGB_Image*> list;
    for (const Image& img : images) {
        if (img.cx <= 0 || img.cy <= 0 || img.pixels.size() != size_t(img.cx) * size_t(img.cy)) continue;
        std::vector<unsigned char> rgba(img.pixels.size() * 4);
        for (size_t i = 0; i < img.pixels.size(); ++i) {
            uint32_t p = img.pixels[i];
            rgba[i * 4 + 0] = static_cast<unsigned char>((p >> 16) & 0xFF);
            rgba[i * 4 + 1] = static_cast<unsigned char>((p >> 8) & 0xFF);
            rgba[i * 4 + 2] = static_cast<unsigned char>(p & 0xFF);
            rgba[i * 4 + 3] = static_cast<unsigned char>((p >> 24) & 0xFF);
        }
        buffers.push_back(std::move(rgba));
        rgbs.push_back(std::make_unique<Fl_RGB_Image>(buffers.back().data(), img.cx, img.cy, 4));
        list.push_back(rgbs.back().get());
    }
    /* FLTK copies the images, so the buffers may go afterwards. */
    if (!list.empty()) w->icons(list.data(), static_cast<int>(list.size()));
}

void FixWindowProperties(Fl_Window* w, bool dialog) {
    if (DisplayGone() || !w->shown()) return;
    /* FLTK derives the class from xclass() with its own capitals
     * ("XMel"); the desktop entry's StartupWMClass is "Xmel".  The
     * properties go out in the same request batch as FLTK's map, before
     * the window manager gets to look at the window. */
    XClassHint hint;
    char name[] = "xmel";
    char cls[] = "Xmel";
    hint.res_name = name;
    hint.res_class = cls;
    XSetClassHint(fl_display, fl_xid(w), &hint);
    if (!w->border()) {
        /* FLTK keeps borderless windows out of the taskbar; the indicator
         * belongs in it and in the window list.  The property goes before
         * the window manager reads it, and the request covers the case
         * that it read it already. */
        XDeleteProperty(fl_display, fl_xid(w), AtomOf("_NET_WM_STATE"));
        SendRootMessage(fl_xid(w), AtomOf("_NET_WM_STATE"), 0 /* remove */,
                        static_cast<long>(AtomOf("_NET_WM_STATE_SKIP_TASKBAR")), 0);
    }
    if (!dialog) {
        /* The indicator's role, which window manager rules can match
         * without catching the dialogs of the same class. */
        static const char role[] = "indicator";
        XChangeProperty(fl_display, fl_xid(w), AtomOf("WM_WINDOW_ROLE"), XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(role), int(sizeof role - 1));
    }
    if (dialog) {
        /* A title bar and a border; it can be moved and closed, but has
         * no window menu and cannot be sized, minimised or maximised. */
        enum { kFunctions = 1, kDecorations = 2, kFuncMove = 4, kFuncClose = 32, kDecorBorder = 2, kDecorTitle = 8 };
        long hints[5] = {kFunctions | kDecorations, kFuncMove | kFuncClose, kDecorBorder | kDecorTitle, 0, 0};
        Atom a = AtomOf("_MOTIF_WM_HINTS");
        XChangeProperty(fl_display, fl_xid(w), a, a, 32, PropModeReplace, reinterpret_cast<unsigned char*>(hints), 5);
    }
    XFlush(fl_display);
}

void MarkTransient(Fl_Window* dialog, Fl_Window* owner) {
    if (DisplayGone() || !dialog->shown()) return;
    Window xid = fl_xid(dialog);
    Window now = 0;
    if (!XGetTransientForHint(fl_display, xid, &now)) now = 0;
    Window want = owner && owner->shown() ? fl_xid(owner) : 0;
    if (now != want) {
        if (want)
            XSetTransientForHint(fl_display, xid, want);
        else
            XDeleteProperty(fl_display, xid, XA_WM_TRANSIENT_FOR);
    }
    /* _NET_WM_STATE_MODAL, added the way a client changes the state of a
     * mapped window. */
    SendRootMessage(xid, AtomOf("_NET_WM_STATE"), 1 /* add */, static_cast<long>(AtomOf("_NET_WM_STATE_MODAL")), 0);
    XFlush(fl_display);
}

void FrameWindow::SetDesktopStates() {
    /* On every workspace, in the taskbar (FLTK's default for a borderless
     * window is to keep it out) but out of the pagers, and in the above
     * layer when float-on-top asked for it. */
    std::vector<Atom> states;
    if (g_wm.sticky) states.push_back(AtomOf("_NET_WM_STATE_STICKY"));
    if (g_wm.skipPager) states.push_back(AtomOf("_NET_WM_STATE_SKIP_PAGER"));
    if (g_wm.above && above_) states.push_back(AtomOf("_NET_WM_STATE_ABOVE"));
    Window xid = fl_xid(this);
    XChangeProperty(fl_display, xid, AtomOf("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(states.data()), static_cast<int>(states.size()));
    if (g_wm.desktop) {
        long all = 0xFFFFFFFFL;
        XChangeProperty(fl_display, xid, AtomOf("_NET_WM_DESKTOP"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&all), 1);
    }
}

void FrameWindow::NoteMapped() {
    /* A window manager that read the states before they were set learns
     * them now, the way a client changes the states of a mapped window
     * (source 1: an application). */
    Window xid = fl_xid(this);
    Atom state = AtomOf("_NET_WM_STATE");
    if (g_wm.sticky || g_wm.skipPager)
        SendRootMessage(xid, state, 1 /* add */, g_wm.sticky ? long(AtomOf("_NET_WM_STATE_STICKY")) : 0,
                        g_wm.skipPager ? long(AtomOf("_NET_WM_STATE_SKIP_PAGER")) : 0, 1);
    if (g_wm.desktop) SendRootMessage(xid, AtomOf("_NET_WM_DESKTOP"), 0xFFFFFFFFL, 1, 0);
    if (g_wm.above && above_) SendRootMessage(xid, state, 1, long(AtomOf("_NET_WM_STATE_ABOVE")), 0, 1);
    covered_ = false;
    XFlush(fl_display);
}

void FrameWindow::NoteVisibility(int state) {
    bool covered = state != VisibilityUnobscured;
    /* A new cover (not the one a raise already answered) is worth one
     * more raise: at the next tick, or for a frame that floats without
     * ticks, now. */
    if (covered && !covered_) raisedForCover_ = false;
    covered_ = covered;
    if (covered_ && !raisedForCover_ && Held() && shown() && visible()) RaiseForCover();
}

void FrameWindow::RaiseForCover() {
    constexpr uint64_t kSpacingMs = 500;
    uint64_t now = core::NowMs();
    if (lastCoverRaiseMs_ != 0 && now - lastCoverRaiseMs_ < kSpacingMs) {
        if (!coverRaiseDue_) {
            coverRaiseDue_ = true;
            Fl::add_timeout(static_cast<double>(kSpacingMs - (now - lastCoverRaiseMs_)) / 1000.0, CoverRaiseDue, this);
        }
        return;
    }
    lastCoverRaiseMs_ = now;
    FloatRaise(this);
    XFlush(fl_display);
}

void FrameWindow::CoverRaiseDue(void* pv) {
    auto* w = static_cast<FrameWindow*>(pv);
    w->coverRaiseDue_ = false;
    if (w->covered_ && !w->raisedForCover_ && w->Held() && w->shown() && w->visible()) w->RaiseForCover();
}

void FrameWindow::NoteUserTime() {
    /* The time of the user's last input in the frame, which window
     * managers with focus-stealing prevention weigh against other
     * windows'. */
    long t = static_cast<long>(fl_event_time);
    if (t) {
        XChangeProperty(fl_display, fl_xid(this), AtomOf("_NET_WM_USER_TIME"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&t), 1);
    }
}

void FrameWindow::SetAbove(bool on) {
    if (above_ == on) return;
    above_ = on;
    if (shown() && visible())
        SendRootMessage(fl_xid(this), AtomOf("_NET_WM_STATE"), on ? 1 : 0, long(AtomOf("_NET_WM_STATE_ABOVE")), 0, 1);
}

void FrameWindow::FloatTick() {
    lastTickMs_ = core::NowMs();
    /* sway keeps floating windows over the tiled ones itself, and takes
     * a stacking request for a move to the middle of the screen. */
    if (g_wm.keepsPlaces) return;
    if (g_wm.above) {
        /* The window manager keeps the frame over the normal windows; a
         * tick only asks once, and restacks only when something of the
         * same layer covers the frame (told by VisibilityNotify), once
         * per cover. */
        if (!above_) {
            SetAbove(true);
        } else if (covered_ && !raisedForCover_) {
            raisedForCover_ = true;
            XRaiseWindow(fl_display, fl_xid(this));
        }
        return;
    }
    /* No above layer: a stacking request alone, unless the window
     * manager's stacking order has the frame on top already. */
    if (!OnTopAlready(fl_xid(this))) XRaiseWindow(fl_display, fl_xid(this));
}

void FrameWindow::ExpireAbove(uint64_t now) {
    /* Float-on-top comes as ticks; when they stop (the setting was
     * cleared), the frame leaves the above layer. */
    if (above_ && !floating_ && now - lastTickMs_ > kFloatLapseMs) SetAbove(false);
}

void FrameWindow::SetFloat(bool on) {
    floating_ = on;
    /* Asked again when on: a window manager that took over since has
     * not heard it. */
    if (on) above_ = false;
    SetAbove(on && g_wm.above);
}

bool FrameWindow::Held() const { return floating_ && g_wm.above; }

}  // namespace platform::x11
