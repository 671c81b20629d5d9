/*
 * test_x11_hidpi.cpp - the X11 backend on a high-density screen
 * (XMEL_SCALE=2 here; "Xft.dpi: 144" in the screen's resources does the
 * same for the program): the indicator is drawn at twice its size by
 * pixel replication and pointer positions are halved for the window
 * procedure, which still sees a 60 by 25 window, while the frame's place,
 * the screen size and the drag boundary stay in the screen's own pixels.
 */
/* ctest: x11 serial */
#include "support/x11_util.h"

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/pmgpi.h"
#include "platform/pmshapi.h"
#include "shell/shell.h"

using namespace x11test;

namespace {

// One entry of the log that Proc writes and the tests read. mp1 keeps the packed pointer position
// as it came; the marker 0xD0D0, which stands for the end of a drag, carries 0.
struct Msg {
    ULONG msg;
    ULONG mp1;
};
std::vector<Msg> g_msgs;
bool g_drag = false;

// Logs presses, releases and context-menu requests, then leaves them to the default procedure.
// Only a press with g_drag set goes to DragWindow instead.
MRESULT Proc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    switch (msg) {
    case WM_PAINT: {
        RECTL rc;
        HPS hps = WinBeginPaint(hwnd, NULLHANDLE, &rc);
        static const LONG kColors[] = {CLR_RED, CLR_GREEN, CLR_BLUE, CLR_YELLOW, CLR_WHITE, CLR_DARKCYAN, CLR_PINK};
        for (LONG y = 0; y < 25; ++y)
            for (LONG x = 0; x < 60; ++x) {
                RECTL px{x, y, x + 1, y + 1};
                // The colour depends unevenly on x and y, so a shifted or flipped picture does not
                // match. At (3, 2) the index is (3 + 4 + 6 % 5) % 7 = 1, CLR_GREEN.
                WinFillRect(hps, &px, kColors[(x + 2 * y + (x * y) % 5) % 7]);
            }
        WinEndPaint(hps);
        return 0;
    }
    case WM_BUTTON1DOWN:
        g_msgs.push_back({msg, LONGFROMMP(mp1)});
        if (g_drag) {
            MRESULT r = DragWindow(hwnd, msg, mp1, mp2);
            // Pushed once DragWindow has returned, which tells the drag test that the modal part
            // is over.
            g_msgs.push_back({0xD0D0, 0});
            return r;
        }
        break;
    case WM_BUTTON1UP:
    case WM_CONTEXTMENU:
        g_msgs.push_back({msg, LONGFROMMP(mp1)});
        break;
    default:
        break;
    }
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

// The low word is x and the high word y. Positions are compared as text so that a failed check
// prints both coordinates.
std::string Point(ULONG mp) {
    return "(" + std::to_string(SHORT1FROMMP(MPFROMLONG(mp))) + ", " + std::to_string(SHORT2FROMMP(MPFROMLONG(mp))) +
           ")";
}
std::string Point(int x, int y) { return "(" + std::to_string(x) + ", " + std::to_string(y) + ")"; }

class X11Scaled : public ::testing::Test {
protected:
    void SetUp() override {
        XMEL_NEED_X();
        LockDisplay();
        // Has to come before InitX11, so that the backend finds the scale when it starts.
        setenv("XMEL_SCALE", "2", 1);
        hab_ = InitX11();
        ASSERT_NE(hab_, NULLHANDLE);
        ASSERT_EQ(x11test::Scale(), 2) << "XMEL_SCALE=2 was not taken";
        WinRegisterClass(hab_, "XScaled", Proc, 0, 0);
        ULONG fl = FCF_ICON | FCF_TASKLIST;
        frame_ = WinCreateStdWindow(HWND_DESKTOP, 0, &fl, "XScaled", "xMEL V1.03", 0, NULLHANDLE, 1, &client_);
        g_msgs.clear();
        g_drag = false;
        // Parks the pointer near the top right corner, away from the frame, so each test starts
        // without it over the window.
        Xdo("mousemove %d %d", obs_.width() - 20, 20);
        WinSetWindowPos(frame_, HWND_TOP, x_, y_, 60, 25, SWP_SIZE | SWP_MOVE | SWP_SHOW | SWP_ACTIVATE);
        int gx, gy, gw, gh;
        // Input sent before the frame is mapped and active could go astray, so the test body waits
        // for both and for no activation still pending.
        ASSERT_TRUE(Pump([&] {
            return obs_.Geometry(FrameXid(frame_), &gx, &gy, &gw, &gh) && obs_.Active() == FrameXid(frame_) &&
                   !x11test::ActivationPending(frame_);
        }));
    }
    // Also runs when SetUp stopped early, hence the checks on handles that start out null.
    void TearDown() override {
        if (frame_) WinDestroyWindow(frame_);
        if (hab_) Settle(50);
    }
    /* The screen's top edge of the frame. */
    int Top() const { return obs_.height() - y_ - 50; }

    Observer obs_;
    HAB hab_ = NULLHANDLE;
    HWND frame_ = NULLHANDLE, client_ = NULLHANDLE;
    // The lower-left corner, with y counted upwards. Top() turns it into X11's downward count: on
    // a screen 768 high, 768 - 150 - 50 = 568.
    LONG x_ = 200, y_ = 150;
};

TEST_F(X11Scaled, FrameCoversTwiceItsSizeAtItsPlaceInScreenPixels) {
    int gx, gy, gw, gh;
    ASSERT_TRUE(obs_.Geometry(FrameXid(frame_), &gx, &gy, &gw, &gh));
    EXPECT_EQ(Point(gx, gy), Point(200, Top())) << "the lower-left corner is at (200, 150) in screen pixels";
    EXPECT_EQ(gw, 120);
    EXPECT_EQ(gh, 50);
    SWP swp{};
    WinQueryWindowPos(frame_, &swp);
    EXPECT_EQ(swp.cx, 60);
    EXPECT_EQ(swp.cy, 25);
    EXPECT_EQ(swp.x, 200);
    EXPECT_EQ(swp.y, 150);
    EXPECT_EQ(WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN), obs_.width());
    EXPECT_EQ(WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN), obs_.height());
}

TEST_F(X11Scaled, EveryPixelIsATwoByTwoBlock) {
    WinInvalidateRect(client_, nullptr, TRUE);
    platform::core::RunUntilIdle();
    LONG cx, cy;
    const std::vector<uint32_t>* fb = platform::core::Framebuffer(client_, &cx, &cy);
    ASSERT_TRUE(fb && cx == 60 && cy == 25);
    std::vector<uint32_t> want(120 * 50), got;
    // Builds the expected picture from the core's unscaled one. Row 3, column 5 of the screen
    // takes element 1 * 60 + 2 = 62.
    for (int r = 0; r < 50; ++r)
        for (int c = 0; c < 120; ++c) want[r * 120 + c] = (*fb)[(r / 2) * 60 + c / 2];
    // The result is not checked here: after a timeout got holds the last capture, and Difference
    // reports how it deviates.
    Pump([&] { return (got = obs_.Capture(200, Top(), 120, 50)) == want; });
    EXPECT_EQ(Difference(want, got, 120, 50, "x11_scaled"), "");
}

TEST_F(X11Scaled, PointerPositionsAreHalvedForTheWindow) {
    /* Screen offsets in the frame, top-left origin, to window points with
     * y upwards: both screen pixels of a window pixel give that pixel. */
    struct {
        // For {66, 41}, x is 66 / 2 = 33 and y is (49 - 41) / 2 = 4, 49 being the bottom row of
        // the doubled frame.
        int ox, oy, x, y;
    } cases[] = {{0, 49, 0, 0}, {1, 48, 0, 0}, {119, 0, 59, 24}, {66, 41, 33, 4}, {107, 6, 53, 21}, {15, 20, 7, 14}};
    /* Presses on the same window pixel would make a double-click: the
     * clock moves on between them. */
    platform::VirtualClock clock;
    platform::SetClock(&clock);
    // Declared after clock, so it is destroyed first: the clock is uninstalled before it dies,
    // even when an ASSERT leaves the test early.
    struct Restore {
        ~Restore() { platform::SetClock(nullptr); }
    } restore;
    for (auto c : cases) {
        SCOPED_TRACE("screen offset " + Point(c.ox, c.oy));
        g_msgs.clear();
        Xdo("mousemove %d %d click 1", 200 + c.ox, Top() + c.oy);
        // Waits for the release as well as the press, or a late release would land in the next
        // case's log.
        ASSERT_TRUE(Pump([] { return g_msgs.size() >= 2; }));
        EXPECT_EQ(g_msgs[0].msg, ULONG(WM_BUTTON1DOWN)) << "two quick presses made a double-click";
        EXPECT_EQ(Point(g_msgs[0].mp1), Point(c.x, c.y));
        clock.Advance(1000);
    }
    g_msgs.clear();
    Xdo("mousemove %d %d click 3", 200 + 81, Top() + 25);
    ASSERT_TRUE(Pump([] { return !g_msgs.empty(); }));
    EXPECT_EQ(Point(g_msgs[0].mp1), Point(40, 12));
}

TEST_F(X11Scaled, DragKeepsTheWholeDoubledFrameOnTheScreen) {
    g_drag = true;
    std::atomic<bool> done{false};
    const int W = obs_.width();
    // DragWindow keeps the main thread busy until the button is released, so the mouse is driven
    // from a second thread.
    std::thread t([&] {
        Xdo("mousemove %d %d mousedown 1", 200 + 20, Top() + 20);
        // An observer of its own leaves obs_ to the main thread.
        Observer o;
        /* The outline covers what the frame covers: 120 by 50. */
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // A window 120 by 1 is a horizontal edge of the outline, proof that the drag has begun.
        // The deadline lets the thread go on to the release regardless, so the drag can still end.
        bool seen = false;
        while (!seen && std::chrono::steady_clock::now() < end) {
            for (Window w : o.OverrideWindows()) {
                int gx, gy, gw, gh;
                if (o.Geometry(w, &gx, &gy, &gw, &gh) && gw == 120 && gh == 1) seen = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        Xdo("mousemove %d %d", W - 1, Top() + 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Xdo("mouseup 1");
        done = true;
    });
    Pump(
        [&] {
            bool returned = false;
            for (const Msg& m : g_msgs) returned |= m.msg == 0xD0D0;
            return done.load() && returned;
        },
        15000);
    // Must precede the assertions: leaving the test with the thread still joinable would terminate
    // the program.
    t.join();
    platform::core::FrameState st;
    ASSERT_TRUE(platform::core::QueryFrameState(frame_, &st));
    // Gripped 20 pixels from its left edge, the frame would follow the pointer to W - 21; the
    // boundary holds it at W - 120. A limit using the undoubled width would give W - 60.
    EXPECT_EQ(st.x, W - 120) << "the frame went partly off the screen, or stopped short";
    EXPECT_EQ(st.y, 150);
    int gx, gy, gw, gh;
    // The X window may trail the core's state, so its place is polled.
    EXPECT_TRUE(Pump([&] { return obs_.Geometry(FrameXid(frame_), &gx, &gy, &gw, &gh) && gx == W - 120; }));
}

}  // namespace
