/*
 * x11.cpp - the real display backend: FLTK 1.3 on X11.
 *
 * This file holds the connection, the screen's size and scale and the
 * operations table; the frames live in x11_frame.cpp, their input and the
 * server's events in x11_events.cpp, what they tell the window manager in
 * x11_ewmh.cpp, and menus, dialogs, the tooltip and the tracking outline
 * in x11_menu.cpp, x11_dialog.cpp, x11_tooltip.cpp and x11_track.cpp.
 *
 * Double-click detection is the core's, from the press times.  The core's
 * loop waits in Fl::wait, and other threads wake it with Fl::awake.
 *
 * When the X connection breaks (the session ends), Xlib's I/O error
 * handler hands over to core::DisplayLost, which saves and ends the
 * program; from then on every operation here is a no-op.  A frame's
 * window destroyed by another client ends the program the same way.
 */
#include <X11/Xlib.h>
#include <X11/Xresource.h>

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>

#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "platform/backend/core.h"
#include "platform/backend/x11_internal.h"
#include "platform/trace.h"

namespace platform::x11 {
namespace {

bool g_open = false;
bool g_gone = false;
int g_scale = 1;
/* The double-click time: PM's usual half second. */
constexpr ULONG kDoubleClickMs = 500;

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
    Warn("X error \"%s\" (request %d.%d, resource 0x%lx)%s", text, e->request_code, e->minor_code, e->resourceid,
         gone ? ": the window is gone" : "");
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

}  // namespace

void FrameWindowLost() {
    /* FLTK does not survive a window of its own destroyed under it (the
     * next hide or redraw ends in a crash), and the indicator without its
     * frame is no indicator: the program ends as at the end of the
     * session, saving first.  The connection still works, but nothing may
     * use it any more. */
    g_gone = true;
    platform::core::DisplayLost();
    _exit(1);
}

/* ---- Shared helpers ---------------------------------------------------- */

bool DisplayGone() { return g_gone || !g_open; }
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

bool Button1Down() {
    if (DisplayGone()) return false;
    Window root, child;
    int rx, ry, wx, wy;
    unsigned int mask = 0;
    XQueryPointer(fl_display, RootWindow(fl_display, fl_screen), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return (mask & Button1Mask) != 0;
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
    WmStateInit(d);
    WatchEvents(d);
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
        for (auto& [h, w] : Frames()) {
            w->hide();
            delete w;
        }
        Frames().clear();
        XSync(fl_display, False);
    } else {
        Frames().clear();
    }
}

void GetScreenSize(LONG* cx, LONG* cy) {
    int w, h;
    ScreenSize(&w, &h);
    *cx = w;
    *cy = h;
}

ULONG DoubleClickMs() { return kDoubleClickMs; }

void Wait(long timeoutMs) {
    if (DisplayGone()) {
        if (timeoutMs > 0) usleep(static_cast<useconds_t>(std::min<long>(timeoutMs, 100)) * 1000);
        return;
    }
    bool pending = false;
    uint64_t now = core::NowMs();
    for (auto& [h, w] : Frames()) {
        pending |= w->ActivationPending();
        if (w->shown()) w->ExpireAbove(now);
    }
    if (pending) {
        /* An activation waits for the window manager to map the frame,
         * which is soon: look again shortly. */
        Fl::wait(timeoutMs < 0 || timeoutMs > 20 ? 0.02 : static_cast<double>(timeoutMs) / 1000.0);
        for (auto& [h, w] : Frames()) w->ActivateIfMapped();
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
    .frame_float = FrameFloat,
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
