/*
 * x11_util.h - what the X11 backend tests share: the rule that they
 * need the private X server of scripts/with-x.sh, a lock that keeps test
 * processes from sharing that display at the same time (the pointer, the
 * focus and the stacking order are the whole screen's), an observer with
 * its own X connection that looks at the screen as another client would,
 * xdotool for input, and a loop pump with a deadline for events that come
 * from outside.
 *
 * Header only: each test program includes it once.
 */
#ifndef XMEL_TEST_X11_UTIL_H
#define XMEL_TEST_X11_UTIL_H

/* GoogleTest first: Xlib's macros (None, Bool) would break its names. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/backend/backend.h"
#include "platform/backend/core.h"
#include "platform/backend/x11_internal.h"
#include "platform/bitmap.h"
#include "platform/doscalls.h"
#include "platform/modules.h"
#include "platform/pmwin.h"
#include "support/actions_support.h"
#include "support/picture.h"

#include <FL/x.H>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace x11test {

/* Use the real backend in this process: before the first WinInitialize. */
inline HAB InitX11() {
    static HAB hab = NULLHANDLE;
    if (!hab) {
        setenv("XMEL_BACKEND", "x11", 1);
        hab = WinInitialize(0);
        WinCreateMsgQueue(hab, 0);
    }
    return hab;
}

/* Run a command; its exit status, or -1. */
inline int RunCommand(const std::string& cmd) {
    int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline int Xdo(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline int Xdo(const char* fmt, ...) {
    char args[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(args, sizeof args, fmt, ap);
    va_end(ap);
    return RunCommand(std::string("xdotool ") + args);
}

/* The same without waiting for it, for input that the program must take
 * while xdotool still runs: a character that is not on the keyboard is
 * typed through a key that xdotool maps for the moment, and gone again
 * when it ends. */
inline pid_t XdoAsync(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string prog = "xdotool";
    argv.push_back(prog.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execvp("xdotool", argv.data());
        _exit(127);
    }
    return pid;
}
/* Whether it has ended (and then it is reaped). */
inline bool Ended(pid_t pid) {
    int st;
    return pid <= 0 || waitpid(pid, &st, WNOHANG) == pid;
}

/* Let the loop handle display events and messages until pred holds, for
 * at most ms of real time.  (The wait is for the X server and the window
 * manager, which live on real time.) */
inline bool Pump(const std::function<bool()>& pred, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        platform::core::RunUntilIdle();
        if (pred()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        platform::GetBackend()->wait(10);
    }
}

/* Let everything settle: handle what comes within ms. */
inline void Settle(int ms = 150) {
    Pump([] { return false; }, ms);
}

/* What the tests may ask of the backend, from its module (the same one
 * the window core loaded); nullptr when it cannot be loaded. */
inline const XMELX11TESTAPI* X11Test() {
    static const XMELX11TESTAPI* api = []() -> const XMELX11TESTAPI* {
        CHAR szFailure[64];
        HMODULE hmod = NULLHANDLE;
        void* pfn = nullptr;
        if (DosLoadModule(szFailure, sizeof szFailure, XMEL_X11_MODULE, &hmod) != NO_ERROR ||
            DosQueryProcAddr(hmod, 0, XMEL_X11_TEST_ENTRY, &pfn) != NO_ERROR)
            return nullptr;
        return reinterpret_cast<const XMELX11TESTAPI* (*)()>(pfn)();
    }();
    return api;
}

inline Window FrameXid(HWND frame) {
    const XMELX11TESTAPI* api = X11Test();
    return api ? api->FrameXid(frame) : 0;
}

/* True while the frame's activation waits for the window manager, and for
 * no frame at all. */
inline bool ActivationPending(HWND frame) {
    const XMELX11TESTAPI* api = X11Test();
    return !api || api->ActivationPending(frame);
}

inline int Scale() {
    const XMELX11TESTAPI* api = X11Test();
    return api ? api->Scale() : 0;
}

/* Windows come and go under the observer's feet (a dialog closes while
 * its properties are read): its errors are expected and ignored, while
 * those of the program's own connection go to FLTK's handler as before. */
inline int (*g_previousErrorHandler)(Display*, XErrorEvent*) = nullptr;
inline int ObserverErrors(Display* d, XErrorEvent* e) {
    if (d == fl_display && g_previousErrorHandler) return g_previousErrorHandler(d, e);
    return 0;
}

/* Another client on the same display, looking at what the user sees. */
class Observer {
public:
    Observer() : d_(XOpenDisplay(nullptr)) {
        static bool installed = false;
        if (!installed) {
            installed = true;
            g_previousErrorHandler = XSetErrorHandler(ObserverErrors);
        }
    }
    ~Observer() {
        if (d_) XCloseDisplay(d_);
    }
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;

    Display* dpy() const { return d_; }
    Window root() const { return DefaultRootWindow(d_); }
    int width() const { return DisplayWidth(d_, DefaultScreen(d_)); }
    int height() const { return DisplayHeight(d_, DefaultScreen(d_)); }
    Atom atom(const char* n) const { return XInternAtom(d_, n, False); }

    /* Screen pixels as 0x00RRGGBB, top row first. */
    std::vector<uint32_t> Capture(int x, int y, int w, int h) const {
        std::vector<uint32_t> px;
        XSync(d_, False);
        XImage* img = XGetImage(d_, root(), x, y, w, h, AllPlanes, ZPixmap);
        if (!img) return px;
        px.reserve(size_t(w) * h);
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) px.push_back(uint32_t(XGetPixel(img, c, r)) & 0xFFFFFF);
        XDestroyImage(img);
        return px;
    }

    /* A window's place and size in root coordinates; false when it is not
     * viewable. */
    bool Geometry(Window w, int* x, int* y, int* cw, int* ch) const {
        XWindowAttributes a;
        if (!w || !XGetWindowAttributes(d_, w, &a) || a.map_state != IsViewable) return false;
        Window child;
        XTranslateCoordinates(d_, w, root(), 0, 0, x, y, &child);
        *cw = a.width;
        *ch = a.height;
        return true;
    }

    std::vector<unsigned long> Cardinals(Window w, const char* prop, Atom type = AnyPropertyType) const {
        std::vector<unsigned long> out;
        Atom actual;
        int format;
        unsigned long n, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d_, w, atom(prop), 0, 1 << 22, False, type, &actual, &format, &n, &after, &data) ==
                Success &&
            data && format == 32) {
            /* Xlib hands 32-bit items over as longs, sign-extended. */
            auto* l = reinterpret_cast<unsigned long*>(data);
            for (unsigned long i = 0; i < n; ++i) out.push_back(l[i] & 0xFFFFFFFFul);
        }
        if (data) XFree(data);
        return out;
    }

    std::string Text(Window w, const char* prop) const {
        std::string out;
        Atom actual;
        int format;
        unsigned long n, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d_, w, atom(prop), 0, 1 << 16, False, AnyPropertyType, &actual, &format, &n, &after,
                               &data) == Success &&
            data && format == 8)
            out.assign(reinterpret_cast<char*>(data), n);
        if (data) XFree(data);
        return out;
    }

    /* Ask the window manager to activate w, as a pager would. */
    void Activate(Window w) const {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = 2;
        XSendEvent(d_, root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
        XFlush(d_);
    }

    std::vector<Window> Stacking() const {
        std::vector<Window> out;
        for (unsigned long v : Cardinals(root(), "_NET_CLIENT_LIST_STACKING")) out.push_back(Window(v));
        return out;
    }
    Window Active() const {
        auto v = Cardinals(root(), "_NET_ACTIVE_WINDOW");
        return v.empty() ? 0 : Window(v[0]);
    }

    /* The viewable override-redirect windows on the root, bottom first
     * (our menus and outlines: the window manager does not frame them). */
    std::vector<Window> OverrideWindows() const {
        std::vector<Window> out;
        Window r, p, *kids = nullptr;
        unsigned int n = 0;
        XSync(d_, False);
        if (!XQueryTree(d_, root(), &r, &p, &kids, &n)) return out;
        for (unsigned int i = 0; i < n; ++i) {
            XWindowAttributes a;
            /* (The window manager keeps a 1x1 one of its own off the
             * screen.) */
            if (XGetWindowAttributes(d_, kids[i], &a) && a.override_redirect && a.map_state == IsViewable &&
                a.width * a.height > 1 && a.x + a.width > 0 && a.y + a.height > 0)
                out.push_back(kids[i]);
        }
        if (kids) XFree(kids);
        return out;
    }

    /* Index of the root's child that holds w (its window manager frame,
     * or w itself), in the root's stacking order, bottom first; -1. */
    int StackIndex(Window w) const {
        Window top = w, r, p, *kids = nullptr;
        unsigned int n = 0;
        for (;;) {
            if (!XQueryTree(d_, top, &r, &p, &kids, &n)) return -1;
            if (kids) XFree(kids);
            kids = nullptr;
            if (p == r || p == 0) break;
            top = p;
        }
        if (!XQueryTree(d_, root(), &r, &p, &kids, &n)) return -1;
        int idx = -1;
        for (unsigned int i = 0; i < n; ++i)
            if (kids[i] == top) idx = int(i);
        if (kids) XFree(kids);
        return idx;
    }

private:
    Display* d_;
};

/* One test process at a time on a display: CTest runs tests in parallel,
 * and they all move the same pointer.  Held for the life of the process,
 * which runs one test under CTest.  Then wait until the window manager
 * has let go of the windows of the test before: X reuses the ids of a
 * client that has gone, and a window manager that still holds a stale
 * one treats the new window as the old. */
inline void LockDisplay() {
    static int fd = -1;
    if (fd >= 0) return;
    std::string d = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "none";
    for (char& c : d)
        if (c == '/' || c == ':' || c == '.') c = '_';
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/xmel-display" + d + ".lock";
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) flock(fd, LOCK_EX);
    Observer o;
    if (!o.dpy()) return;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!o.Cardinals(o.root(), "_NET_CLIENT_LIST").empty() && std::chrono::steady_clock::now() < end) usleep(10000);
}

/* A frame of the real backend with a window procedure that does nothing
 * of its own, created hidden; the observer beside it. */
inline MRESULT PlainProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) { return WinDefWindowProc(hwnd, msg, mp1, mp2); }

class PlainFrame : public ::testing::Test {
protected:
    void SetUp() override {
        XMEL_NEED_X();
        LockDisplay();
        hab_ = InitX11();
        ASSERT_NE(hab_, NULLHANDLE);
        ASSERT_NE(obs_.dpy(), nullptr);
        WinRegisterClass(hab_, "XPlain", PlainProc, 0, 0);
        ULONG fl = FCF_TASKLIST;
        frame_ = WinCreateStdWindow(HWND_DESKTOP, 0, &fl, "XPlain", "xMEL V1.03", 0, NULLHANDLE, 1, &client_);
        ASSERT_NE(frame_, NULLHANDLE);
    }

    void TearDown() override {
        if (frame_) WinDestroyWindow(frame_);
        frame_ = NULLHANDLE;
        if (hab_) Settle(50);
    }

    /* The frame with its lower-left corner at desktop (x, y), viewable. */
    void ShowFrame(LONG x, LONG y) {
        WinSetWindowPos(frame_, HWND_TOP, x, y, 60, 25, SWP_SIZE | SWP_MOVE | SWP_SHOW);
        int gx, gy, gw, gh;
        ASSERT_TRUE(Pump([&] {
            return obs_.Geometry(FrameXid(frame_), &gx, &gy, &gw, &gh) && gx == x && gy == obs_.height() - y - 25;
        })) << "the frame did not come up";
    }

    Observer obs_;
    HAB hab_ = NULLHANDLE;
    HWND frame_ = NULLHANDLE;
    HWND client_ = NULLHANDLE;
};

/* How two pictures differ: "" when equal, else the first differing pixel
 * and the count, and both pictures written as PNG files next to the log. */
inline std::string Difference(const std::vector<uint32_t>& expected, const std::vector<uint32_t>& actual, int w, int h,
                              const std::string& name) {
    if (expected.size() != size_t(w) * h || actual.size() != expected.size())
        return "captured " + std::to_string(actual.size()) + " pixels, expected " + std::to_string(expected.size());
    size_t bad = 0, first = 0;
    for (size_t i = 0; i < expected.size(); ++i)
        if (expected[i] != actual[i] && bad++ == 0) first = i;
    if (!bad) return "";
    std::string base = xmeltest::ArtifactPath(name);
    for (int k = 0; k < 2; ++k) {
        platform::Image img;
        img.cx = w;
        img.cy = h;
        for (uint32_t p : k ? actual : expected) img.pixels.push_back(0xFF000000u | p);
        platform::WritePng(img, (base + (k ? ".actual.png" : ".expected.png")).c_str());
    }
    char msg[200];
    std::snprintf(msg, sizeof msg, "%zu pixels differ; first at column %zu, row %zu: %06X on the screen, %06X expected",
                  bad, first % w, first / w, actual[first], expected[first]);
    return msg;
}

}  // namespace x11test

#endif
