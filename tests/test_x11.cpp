/*
 * test_x11.cpp - the X11 backend against a real X server and window
 * manager (Xvfb and openbox from scripts/with-x.sh): the frame's place,
 * picture, properties and stacking, pointer and keyboard input, the popup
 * menu and the dragging outline.  Input comes from xdotool, and what the
 * screen shows is read back by a second X client.
 */
/* ctest: x11 serial */
#include "support/x11_util.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/pmgpi.h"
#include "platform/pmres.h"
#include "shell/shell.h"

using namespace x11test;

namespace {

struct Msg {
    ULONG msg;
    ULONG mp1;
    ULONG mp2;
    LONG frameX; /* where the frame was when the message was handled */
};
std::vector<Msg> g_msgs;
bool g_drag = false; /* presses go to the real DragWindow */
constexpr ULONG kDragReturned = 0xD0D0;
constexpr ULONG UM_PROBE = WM_USER + 1;
HWND g_frame = NULLHANDLE;

/* An asymmetric picture of PM's colours, so that an offset, a
 * flip or swapped channels all show. */
LONG PatternColor(LONG x, LONG y) {
    static const LONG kColors[] = {CLR_BLACK,     CLR_WHITE,    CLR_BLUE,     CLR_RED,      CLR_PINK,    CLR_GREEN,
                                   CLR_CYAN,      CLR_YELLOW,   CLR_DARKGRAY, CLR_DARKBLUE, CLR_DARKRED, CLR_DARKPINK,
                                   CLR_DARKGREEN, CLR_DARKCYAN, CLR_BROWN,    CLR_PALEGRAY};
    return kColors[(x * 3 + y * 5 + (x * y) % 7) % 16];
}

LONG FrameX() {
    platform::core::FrameState st;
    return platform::core::QueryFrameState(g_frame, &st) ? st.x : -1;
}

MRESULT TestProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    switch (msg) {
    case WM_PAINT: {
        RECTL rc;
        HPS hps = WinBeginPaint(hwnd, NULLHANDLE, &rc);
        for (LONG y = 0; y < 25; ++y)
            for (LONG x = 0; x < 60; ++x) {
                RECTL px{x, y, x + 1, y + 1};
                WinFillRect(hps, &px, PatternColor(x, y));
            }
        WinEndPaint(hps);
        return 0;
    }
    case WM_BUTTON1DOWN:
        g_msgs.push_back({msg, LONGFROMMP(mp1), LONGFROMMP(mp2), FrameX()});
        if (g_drag) {
            MRESULT r = DragWindow(hwnd, msg, mp1, mp2);
            g_msgs.push_back({kDragReturned, 0, 0, FrameX()});
            return r;
        }
        break;
    case WM_BUTTON1UP:
    case WM_BUTTON1DBLCLK:
    case WM_CONTEXTMENU:
    case WM_COMMAND:
    case WM_TIMER:
    case UM_PROBE:
        g_msgs.push_back({msg, LONGFROMMP(mp1), LONGFROMMP(mp2), FrameX()});
        break;
    case WM_CLOSE:
        g_msgs.push_back({msg, 0, 0, FrameX()});
        return 0; /* the test goes on */
    default:
        break;
    }
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

size_t Count(ULONG msg) {
    size_t n = 0;
    for (const Msg& m : g_msgs) n += m.msg == msg;
    return n;
}

std::vector<ULONG> Sequence(std::initializer_list<ULONG> of) {
    std::vector<ULONG> out;
    for (const Msg& m : g_msgs)
        for (ULONG k : of)
            if (m.msg == k) out.push_back(m.msg);
    return out;
}

std::string Point(ULONG mp) {
    return "(" + std::to_string(SHORT1FROMMP(MPFROMLONG(mp))) + ", " + std::to_string(SHORT2FROMMP(MPFROMLONG(mp))) +
           ")";
}
std::string Point(int x, int y) { return "(" + std::to_string(x) + ", " + std::to_string(y) + ")"; }

class X11Frame : public ::testing::Test {
protected:
    void SetUp() override {
        XMEL_NEED_X();
        LockDisplay();
        hab_ = InitX11();
        ASSERT_NE(hab_, NULLHANDLE) << "the X11 backend did not start on DISPLAY=" << std::getenv("DISPLAY");
        ASSERT_NE(obs_.dpy(), nullptr);
        WinRegisterClass(hab_, "XTest", TestProc, 0, 0);
        ULONG fl = FCF_ICON | FCF_NOBYTEALIGN | FCF_TASKLIST | FCF_SHELLPOSITION;
        frame_ = WinCreateStdWindow(HWND_DESKTOP, 0, &fl, "XTest", "xMEL V1.03", 0, NULLHANDLE, 1, &client_);
        ASSERT_NE(frame_, NULLHANDLE);
        g_frame = frame_;
        g_msgs.clear();
        g_drag = false;
        Xdo("mousemove %d %d", obs_.width() - 20, 20);
    }

    void TearDown() override {
        g_drag = false;
        if (frame_) WinDestroyWindow(frame_);
        frame_ = NULLHANDLE;
        g_frame = NULLHANDLE;
        if (hab_) Settle(50);
    }

    /* Show the frame with its lower-left corner at (x, y) and wait until
     * the window manager has it there, active. */
    void Show(LONG x, LONG y) {
        WinSetWindowPos(frame_, HWND_TOP, x, y, 60, 25, SWP_SIZE | SWP_MOVE | SWP_SHOW | SWP_ACTIVATE);
        int gx = -1, gy = -1, gw, gh;
        bool viewable = false, pending = true;
        Window active = 0;
        ASSERT_TRUE(Pump([&] {
            viewable = obs_.Geometry(FrameXid(frame_), &gx, &gy, &gw, &gh);
            active = obs_.Active();
            pending = x11test::ActivationPending(frame_);
            return viewable && gx == x && gy == obs_.height() - y - 25 && active == FrameXid(frame_) && !pending;
        })) << "the frame did not come up at "
            << Point(x, y) << ": viewable " << viewable << " at X11 " << Point(gx, gy) << ", active window " << active
            << " (the frame is " << FrameXid(frame_) << "), activation pending " << pending;
        x_ = x;
        y_ = y;
    }

    /* The root position of window point (wx, wy), y upwards. */
    int RootX(int wx) const { return x_ + wx; }
    int RootY(int wy) const { return obs_.height() - y_ - 25 + (24 - wy); }

    std::vector<uint32_t> Framebuffer() const {
        LONG cx = 0, cy = 0;
        const std::vector<uint32_t>* fb = platform::core::Framebuffer(client_, &cx, &cy);
        return fb ? *fb : std::vector<uint32_t>();
    }

    /* Wait until the screen shows the client's framebuffer at the frame's
     * place; "" when it does. */
    std::string ScreenMatches(const std::string& name) {
        std::vector<uint32_t> want = Framebuffer(), got;
        int top = obs_.height() - y_ - 25;
        Pump([&] {
            got = obs_.Capture(x_, top, 60, 25);
            return got == want;
        });
        return Difference(want, got, 60, 25, name);
    }

    Observer obs_;
    HAB hab_ = NULLHANDLE;
    HWND frame_ = NULLHANDLE;
    HWND client_ = NULLHANDLE;
    LONG x_ = 0, y_ = 0;
};

/* ---- The frame --------------------------------------------------------- */

TEST_F(X11Frame, HiddenUntilShownThenPlacedExactlyByItsLowerLeftCorner) {
    EXPECT_EQ(FrameXid(frame_), 0u) << "the frame is created hidden";
    Settle();
    for (Window w : obs_.Stacking()) {
        XClassHint hint{};
        if (XGetClassHint(obs_.dpy(), w, &hint)) {
            EXPECT_STRNE(hint.res_name, "xmel") << "a hidden frame is in the window manager's list";
            XFree(hint.res_name);
            XFree(hint.res_class);
        }
    }

    const int W = obs_.width(), H = obs_.height();
    struct Place {
        LONG x, y;
    } places[] = {{100, 50}, {0, 0}, {W - 60, H - 25}, {517, 233}};
    for (const Place& p : places) {
        SCOPED_TRACE("lower-left corner at " + Point(p.x, p.y));
        if (FrameXid(frame_) == 0) {
            Show(p.x, p.y);
        } else {
            WinSetWindowPos(frame_, NULLHANDLE, p.x, p.y, 0, 0, SWP_MOVE);
            int gx = 0, gy = 0, gw = 0, gh = 0;
            EXPECT_TRUE(Pump([&] {
                return obs_.Geometry(FrameXid(frame_), &gx, &gy, &gw, &gh) && gx == p.x && gy == H - p.y - 25;
            })) << "at "
                << Point(gx, gy) << " in X11 coordinates";
        }
        int gx, gy, gw, gh;
        ASSERT_TRUE(obs_.Geometry(FrameXid(frame_), &gx, &gy, &gw, &gh));
        EXPECT_EQ(gw, 60);
        EXPECT_EQ(gh, 25);
        /* The program learns where the window is from the server's
         * notices, which it handles after the observer can see the window
         * there; one handled before the window manager carried out the
         * move still finds the window at the place before. */
        SWP swp{};
        Pump([&] {
            WinQueryWindowPos(frame_, &swp);
            return swp.x == p.x && swp.y == p.y;
        });
        EXPECT_EQ(swp.x, p.x);
        EXPECT_EQ(swp.y, p.y);
    }
}

TEST_F(X11Frame, ScreenShowsTheFramebufferPixelForPixel) {
    Show(200, 100);
    WinInvalidateRect(client_, nullptr, TRUE);
    platform::core::RunUntilIdle();
    ASSERT_EQ(Framebuffer().size(), 60u * 25u);
    EXPECT_EQ(ScreenMatches("x11_painted"), "");

    /* Every pixel its own colour, through the backend call itself. */
    std::vector<uint32_t> unique(60 * 25);
    for (int r = 0; r < 25; ++r)
        for (int c = 0; c < 60; ++c)
            unique[r * 60 + c] = uint32_t(c * 4) << 16 | uint32_t(r * 10) << 8 | uint32_t(255 - c - r);
    platform::GetBackend()->present(client_, unique.data(), 60, 25);
    std::vector<uint32_t> got;
    Pump([&] { return (got = obs_.Capture(200, obs_.height() - 125, 60, 25)) == unique; });
    EXPECT_EQ(Difference(unique, got, 60, 25, "x11_unique"), "");
}

TEST_F(X11Frame, WindowManagerSeesTitleClassIconsAndNoDecorations) {
    Show(120, 80);
    Window xid = FrameXid(frame_);
    EXPECT_EQ(obs_.Text(xid, "_NET_WM_NAME"), "xMEL V1.03");
    EXPECT_EQ(obs_.Text(xid, "WM_CLASS"), std::string("xmel\0Xmel\0", 10));

    /* Listed as a normal window (window list, taskbar). */
    auto stacking = obs_.Stacking();
    EXPECT_NE(std::find(stacking.begin(), stacking.end(), xid), stacking.end());
    for (unsigned long a : obs_.Cardinals(xid, "_NET_WM_STATE"))
        EXPECT_NE(Atom(a), obs_.atom("_NET_WM_STATE_SKIP_TASKBAR")) << "kept out of the taskbar";
    XWindowAttributes attr;
    ASSERT_TRUE(XGetWindowAttributes(obs_.dpy(), xid, &attr));
    EXPECT_FALSE(attr.override_redirect) << "the frame must be a managed window";

    /* No title bar, no border. */
    auto extents = obs_.Cardinals(xid, "_NET_FRAME_EXTENTS");
    ASSERT_EQ(extents.size(), 4u);
    EXPECT_EQ(extents, (std::vector<unsigned long>{0, 0, 0, 0}));

    /* The icons are every image of the pointer resource, pixel for pixel. */
    const BYTE* data = nullptr;
    ULONG cb = 0;
    ASSERT_TRUE(ResQueryData(RT_POINTER, 1, &data, &cb));
    std::vector<platform::Image> images;
    ASSERT_TRUE(platform::DecodePointerFile(data, cb, &images));
    std::vector<unsigned long> expected;
    for (const platform::Image& img : images) {
        expected.push_back(img.cx);
        expected.push_back(img.cy);
        for (uint32_t p : img.pixels) expected.push_back(p);
    }
    auto icon = obs_.Cardinals(xid, "_NET_WM_ICON");
    EXPECT_EQ(icon.size(), expected.size());
    size_t at = 0;
    while (at < icon.size() && at < expected.size() && icon[at] == expected[at]) ++at;
    EXPECT_TRUE(icon == expected) << "_NET_WM_ICON differs from the decoded icon resource at cardinal " << at << ": "
                                  << std::hex << (at < icon.size() ? icon[at] : 0) << " against "
                                  << (at < expected.size() ? expected[at] : 0);
}

TEST_F(X11Frame, ScreenSizeIsTheWholeRootWindow) {
    EXPECT_EQ(WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN), obs_.width());
    EXPECT_EQ(WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN), obs_.height());
    SWP swp{};
    WinQueryWindowPos(HWND_DESKTOP, &swp);
    EXPECT_EQ(swp.cx, obs_.width());
    EXPECT_EQ(swp.cy, obs_.height());
    Show(300, 200);
    POINTL pt{5, 6};
    WinMapWindowPoints(client_, HWND_DESKTOP, &pt, 1);
    EXPECT_EQ(pt.x, 305);
    EXPECT_EQ(pt.y, 206);
}

/* ---- Input -------------------------------------------------------------- */

TEST_F(X11Frame, ButtonOneArrivesInWindowCoordinatesWithYUpwards) {
    Show(400, 300);
    /* Corners and the mail button's edges; far enough apart that no two
     * make a double-click. */
    struct {
        int x, y;
    } points[] = {{0, 0}, {59, 24}, {33, 4}, {53, 21}, {7, 18}, {40, 0}};
    for (auto p : points) {
        SCOPED_TRACE("window point " + Point(p.x, p.y));
        g_msgs.clear();
        Xdo("mousemove %d %d click 1", RootX(p.x), RootY(p.y));
        ASSERT_TRUE(Pump([] { return g_msgs.size() >= 2; })) << "no press and release arrived";
        ASSERT_EQ(Sequence({WM_BUTTON1DOWN, WM_BUTTON1UP, WM_BUTTON1DBLCLK}),
                  (std::vector<ULONG>{WM_BUTTON1DOWN, WM_BUTTON1UP}));
        EXPECT_EQ(Point(g_msgs[0].mp1), Point(p.x, p.y));
        EXPECT_EQ(Point(g_msgs[1].mp1), Point(p.x, p.y));
    }
}

/* The clock stands still unless the test moves it. */
struct StillClock {
    platform::VirtualClock clock;
    StillClock() { platform::SetClock(&clock); }
    ~StillClock() { platform::SetClock(nullptr); }
};

TEST_F(X11Frame, InALargerWindowThePictureStaysTopLeftOnPaleGrayAndPointsStayThePictures) {
    Show(400, 300);
    WinInvalidateRect(client_, nullptr, TRUE);
    platform::core::RunUntilIdle();
    Window me = FrameXid(frame_);
    /* Tiling window managers are told the picture's size, exactly. */
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(obs_.dpy(), me, &hints, &supplied));
    EXPECT_TRUE((hints.flags & PMinSize) && (hints.flags & PMaxSize));
    EXPECT_EQ(Point(hints.min_width, hints.min_height), Point(60, 25));
    EXPECT_EQ(Point(hints.max_width, hints.max_height), Point(60, 25));

    /* A window manager that insists on 75 x 50 (i3's smallest floating
     * window), played by another client that takes the hints away and
     * resizes the window. */
    int top = obs_.height() - 325;
    XDeleteProperty(obs_.dpy(), me, XA_WM_NORMAL_HINTS);
    XResizeWindow(obs_.dpy(), me, 75, 50);
    XFlush(obs_.dpy());
    int gx, gy, gw = 0, gh = 0;
    ASSERT_TRUE(Pump([&] { return obs_.Geometry(me, &gx, &gy, &gw, &gh) && gw == 75 && gh == 50; }));
    std::vector<uint32_t> want(size_t(75) * 50, 0xCCCCCC), fb = Framebuffer();
    for (int r = 0; r < 25; ++r)
        for (int c = 0; c < 60; ++c) want[size_t(r) * 75 + c] = fb[size_t(r) * 60 + c];
    std::vector<uint32_t> got;
    Pump([&] {
        got = obs_.Capture(400, top, 75, 50);
        return got == want;
    });
    EXPECT_EQ(Difference(want, got, 75, 50, "x11_larger_window"), "");

    /* Points are the picture's: its corners, and below it (outside). */
    struct {
        int wx, wy; /* in the window, X11 rows */
        int x, y;   /* what the client gets */
    } points[] = {{0, 24, 0, 0}, {59, 0, 59, 24}, {33, 20, 33, 4}, {10, 40, 10, -16}};
    for (auto p : points) {
        SCOPED_TRACE("window pixel " + Point(p.wx, p.wy));
        g_msgs.clear();
        Xdo("mousemove %d %d click 1", 400 + p.wx, top + p.wy);
        ASSERT_TRUE(Pump([] { return g_msgs.size() >= 2; })) << "no press and release arrived";
        EXPECT_EQ(g_msgs[0].mp1, ULONG(LONGFROMMP(MPFROM2SHORT(p.x, p.y)))) << "got " << Point(g_msgs[0].mp1);
        Settle(550); /* no double-click with the next */
    }
}

TEST_F(X11Frame, OnEveryWorkspaceInTheTaskbarOutOfThePagersAndAboveWhileFloating) {
    Show(400, 300);
    Window me = FrameXid(frame_);
    auto has = [&](const char* state) {
        Atom a = obs_.atom(state);
        for (unsigned long v : obs_.Cardinals(me, "_NET_WM_STATE"))
            if (v == a) return true;
        return false;
    };
    EXPECT_TRUE(Pump([&] {
        return has("_NET_WM_STATE_STICKY") ||
               obs_.Cardinals(me, "_NET_WM_DESKTOP") == std::vector<unsigned long>{0xFFFFFFFFul};
    })) << "not on all workspaces";
    EXPECT_TRUE(has("_NET_WM_STATE_SKIP_PAGER"));
    EXPECT_FALSE(has("_NET_WM_STATE_SKIP_TASKBAR"));
    EXPECT_FALSE(has("_NET_WM_STATE_ABOVE")) << "above before any float-on-top tick";

    /* The ticks put it in the above layer, once; when they stop it leaves
     * it again. */
    StillClock still;
    WinSetWindowPos(frame_, HWND_TOP, 0, 0, 0, 0, SWP_ZORDER);
    EXPECT_TRUE(Pump([&] { return has("_NET_WM_STATE_ABOVE"); })) << "a tick did not ask for the above layer";
    EXPECT_EQ(obs_.Active(), FrameXid(frame_)) << "the focus moved";
    still.clock.Advance(500);
    WinSetWindowPos(frame_, HWND_TOP, 0, 0, 0, 0, SWP_ZORDER);
    still.clock.Advance(2000);
    platform::GetBackend()->wake();
    EXPECT_TRUE(Pump([&] { return !has("_NET_WM_STATE_ABOVE"); })) << "still above after the ticks stopped";
}

TEST_F(X11Frame, DoubleClickIsDownUpDblclkUp) {
    Show(400, 300);
    StillClock still;
    Xdo("mousemove %d %d click --repeat 2 --delay 40 1", RootX(12), RootY(9));
    ASSERT_TRUE(Pump([] { return g_msgs.size() >= 4; }));
    Settle(100);
    EXPECT_EQ(Sequence({WM_BUTTON1DOWN, WM_BUTTON1UP, WM_BUTTON1DBLCLK}),
              (std::vector<ULONG>{WM_BUTTON1DOWN, WM_BUTTON1UP, WM_BUTTON1DBLCLK, WM_BUTTON1UP}));
    for (const Msg& m : g_msgs) EXPECT_EQ(Point(m.mp1), Point(12, 9));

    /* Past the double-click time a press is a press again. */
    still.clock.Advance(platform::GetBackend()->double_click_ms() + 1);
    g_msgs.clear();
    Xdo("click 1");
    ASSERT_TRUE(Pump([] { return g_msgs.size() >= 2; }));
    EXPECT_EQ(g_msgs[0].msg, ULONG(WM_BUTTON1DOWN));
}

TEST_F(X11Frame, RightButtonMenuKeyAndShiftF10GiveTheContextMenu) {
    Show(400, 300);
    Xdo("mousemove %d %d click 3", RootX(40), RootY(12));
    ASSERT_TRUE(Pump([] { return Count(WM_CONTEXTMENU) == 1; }));
    EXPECT_EQ(Point(g_msgs.back().mp1), Point(40, 12));
    EXPECT_EQ(SHORT2FROMMP(MPFROMLONG(g_msgs.back().mp2)), 0) << "from the pointer";
    EXPECT_EQ(Count(WM_BUTTON1DOWN), 0u) << "the right button is not button 1";

    const char* keys[] = {"Menu", "shift+F10"};
    for (const char* k : keys) {
        SCOPED_TRACE(k);
        g_msgs.clear();
        Xdo("mousemove %d %d key %s", RootX(10), RootY(5), k);
        ASSERT_TRUE(Pump([] { return Count(WM_CONTEXTMENU) == 1; }));
        EXPECT_EQ(Point(g_msgs.back().mp1), Point(10, 5));
        EXPECT_EQ(SHORT2FROMMP(MPFROMLONG(g_msgs.back().mp2)), 1) << "from the keyboard";
    }
    /* Other keys, Esc included, do nothing to the indicator. */
    g_msgs.clear();
    Xdo("key Escape a Return");
    Settle(200);
    EXPECT_TRUE(g_msgs.empty());
}

TEST_F(X11Frame, WindowManagerCloseRequestIsWmClose) {
    Show(400, 300);
    RunCommand("wmctrl -i -c " + std::to_string(FrameXid(frame_)));
    ASSERT_TRUE(Pump([] { return Count(WM_CLOSE) == 1; }));
    EXPECT_NE(FrameXid(frame_), 0u) << "the window stays until the program destroys it";
}

/* ---- Stacking ------------------------------------------------------------ */

TEST_F(X11Frame, ZorderRaisesAboveOthersWithoutTakingTheFocus) {
    Show(400, 300);
    WinInvalidateRect(client_, nullptr, TRUE);
    platform::core::RunUntilIdle();
    Window me = FrameXid(frame_);

    /* Another program's window put over the indicator, and active. */
    Display* d = obs_.dpy();
    int top = obs_.height() - 325;
    Window other = XCreateSimpleWindow(d, obs_.root(), 380, top - 20, 150, 80, 0, 0, 0xFFFFFF);
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = 380;
    hints.y = top - 20;
    XSetWMNormalHints(d, other, &hints);
    XMapRaised(d, other);
    XFlush(d);
    bool asked = false;
    ASSERT_TRUE(Pump([&] {
        auto s = obs_.Stacking();
        if (!asked && std::find(s.begin(), s.end(), other) != s.end()) {
            obs_.Activate(other); /* the window manager may not give a new window the focus */
            asked = true;
        }
        return !s.empty() && s.back() == other && obs_.Active() == other;
    })) << "the other window did not come up on top";
    EXPECT_NE(obs_.Capture(400, top, 60, 25), Framebuffer()) << "the indicator is still visible under the other window";

    WinSetWindowPos(frame_, HWND_TOP, 0, 0, 0, 0, SWP_ZORDER);
    EXPECT_TRUE(Pump([&] {
        auto s = obs_.Stacking();
        return !s.empty() && s.back() == me;
    })) << "SWP_ZORDER did not put the frame on top";
    EXPECT_EQ(obs_.Active(), other) << "SWP_ZORDER took the focus";
    EXPECT_EQ(ScreenMatches("x11_raised"), "");

    WinSetWindowPos(frame_, HWND_TOP, 0, 0, 0, 0, SWP_ACTIVATE);
    EXPECT_TRUE(Pump([&] { return obs_.Active() == me; })) << "SWP_ACTIVATE did not activate";
    XDestroyWindow(d, other);
    XFlush(d);
}

/* ---- The popup menu ------------------------------------------------------ */

class X11Menu : public X11Frame {
protected:
    /* Open the context menu at desktop point (x, y); its X window. */
    Window Open(LONG x, LONG y) {
        HWND menu = WinLoadMenu(client_, NULLHANDLE, 1);
        WinPopupMenu(HWND_DESKTOP, client_, menu, x, y, 0,
                     PU_HCONSTRAIN | PU_VCONSTRAIN | PU_MOUSEBUTTON1 | PU_MOUSEBUTTON2 | PU_KEYBOARD);
        Window w = 0;
        Pump([&] {
            auto o = obs_.OverrideWindows();
            w = o.empty() ? 0 : o.back();
            return w != 0;
        });
        return w;
    }
    bool Closed() {
        return Pump([&] { return obs_.OverrideWindows().empty(); });
    }
    /* The vertical middle of item i (of the six) in a menu of height h:
     * four text rows of equal height and two 8-pixel separators between
     * 2-pixel edges. */
    static int ItemMiddle(int i, int h) {
        int row = (h - 4 - 16) / 4;
        int tops[] = {2, 2 + row, 2 + row + 8, 2 + 2 * row + 8, 2 + 3 * row + 8, 2 + 3 * row + 16};
        int heights[] = {row, 8, row, row, 8, row};
        return tops[i] + heights[i] / 2;
    }
};

TEST_F(X11Menu, OpensByItsLowerLeftCornerAndStaysWhollyOnTheScreen) {
    const int W = obs_.width(), H = obs_.height();
    struct Case {
        LONG x, y;
        const char* where;
    } cases[] = {{300, 300, "free"},
                 {W - 5, H - 5, "top right"},
                 {W - 5, 3, "bottom right"},
                 {2, H - 2, "top left"},
                 {0, 0, "bottom left"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        Window m = Open(c.x, c.y);
        ASSERT_NE(m, 0u) << "no menu window";
        int mx, my, mw, mh;
        ASSERT_TRUE(obs_.Geometry(m, &mx, &my, &mw, &mh));
        EXPECT_GE(mx, 0);
        EXPECT_GE(my, 0);
        EXPECT_LE(mx + mw, W);
        EXPECT_LE(my + mh, H);
        /* Where it fits, its lower-left pixel is the point itself. */
        if (c.x + mw <= W) {
            EXPECT_EQ(mx, c.x);
        }
        if (c.y + mh <= H) {
            EXPECT_EQ(my + mh, H - c.y);
        }
        Xdo("key Escape");
        EXPECT_TRUE(Closed());
    }
    Settle(100);
    EXPECT_EQ(Count(WM_COMMAND), 0u) << "Esc chose an item";
}

TEST_F(X11Menu, KeyboardChoosesByLetterArrowsAndEnter) {
    struct Case {
        const char* keys;
        USHORT id;
    } cases[] = {{"a", 3}, {"P", 5}, {"Down Down Return", 2}, {"Up Return", 4}, {"Down Up Up Return", 3}, {"c", 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        g_msgs.clear();
        ASSERT_NE(Open(300, 300), 0u);
        Xdo("key %s", c.keys);
        ASSERT_TRUE(Pump([] { return Count(WM_COMMAND) == 1; })) << "no command";
        EXPECT_EQ(SHORT1FROMMP(MPFROMLONG(g_msgs.back().mp1)), c.id);
        EXPECT_TRUE(Closed());
    }
}

TEST_F(X11Menu, EitherMouseButtonChoosesAndAPressElsewhereDismisses) {
    Window m = Open(300, 300);
    ASSERT_NE(m, 0u);
    int mx, my, mw, mh;
    ASSERT_TRUE(obs_.Geometry(m, &mx, &my, &mw, &mh));
    struct Case {
        int item, button;
        USHORT id;
    } cases[] = {{0, 1, 5}, {5, 3, 4}, {3, 1, 3}, {2, 3, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE("item " + std::to_string(c.item) + " with button " + std::to_string(c.button));
        g_msgs.clear();
        if (!m) m = Open(300, 300);
        ASSERT_NE(m, 0u);
        Xdo("mousemove %d %d click %d", mx + mw / 2, my + ItemMiddle(c.item, mh), c.button);
        ASSERT_TRUE(Pump([] { return Count(WM_COMMAND) == 1; }));
        EXPECT_EQ(SHORT1FROMMP(MPFROMLONG(g_msgs.back().mp1)), c.id);
        EXPECT_TRUE(Closed());
        m = 0;
    }

    /* A separator chooses nothing; a press outside closes the menu. */
    g_msgs.clear();
    m = Open(300, 300);
    Xdo("mousemove %d %d click 1", mx + mw / 2, my + ItemMiddle(1, mh));
    Settle(200);
    EXPECT_FALSE(obs_.OverrideWindows().empty()) << "a separator closed the menu";
    Xdo("mousemove %d %d click 1", mx + mw + 50, my - 50);
    EXPECT_TRUE(Closed());
    Settle(100);
    EXPECT_EQ(Count(WM_COMMAND), 0u);
}

TEST_F(X11Menu, TimersAndPostedMessagesGoOnWhileItIsOpen) {
    StillClock still;
    ASSERT_NE(Open(300, 300), 0u);
    WinStartTimer(hab_, client_, 7, 500);
    WinPostMsg(client_, UM_PROBE, MPFROMLONG(1), MPVOID);
    for (int i = 1; i <= 3; ++i) {
        still.clock.Advance(500);
        EXPECT_TRUE(Pump([i] { return Count(WM_TIMER) == size_t(i); })) << "tick " << i;
    }
    EXPECT_EQ(Count(UM_PROBE), 1u);
    EXPECT_FALSE(obs_.OverrideWindows().empty()) << "the menu went away";
    WinStopTimer(hab_, client_, 7);
    Xdo("key Escape");
    EXPECT_TRUE(Closed());
}

TEST_F(X11Menu, FloatOnTopRaiseNeverCoversTheOpenMenu) {
    Show(300, 300);
    /* The menu opens over the indicator, as from a right-click on it. */
    Window m = Open(310, 305);
    ASSERT_NE(m, 0u);
    for (int i = 0; i < 4; ++i) {
        WinSetWindowPos(frame_, HWND_TOP, 0, 0, 0, 0, SWP_ZORDER);
        Settle(60);
        EXPECT_GT(obs_.StackIndex(m), obs_.StackIndex(FrameXid(frame_))) << "the frame went over the menu";
    }
    /* What is on the screen where both lie is the menu. */
    int mx, my, mw, mh;
    ASSERT_TRUE(obs_.Geometry(m, &mx, &my, &mw, &mh));
    std::vector<uint32_t> fb = Framebuffer();
    auto under = obs_.Capture(mx + 1, my + mh - 3, 1, 1);
    ASSERT_EQ(under.size(), 1u);
    EXPECT_NE(under[0], 0x000000u) << "the indicator's black shows through the menu";
    Xdo("key Escape");
    EXPECT_TRUE(Closed());
}

/* ---- Dragging the frame --------------------------------------------------- */

class X11Drag : public X11Frame {
protected:
    void SetUp() override {
        X11Frame::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        g_drag = true;
        Show(300, 300);
    }

    /* The outline's top edge (the outline windows are cx wide and 1 high
     * or 1 wide and cy high), as another client sees it. */
    static bool OutlineTopLeft(const Observer& o, int* x, int* y) {
        for (Window w : o.OverrideWindows()) {
            int gx, gy, gw, gh;
            if (o.Geometry(w, &gx, &gy, &gw, &gh) && gw == 60 && gh == 1) {
                if (gy < *y || *x == INT32_MIN) {
                    *x = gx;
                    *y = gy;
                }
            }
        }
        return *x != INT32_MIN;
    }

    /* Wait (on the helper thread, with its own connection) until the
     * outline's top-left corner is at (x, y), or any place when x < 0. */
    static bool WaitOutline(const Observer& o, int x, int y) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            int ox = INT32_MIN, oy = INT32_MAX;
            if (OutlineTopLeft(o, &ox, &oy) && (x < 0 || (ox == x && oy == y))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    /* Run what the user does on a thread: the main thread is inside the
     * track while it runs. */
    void Drag(const std::function<void(const Observer&)>& user) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            Observer o;
            user(o);
            done = true;
        });
        Pump([&] { return done.load() && Count(kDragReturned) == 1; }, 15000);
        t.join();
        Settle(100);
    }

    LONG FrameY() {
        platform::core::FrameState st;
        platform::core::QueryFrameState(frame_, &st);
        return st.y;
    }
    int topX11() const { return obs_.height() - 325; }
};

TEST_F(X11Drag, OutlineFollowsThePointerAndTheFrameMovesThere) {
    bool followed = false, sawOutline = false;
    Drag([&](const Observer& o) {
        Xdo("mousemove %d %d mousedown 1", RootX(10), RootY(10));
        sawOutline = WaitOutline(o, -1, 0);
        /* Querying the server works while the outline is up: it is not
         * grabbed. */
        Xdo("mousemove %d %d", RootX(10) + 100, RootY(10) - 40);
        followed = WaitOutline(o, 400, topX11() - 40);
        Xdo("mouseup 1");
    });
    EXPECT_TRUE(sawOutline) << "no outline showed";
    EXPECT_TRUE(followed) << "the outline did not follow the pointer";
    EXPECT_EQ(FrameX(), 400);
    EXPECT_EQ(FrameY(), 340);
    int gx, gy, gw, gh;
    EXPECT_TRUE(
        Pump([&] { return obs_.Geometry(FrameXid(frame_), &gx, &gy, &gw, &gh) && gx == 400 && gy == topX11() - 40; }));
    EXPECT_TRUE(obs_.OverrideWindows().empty()) << "the outline stayed";
    /* The window sees the release that ended the drag. */
    EXPECT_EQ(Sequence({WM_BUTTON1DOWN, kDragReturned, WM_BUTTON1UP}),
              (std::vector<ULONG>{WM_BUTTON1DOWN, kDragReturned, WM_BUTTON1UP}));
}

TEST_F(X11Drag, ADragOverBeforeTheWindowLooksStillMovesTheFrame) {
    /* Press, move and release all wait in the queue before the press is
     * handled. */
    Xdo("mousemove %d %d mousedown 1 mousemove %d %d mouseup 1", RootX(10), RootY(10), RootX(10) - 55, RootY(10) + 20);
    ASSERT_TRUE(Pump([] { return Count(kDragReturned) == 1; }));
    EXPECT_EQ(FrameX(), 245);
    EXPECT_EQ(FrameY(), 280);
}

TEST_F(X11Drag, OutlineStopsAtTheScreenEdge) {
    const int W = obs_.width();
    /* Each drag starts at another window point, so that two quick
     * presses do not make a double-click. */
    struct Case {
        int fromX, fromY; /* window point of the press */
        int toX, toY;     /* root point the pointer goes to */
        LONG x, y;        /* where the frame ends */
    } cases[] = {{10, 10, 0, obs_.height() - 1, 0, 0}, {40, 20, W - 1, 0, W - 60, obs_.height() - 25}};
    for (const Case& c : cases) {
        SCOPED_TRACE("pointer to " + Point(c.toX, c.toY));
        g_msgs.clear();
        Drag([&](const Observer& o) {
            Xdo("mousemove %d %d mousedown 1", RootX(c.fromX), RootY(c.fromY));
            WaitOutline(o, -1, 0);
            Xdo("mousemove %d %d", c.toX, c.toY);
            WaitOutline(o, int(c.x), obs_.height() - int(c.y) - 25);
            Xdo("mouseup 1");
        });
        EXPECT_EQ(FrameX(), c.x);
        EXPECT_EQ(FrameY(), c.y);
        x_ = c.x;
        y_ = c.y;
    }
}

TEST_F(X11Drag, ArrowKeysMoveEightPixelsAndEnterEnds) {
    bool stepped = false;
    Drag([&](const Observer& o) {
        Xdo("mousemove %d %d mousedown 1", RootX(10), RootY(10));
        WaitOutline(o, -1, 0);
        Xdo("key Right Right Up");
        stepped = WaitOutline(o, 316, topX11() - 8);
        Xdo("key Return");
        Xdo("mouseup 1");
    });
    EXPECT_TRUE(stepped) << "the outline did not step 8 pixels a key";
    EXPECT_EQ(FrameX(), 316);
    EXPECT_EQ(FrameY(), 308);
}

TEST_F(X11Drag, EscCancelsAndTheFrameStays) {
    Drag([&](const Observer& o) {
        Xdo("mousemove %d %d mousedown 1", RootX(10), RootY(10));
        WaitOutline(o, -1, 0);
        Xdo("mousemove %d %d", RootX(10) + 70, RootY(10) - 70);
        WaitOutline(o, 370, topX11() - 70);
        Xdo("key Escape");
        Xdo("mouseup 1");
    });
    EXPECT_EQ(FrameX(), 300);
    EXPECT_EQ(FrameY(), 300);
    int gx, gy, gw, gh;
    ASSERT_TRUE(obs_.Geometry(FrameXid(frame_), &gx, &gy, &gw, &gh));
    EXPECT_EQ(Point(gx, gy), Point(300, topX11()));
}

TEST_F(X11Drag, PostedMessagesAndTimersWaitUntilTheDragEnds) {
    WinStartTimer(hab_, client_, 8, 10);
    Drag([&](const Observer& o) {
        Xdo("mousemove %d %d mousedown 1", RootX(10), RootY(10));
        WaitOutline(o, -1, 0);
        WinPostMsg(client_, UM_PROBE, MPVOID, MPVOID);
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); /* timers would be due meanwhile */
        Xdo("mousemove %d %d mouseup 1", RootX(10) + 30, RootY(10));
    });
    WinStopTimer(hab_, client_, 8);
    ASSERT_EQ(Count(UM_PROBE), 1u);
    /* Nothing between the press and the end of the drag. */
    size_t down = 0;
    while (down < g_msgs.size() && g_msgs[down].msg != WM_BUTTON1DOWN) ++down;
    ASSERT_LT(down + 1, g_msgs.size());
    EXPECT_EQ(g_msgs[down + 1].msg, kDragReturned);
    for (const Msg& m : g_msgs) {
        if (m.msg == UM_PROBE) {
            EXPECT_EQ(m.frameX, 330) << "the posted message came before the move";
        }
    }
}

/* ---- Two uneven monitors ------------------------------------------------- */

/* The screen split into RandR monitors: "left" 640 x 768 at the origin
 * (the primary), "right" 384 x 480 beside it at the top, which leaves the
 * screen's lower-right 384 x 288 on no monitor; and a 40-pixel panel along
 * the bottom of the left one. */
class X11Monitors : public X11Drag {
protected:
    void SetUp() override {
        X11Frame::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(RunCommand("xrandr --setmonitor left 640/170x768/200+0+0 screen >/dev/null && "
                             "xrandr --setmonitor right 384/100x480/130+640+0 none >/dev/null"),
                  0);
        monitors_ = true;
        Display* d = obs_.dpy();
        panel_ = XCreateSimpleWindow(d, obs_.root(), 0, 728, 640, 40, 0, 0, 0x808080);
        Atom dock = obs_.atom("_NET_WM_WINDOW_TYPE_DOCK");
        XChangeProperty(d, panel_, obs_.atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&dock), 1);
        long strut[12] = {0, 0, 0, 40, 0, 0, 0, 0, 0, 0, 0, 639};
        XChangeProperty(d, panel_, obs_.atom("_NET_WM_STRUT_PARTIAL"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(strut), 12);
        XChangeProperty(d, panel_, obs_.atom("_NET_WM_STRUT"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(strut), 4);
        XMapWindow(d, panel_);
        XFlush(d);
        ASSERT_TRUE(Pump([&] {
            auto wa = obs_.Cardinals(obs_.root(), "_NET_WORKAREA");
            return wa.size() >= 4 && wa[3] == 728;
        })) << "the window manager did not take the panel's strut";
    }
    void TearDown() override {
        if (panel_) XDestroyWindow(obs_.dpy(), panel_);
        if (monitors_) RunCommand("xrandr --delmonitor left >/dev/null; xrandr --delmonitor right >/dev/null");
        XFlush(obs_.dpy());
        X11Drag::TearDown();
    }
    /* Whether one monitor shows the whole X11 rectangle. */
    static bool OnAMonitor(int x, int y, int w, int h) {
        auto in = [&](int mx, int my, int mw, int mh) {
            return x >= mx && y >= my && x + w <= mx + mw && y + h <= my + mh;
        };
        return in(0, 0, 640, 768) || in(640, 0, 384, 480);
    }
    bool monitors_ = false;
    Window panel_ = 0;
};

TEST_F(X11Monitors, FallbackPlaceIsTheLowerLeftCornerAboveThePanelOfThePrimaryMonitor) {
    WinSetWindowPos(frame_, HWND_TOP, 0, 0, 60, 25, SWP_SIZE | SWP_MOVE | SWP_SHOW);
    int gx = -1, gy = -1, gw, gh;
    EXPECT_TRUE(Pump([&] { return obs_.Geometry(FrameXid(frame_), &gx, &gy, &gw, &gh) && gx == 0 && gy == 703; }))
        << "at X11 " << Point(gx, gy);
    EXPECT_EQ(Point(int(FrameX()), int(FrameY())), Point(0, 40)) << "the core does not know the place";
}

TEST_F(X11Monitors, MenuStaysOnTheIndicatorsMonitor) {
    Show(560, 100);
    HWND menu = WinLoadMenu(client_, NULLHANDLE, 1);
    /* Opened at the frame's right end: on the whole screen it would reach
     * into the corner no monitor shows. */
    WinPopupMenu(HWND_DESKTOP, client_, menu, 615, 110, 0,
                 PU_HCONSTRAIN | PU_VCONSTRAIN | PU_MOUSEBUTTON1 | PU_KEYBOARD);
    Window m = 0;
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_TRUE(Pump([&] {
        auto o = obs_.OverrideWindows();
        m = o.empty() ? 0 : o.back();
        return m && obs_.Geometry(m, &x, &y, &w, &h);
    })) << "no menu";
    EXPECT_TRUE(OnAMonitor(x, y, w, h)) << "menu at " << Point(x, y) << " size " << Point(w, h);
    EXPECT_LE(x + w, 640);
    Xdo("key Escape");
    Pump([&] { return obs_.OverrideWindows().empty(); });
}

TEST_F(X11Monitors, DragEndingInTheDeadCornerEndsOnTheNearestMonitor) {
    g_drag = true;
    Show(560, 100);
    int fromX = RootX(10), fromY = RootY(10);
    Drag([&](const Observer& o) {
        Xdo("mousemove %d %d mousedown 1", fromX, fromY);
        WaitOutline(o, -1, 0);
        /* Into the lower-right corner that no monitor shows. */
        Xdo("mousemove %d %d", fromX + 340, fromY - 60);
        WaitOutline(o, 900, obs_.height() - 125 - 60);
        Xdo("mouseup 1");
    });
    int gx = -1, gy = -1, gw = 0, gh = 0;
    ASSERT_TRUE(Pump([&] { return obs_.Geometry(FrameXid(frame_), &gx, &gy, &gw, &gh) && gx != 560; }));
    EXPECT_TRUE(OnAMonitor(gx, gy, 60, 25)) << "the frame ended at X11 " << Point(gx, gy);
    /* The nearest monitor is the right one, just above. */
    EXPECT_EQ(Point(gx, gy), Point(900, 455));
    EXPECT_EQ(Point(int(FrameX()), int(FrameY())), Point(900, 288)) << "the core does not know the place";
}

}  // namespace
