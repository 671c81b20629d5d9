/*
 * test_x11_float.cpp - float on top as the window manager keeps it, on a
 * real X server and window manager (openbox, which has the above layer):
 * the frame is asked into the layer and stays there with no raises from
 * the program however long the program sleeps, a window of the same layer
 * put over it is answered by a raise from the server's news alone, and
 * the frame leaves the layer when float on top is cleared.
 */
/* ctest: x11 serial */
#include "support/x11_util.h"

#include <algorithm>
#include <vector>

#include "platform/clock.h"

using namespace x11test;

namespace {

class X11Float : public PlainFrame {
protected:
    void TearDown() override {
        if (other_) XDestroyWindow(obs_.dpy(), other_);
        XFlush(obs_.dpy());
        platform::SetClock(nullptr);
        PlainFrame::TearDown();
    }

    bool Has(const char* state) {
        Atom a = obs_.atom(state);
        for (unsigned long v : obs_.Cardinals(FrameXid(frame_), "_NET_WM_STATE"))
            if (v == a) return true;
        return false;
    }
    bool OnTop(Window w) {
        auto s = obs_.Stacking();
        return !s.empty() && s.back() == w;
    }

    /* Another program's window over the frame, in the above layer too,
     * brought to the top of it. */
    void CoverInTheAboveLayer(int x, int y) {
        Display* d = obs_.dpy();
        other_ = XCreateSimpleWindow(d, obs_.root(), x, y, 150, 80, 0, 0, 0xFFFFFF);
        XSizeHints hints{};
        hints.flags = USPosition | USSize;
        hints.x = x;
        hints.y = y;
        XSetWMNormalHints(d, other_, &hints);
        Atom above = obs_.atom("_NET_WM_STATE_ABOVE");
        XChangeProperty(d, other_, obs_.atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&above), 1);
        XMapRaised(d, other_);
        XFlush(d);
    }

    platform::VirtualClock clock_;
    Window other_ = 0;
};

TEST_F(X11Float, HeldInTheAboveLayerWithoutTicksAndCoversAnsweredFromTheServersNews) {
    ShowFrame(400, 300);
    Window me = FrameXid(frame_);
    platform::SetClock(&clock_); /* the program's time stands still unless moved */
    ASSERT_TRUE(WinSetFloatOnTop(frame_, TRUE)) << "openbox has the above layer";
    EXPECT_TRUE(Pump([&] { return Has("_NET_WM_STATE_ABOVE"); })) << "the frame did not ask for the above layer";

    /* Minutes without a single raise from the program: it stays. */
    clock_.Advance(10 * 60 * 1000);
    platform::GetBackend()->wake();
    Settle(300);
    EXPECT_TRUE(Has("_NET_WM_STATE_ABOVE")) << "the frame left the above layer without ticks";

    /* A window of the same layer comes over it: the frame is back on top
     * with no call of the program. */
    int top = obs_.height() - 325;
    CoverInTheAboveLayer(380, top - 20);
    bool covered = false;
    EXPECT_TRUE(Pump([&] {
        covered |= OnTop(other_);
        return covered && OnTop(me);
    })) << (covered ? "the frame stayed covered" : "the other window never came over the frame");

    /* Cleared: out of the layer. */
    EXPECT_FALSE(WinSetFloatOnTop(frame_, FALSE));
    EXPECT_TRUE(Pump([&] { return !Has("_NET_WM_STATE_ABOVE"); })) << "still above after float on top was cleared";
}

}  // namespace
