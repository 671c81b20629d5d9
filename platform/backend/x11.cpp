/*
 * x11.cpp - the real display backend: FLTK 1.3 on X11.
 *
 * This file holds the connection, the frame windows and the operations
 * table; menus, dialogs and the tracking outline live in x11_menu.cpp,
 * x11_dialog.cpp and x11_track.cpp.
 *
 * A frame is one borderless, still managed, top-level FLTK window whose
 * whole area is the client: it shows the client's framebuffer pixel for
 * pixel (or replicated on a high-density screen) and turns pointer and
 * keyboard events into the core's input calls, in window coordinates
 * with y upwards.  Double-click detection is the core's, from the press
 * times.  The core's loop waits in Fl::wait, and other threads wake it
 * with Fl::awake.
 *
 * When the X connection breaks (the session ends), Xlib's I/O error
 * handler hands over to core::DisplayLost, which saves and ends the
 * program; from then on every operation here is a no-op.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>

#include <FL/Fl.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "platform/backend/core.h"
#include "platform/backend/x11_internal.h"
#include "platform/bitmap.h"
#include "platform/pmres.h"

namespace platform::x11 {
namespace {

bool g_open = false;
bool g_gone = false;
int g_scale = 1;
/* The double-click time: the platform's usual half second. */
constexpr ULONG kDoubleClickMs = 500;
/* Float-on-top ticks come twice a second; three missed ones mean the
 * setting is off. */
constexpr uint64_t kFloatLapseMs = 1500;
/* How long after a map a move by the window manager is taken back. */
constexpr uint64_t kMapSettleMs = 1000;

std::map<HWND, FrameWindow*> g_frames;
bool g_frameRaisePending = false;

/* X errors.  Windows can vanish under the program's feet (a dialog
 * destroyed by another client or a misbehaving window manager), and the
 * requests already on their way to them then fail: BadWindow,
 * BadDrawable, or the double-buffer extension's BadBuffer during a redraw.
 * None of that is a reason to end; each kind of error is told once on
 * stderr, and the program goes on.  Only the loss of the connection
 * itself (the I/O error handler below) ends it. */
int g_dbeFirstError = -1;

int OnXError(Display* d, XErrorEvent* e) {
    static std::set<std::pair<int, int>> told; /* (error, request) */
    if (!told.insert({e->error_code, e->request_code}).second) return 0;
    char text[160] = "";
    XGetErrorText(d, e->error_code, text, sizeof text);
    bool gone = e->error_code == BadWindow || e->error_code == BadDrawable ||
                (g_dbeFirstError >= 0 && e->error_code == g_dbeFirstError);
    std::fprintf(stderr, "xmel: X error \"%s\" (request %d.%d, resource 0x%lx)%s\n", text, e->request_code,
                 e->minor_code, e->resourceid, gone ? ": the window is gone" : "");
    return 0;
}

int OnIoError(Display*) {
    /* The server is gone: nothing may talk to it again.  The core ends
     * the program (Xlib would exit if this returned). */
    g_gone = true;
    platform::core::DisplayLost();
    _exit(1);
}

/* "Xft.dpi" from the resource database the desktop loaded on the root
 * window, or 0 when there is none. */
double ResourceDpi(Display* d) {
    const char* rms = XResourceManagerString(d);
    if (!rms) return 0;
    XrmInitialize();
    XrmDatabase db = XrmGetStringDatabase(rms);
    if (!db) return 0;
    char* type = nullptr;
    XrmValue value{};
    double dpi = 0;
    if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr) dpi = std::atof(value.addr);
    XrmDestroyDatabase(db);
    return dpi;
}

int ChooseScale(Display* d) {
    if (const char* s = std::getenv("XMEL_SCALE"); s && *s) {
        int v = std::atoi(s);
        return v >= 2 ? 2 : 1;
    }
    return ResourceDpi(d) >= 144.0 ? 2 : 1;
}

Atom AtomOf(const char* name) { return XInternAtom(fl_display, name, False); }

/* ---- What the window manager supports ---------------------------------- */
/* The EWMH states the frame asks for where the window manager lists them
 * in _NET_SUPPORTED on the root window.  Read at start and again whenever
 * the property changes (another window manager took over). */
struct WmSupport {
    bool above = false;
    bool sticky = false;
    bool skipPager = false;
    bool desktop = false;
};
WmSupport g_wm;
Atom g_atomSupported = None;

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
}

/* ---- The window manager's stacking order ------------------------------- */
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

FrameWindow* FrameOfXid(Window xid) {
    for (auto& [h, w] : g_frames)
        if (w->shown() && fl_xid(w) == xid) return w;
    return nullptr;
}

int OnSystemEvent(void* event, void*) {
    const auto* ev = static_cast<const XEvent*>(event);
    Window root = RootWindow(fl_display, fl_screen);
    switch (ev->type) {
    case PropertyNotify:
        if (ev->xproperty.window == root && ev->xproperty.atom == g_atomStacking) g_stackingRead = false;
        if (ev->xproperty.window == root && ev->xproperty.atom == g_atomSupported) ReadSupported();
        break;
    case VisibilityNotify:
        if (FrameWindow* w = FrameOfXid(ev->xvisibility.window)) w->NoteVisibility(ev->xvisibility.state);
        break;
    case MapNotify:
        if (FrameWindow* w = FrameOfXid(ev->xmap.window))
            w->NoteMapped();
        else
            DialogWindowMapped(ev->xmap.window);
        break;
    case UnmapNotify:
        if (FrameWindow* w = FrameOfXid(ev->xunmap.window)) w->NoteVisibility(VisibilityFullyObscured);
        break;
    case DestroyNotify:
        DialogWindowDestroyed(ev->xdestroywindow.window);
        break;
    default:
        break;
    }
    return 0; /* FLTK handles every event as before */
}

void WatchStacking(Display* d) {
    g_atomStacking = XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False);
    Window root = RootWindow(d, DefaultScreen(d));
    XWindowAttributes wa;
    long mask = XGetWindowAttributes(d, root, &wa) ? wa.your_event_mask : 0;
    XSelectInput(d, root, mask | PropertyChangeMask);
    Fl::add_system_handler(OnSystemEvent, nullptr);
    g_stackingRead = false;
}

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

/* The frames' icon resource, which the dialogs carry too. */
ULONG g_iconId = 0;

}  // namespace

/* Every image of the pointer resource, at its own size, as _NET_WM_ICON. */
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

namespace {}  // namespace

/* ---- Shared helpers ---------------------------------------------------- */

void SendRootMessage(unsigned long w, const char* type, long d0, long d1, long d2, long d3) {
    SendRootMessage(Window(w), AtomOf(type), d0, d1, d2, d3);
}

bool DisplayGone() { return g_gone || !g_open; }
ULONG AppIconId() { return g_iconId; }
int Scale() { return g_scale; }

void ScreenSize(int* w, int* h) {
    /* Once the display is gone, the size it last had. */
    static int s_lastW = 1024, s_lastH = 768;
    *w = s_lastW;
    *h = s_lastH;
    if (DisplayGone()) return;
    /* The root window, not one monitor: the desktop spans them all.  The
     * geometry is asked each time, since the screen may be resized. */
    Window root = RootWindow(fl_display, fl_screen), rootRet;
    int x, y;
    unsigned int rw, rh, bw, depth;
    if (XGetGeometry(fl_display, root, &rootRet, &x, &y, &rw, &rh, &bw, &depth)) {
        *w = s_lastW = static_cast<int>(rw);
        *h = s_lastH = static_cast<int>(rh);
    }
}

int ScreenHeight() {
    int w, h;
    ScreenSize(&w, &h);
    return h;
}

FrameWindow* FindFrame(HWND frame) {
    auto it = g_frames.find(frame);
    return it == g_frames.end() ? nullptr : it->second;
}

FrameWindow* FindFrameOfClient(HWND client) {
    for (auto& [h, w] : g_frames)
        if (w->client() == client) return w;
    return nullptr;
}

bool Button1Down() {
    if (DisplayGone()) return false;
    Window root, child;
    int rx, ry, wx, wy;
    unsigned int mask = 0;
    XQueryPointer(fl_display, RootWindow(fl_display, fl_screen), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return (mask & Button1Mask) != 0;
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

std::vector<char> MnemonicLabel(const char* text) {
    std::vector<char> out;
    if (text) {
        for (const char* p = text; *p; ++p) {
            if (*p == '~') {
                out.push_back('&');
            } else if (*p == '&') {
                out.push_back('&');
                out.push_back('&');
            } else {
                out.push_back(*p);
            }
        }
    }
    out.push_back('\0');
    return out;
}

int MnemonicKey(const char* text) {
    if (!text) return 0;
    const char* t = std::strchr(text, '~');
    if (!t || !t[1]) return 0;
    return std::tolower(static_cast<unsigned char>(t[1]));
}

void FontFromName(const char* pszFont, int* font, int* size) {
    /* Point sizes at the usual 96 dpi; "Tms Rmn" and its kin are Times,
     * "Courier" Courier, everything else (Helv, System) Helvetica. */
    *font = FL_HELVETICA;
    *size = 12;
    if (!pszFont) {
        *size *= g_scale;
        return;
    }
    char* end = nullptr;
    long pt = std::strtol(pszFont, &end, 10);
    if (end && *end == '.' && pt > 0 && pt < 100)
        *size = static_cast<int>(std::lround(static_cast<double>(pt) * 96.0 / 72.0));
    const char* name = end && *end == '.' ? end + 1 : pszFont;
    if (std::strncmp(name, "Tms", 3) == 0 || std::strncmp(name, "Times", 5) == 0)
        *font = FL_TIMES;
    else if (std::strncmp(name, "Cour", 4) == 0)
        *font = FL_COURIER;
    *size *= g_scale;
}

/* ---- Frames ------------------------------------------------------------ */

FrameWindow::FrameWindow(HWND frame, HWND client, const char* title)
    : Fl_Window(0, 0, 60 * g_scale, 25 * g_scale), frame_(frame), client_(client) {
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

void FrameWindow::ClientPoint(int ex, int ey, LONG* x, LONG* y) const {
    /* X11 row r becomes y = height - 1 - r, the height being the
     * picture's (which lies in the window's top-left corner, however
     * large the window manager made the window); on a scaled screen both
     * are divided, rounding towards minus infinity so that points just
     * outside the picture stay outside. */
    int fx = ex, fy = picH_ - 1 - ey;
    auto divFloor = [](int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
    *x = divFloor(fx, g_scale);
    *y = divFloor(fy, g_scale);
}

int FrameWindow::handle(int event) {
    LONG x = 0, y = 0;
    switch (event) {
    case FL_PUSH:
        NoteUserTime();
        if (!enabled_) return 1;
        ClientPoint(Fl::event_x(), Fl::event_y(), &x, &y);
        if (Fl::event_button() == FL_LEFT_MOUSE) {
            NotePress(client_, Fl::event_x_root(), Fl::event_y_root());
            core::PointerPress(client_, x, y);
        }
        return 1;
    case FL_RELEASE:
        if (!enabled_) return 1;
        ClientPoint(Fl::event_x(), Fl::event_y(), &x, &y);
        if (Fl::event_button() == FL_LEFT_MOUSE) {
            NoteRelease(Fl::event_x_root(), Fl::event_y_root());
            core::PointerRelease(client_, x, y);
        } else if (Fl::event_button() == FL_RIGHT_MOUSE) {
            /* The platform's button 2 is X11's button 3; the menu comes
             * with the click, so that the release cannot pick an item. */
            core::ContextMenu(client_, x, y, false);
        }
        return 1;
    case FL_KEYBOARD:
    case FL_SHORTCUT: {
        NoteUserTime();
        if (!enabled_) return 1;
        int key = Fl::event_key();
        bool menuKey = key == FL_Menu || (key == FL_F + 10 && (Fl::event_state() & FL_SHIFT));
        if (menuKey) {
            /* From the keyboard the menu opens over the window: at the
             * pointer when it is inside, else at the window's middle. */
            int mx = Fl::event_x(), my = Fl::event_y();
            if (mx < 0 || my < 0 || mx >= picW_ || my >= picH_) {
                mx = picW_ / 2;
                my = picH_ / 2;
            }
            ClientPoint(mx, my, &x, &y);
            core::ContextMenu(client_, x, y, true);
        }
        /* Every key is the indicator's: none may reach FLTK's default of
         * closing a window on Esc. */
        return 1;
    }
    case FL_DRAG:
        NoteDrag(Fl::event_x_root(), Fl::event_y_root());
        return 1;
    case FL_ENTER:
    case FL_MOVE:
        /* The tooltip's rest (FL_MOVE comes only with no button held). */
        if (enabled_) {
            ClientPoint(Fl::event_x(), Fl::event_y(), &x, &y);
            core::PointerMoved(client_, x, y);
        }
        return 1;
    case FL_LEAVE:
        core::PointerLeft(client_);
        return 1;
    case FL_FOCUS:
    case FL_UNFOCUS:
        return 1;
    default:
        return Fl_Window::handle(event);
    }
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
    int s = g_scale;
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
    placing_ = true;
    lastAsked_ = {x, top};
    asked_.emplace_back(x, top);
    if (asked_.size() > 32) asked_.pop_front();
    /* The place is the program's, not the window manager's to choose. */
    force_position(1);
    resize(x, top, w, h);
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
    /* The server tells of every move, ours too and late: a place we
     * asked for (and the older ones before it) is ours.  Any other is the
     * window manager's (a keyboard move, a placement rule, or its answer
     * to our request), which the core must know, so that the position
     * saved is where the window really is. */
    for (size_t i = 0; i < asked_.size(); ++i) {
        if (asked_[i].first == X && asked_[i].second == Y) {
            asked_.erase(asked_.begin(), asked_.begin() + long(i) + 1);
            return;
        }
    }
    asked_.clear();
    if (replaceOnce_ && core::NowMs() - mapTimeMs_ < kMapSettleMs) {
        /* Right after the map the window manager moved the frame by
         * itself (a border it took off again, a title it thought of):
         * the place is still the program's, once.  Saving the window
         * manager's place would move the indicator on every start. */
        replaceOnce_ = false;
        asked_.push_back(lastAsked_);
        XMoveWindow(fl_display, fl_xid(this), lastAsked_.first, lastAsked_.second);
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
    SendRootMessage(fl_xid(this), AtomOf("_NET_ACTIVE_WINDOW"), 2, static_cast<long>(fl_event_time), 0);
    XFlush(fl_display);
}

void FrameWindow::ShowFrame() {
    bool first = !shown();
    /* The desktop states go on the window before the window manager looks
     * at the map (a window withdrawn loses them). */
    if (!first) SetDesktopStates();
    replaceOnce_ = true;
    mapTimeMs_ = core::NowMs();
    show();
    if (first) {
        FixWindowProperties(this, false);
        SetDesktopStates();
        SetSizeHints();
        /* Whether anything covers the frame, told by the server as it
         * happens, so that a float-on-top tick need not ask. */
        XWindowAttributes a;
        long mask = XGetWindowAttributes(fl_display, fl_xid(this), &a) ? a.your_event_mask : 0;
        XSelectInput(fl_display, fl_xid(this), mask | VisibilityChangeMask);
    }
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
     * more raise. */
    if (covered && !covered_) raisedForCover_ = false;
    covered_ = covered;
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
    if (above_ && now - lastTickMs_ > kFloatLapseMs) SetAbove(false);
}

namespace {

/* ---- The operations ---------------------------------------------------- */

bool Init() {
    if (g_open) return true;
    /* Open the display ourselves: FLTK's own open ends the process when
     * there is no display, and the caller wants to be told. */
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    fl_open_display(d);
    XSetIOErrorHandler(OnIoError);
    XSetErrorHandler(OnXError);
    int opcode = 0, firstEvent = 0;
    if (XQueryExtension(d, "DOUBLE-BUFFER", &opcode, &firstEvent, &g_dbeFirstError) == False) g_dbeFirstError = -1;
    g_atomSupported = XInternAtom(d, "_NET_SUPPORTED", False);
    ReadSupported();
    WatchStacking(d);
    Fl::lock(); /* lets other threads wake the loop with Fl::awake */
    g_scale = ChooseScale(d);
    platform::core::SetClientScale(g_scale);
    g_open = true;
    g_gone = false;
    return true;
}

void Term() {
    if (!g_open) return;
    MenuClose();
    TipDestroy();
    DialogDestroyAll();
    if (!g_gone) {
        for (auto& [h, w] : g_frames) {
            w->hide();
            delete w;
        }
        g_frames.clear();
        XSync(fl_display, False);
    } else {
        g_frames.clear();
    }
}

void GetScreenSize(LONG* cx, LONG* cy) {
    int w, h;
    ScreenSize(&w, &h);
    *cx = w;
    *cy = h;
}

ULONG DoubleClickMs() { return kDoubleClickMs; }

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
    int W = std::max<LONG>(1, cx) * g_scale, H = std::max<LONG>(1, cy) * g_scale;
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
        XRaiseWindow(fl_display, fl_xid(w));
        w->Activate();
    } else if (MenuIsOpen() || TrackIsRunning()) {
        /* The raise would go over the open menu (the window manager
         * restacks the frame above everything); it comes when the menu
         * closes. */
        g_frameRaisePending = true;
    } else {
        /* Neither way moves the focus: no activation, no focus request. */
        w->FloatTick();
    }
    XFlush(fl_display);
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

void Wait(long timeoutMs) {
    if (DisplayGone()) {
        if (timeoutMs > 0) usleep(static_cast<useconds_t>(std::min<long>(timeoutMs, 100)) * 1000);
        return;
    }
    bool pending = false;
    uint64_t now = core::NowMs();
    for (auto& [h, w] : g_frames) {
        pending |= w->ActivationPending();
        if (w->shown()) w->ExpireAbove(now);
    }
    if (pending) {
        /* An activation waits for the window manager to map the frame,
         * which is soon: look again shortly. */
        Fl::wait(timeoutMs < 0 || timeoutMs > 20 ? 0.02 : static_cast<double>(timeoutMs) / 1000.0);
        for (auto& [h, w] : g_frames) w->ActivateIfMapped();
        return;
    }
    if (timeoutMs < 0)
        Fl::wait();
    else
        Fl::wait(static_cast<double>(timeoutMs) / 1000.0);
}

void Wake() {
    if (g_open && !g_gone) Fl::awake(static_cast<void*>(nullptr));
}

void PopupMenu(HWND owner, const MENUTEMPLATE* menu, LONG x, LONG y, ULONG fs) {
    if (DisplayGone()) return;
    MenuPopup(owner, menu, x, y, fs);
}

void PopupClose() { MenuClose(); }

BOOL Track(TRACKINFO* pti) {
    if (DisplayGone() || !pti) return FALSE;
    return TrackRect(pti);
}

void DlgUnits(LONG* cxChar, LONG* cyChar) { DialogUnits(cxChar, cyChar); }

void DlgCreate(HWND dlg, HWND ownerFrame, const DLGTEMPLATE* tmpl, LONG x, LONG y, LONG cx, LONG cy) {
    if (DisplayGone()) return;
    DialogCreate(dlg, ownerFrame, tmpl, x, y, cx, cy);
}

void DlgDestroy(HWND dlg) { DialogDestroy(dlg); }

void DlgUpdate(HWND dlg, ULONG idItem) {
    if (DisplayGone()) return;
    DialogUpdate(dlg, idItem);
}

const Backend kBackend = {
    .name = "x11",
    .init = Init,
    .term = Term,
    .screen_size = GetScreenSize,
    .double_click_ms = DoubleClickMs,
    .frame_create = FrameCreate,
    .frame_destroy = FrameDestroy,
    .frame_place = FramePlace,
    .frame_raise = FrameRaise,
    .frame_enable = FrameEnable,
    .present = Present,
    .wait = Wait,
    .wake = Wake,
    .popup_menu = PopupMenu,
    .popup_close = PopupClose,
    .track_rect = Track,
    .dialog_units = DlgUnits,
    .dialog_create = DlgCreate,
    .dialog_destroy = DlgDestroy,
    .dialog_update = DlgUpdate,
    .tip_show = TipShow,
    .tip_hide = TipHide,
    .menu_open = MenuIsOpen,
};

}  // namespace

void FlushPendingRaise() {
    if (g_frameRaisePending && !DisplayGone()) {
        g_frameRaisePending = false;
        for (auto& [h, w] : g_frames)
            if (w->shown() && w->visible()) w->FloatTick();
        XFlush(fl_display);
    }
}

}  // namespace platform::x11

/* The module's entries (the rest of the module is hidden). */
extern "C" __attribute__((visibility("default"))) const platform::Backend* xmelX11Backend(void) {
    /* Tasks open X connections of their own (the keyboard bell), so Xlib
     * is made thread-safe before the display opens. */
    XInitThreads();
    return &platform::x11::kBackend;
}

/* For the tests that look at the frames the backend made. */
extern "C" __attribute__((visibility("default"))) const XMELX11TESTAPI* xmelX11Test(void) {
    using platform::x11::FindFrame;
    static const XMELX11TESTAPI api = {
        [](HWND frame) -> unsigned long {
            platform::x11::FrameWindow* w = FindFrame(frame);
            return w && w->shown() ? fl_xid(w) : 0;
        },
        [](HWND frame) {
            platform::x11::FrameWindow* w = FindFrame(frame);
            return !w || w->ActivationPending();
        },
        platform::x11::Scale,
        platform::x11::TipXid,
    };
    return &api;
}
