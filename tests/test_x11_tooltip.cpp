/*
 * test_x11_tooltip.cpp - the X11 backend's tooltip window on a real X
 * server and window manager: the whole text is drawn as it comes ("@" is
 * a character, not the start of one of FLTK's symbols), and the tip stays
 * within the work area of the indicator's monitor, a text too wide for it
 * cut with an ellipsis.  When it shows is the core's (test_tooltip.cpp);
 * the text is handed to the backend here as the core hands it.
 */
/* ctest: x11 serial */
#include "support/x11_util.h"

#include <string>
#include <vector>

using namespace x11test;

namespace {

struct Box {
    int x = 0, y = 0, w = 0, h = 0;
};

std::string Describe(const Box& b) {
    return std::to_string(b.w) + " x " + std::to_string(b.h) + " at (" + std::to_string(b.x) + ", " +
           std::to_string(b.y) + ")";
}

class X11Tooltip : public PlainFrame {
protected:
    void TearDown() override {
        if (hab_) platform::GetBackend()->tip_hide();
        if (monitors_) RunCommand("xrandr --delmonitor left >/dev/null; xrandr --delmonitor right >/dev/null");
        PlainFrame::TearDown();
    }

    /* Two monitors side by side, the right one shorter, as xrandr
     * --setmonitor makes them. */
    void TwoMonitors() {
        ASSERT_EQ(RunCommand("xrandr --setmonitor left 640/170x768/200+0+0 screen >/dev/null && "
                             "xrandr --setmonitor right 384/100x480/130+640+0 none >/dev/null"),
                  0);
        monitors_ = true;
    }

    /* The tip for text with the pointer at desktop x; its place once it
     * shows and its picture. */
    bool ShowTip(const std::string& text, LONG x, Box* box, std::vector<uint32_t>* px) {
        platform::GetBackend()->tip_show(client_, text.c_str(), x, 0);
        const XMELX11TESTAPI* api = X11Test();
        bool up = Pump(
            [&] { return api && api->TipXid() && obs_.Geometry(api->TipXid(), &box->x, &box->y, &box->w, &box->h); });
        if (!up) return false;
        Settle(100); /* drawn */
        *px = obs_.Capture(box->x, box->y, box->w, box->h);
        return px->size() == size_t(box->w) * size_t(box->h);
    }

    bool monitors_ = false;
};

bool Dark(uint32_t p) { return (p & 0xFF) < 0x80 && ((p >> 8) & 0xFF) < 0x80 && (p >> 16) < 0x80; }

/* The columns inside the border that hold text: the first and the last,
 * or -1 for none. */
void InkColumns(const std::vector<uint32_t>& px, const Box& b, int* first, int* last) {
    *first = *last = -1;
    for (int c = 1; c < b.w - 1; ++c)
        for (int r = 1; r < b.h - 1; ++r)
            if (Dark(px[size_t(r) * size_t(b.w) + size_t(c)])) {
                if (*first < 0) *first = c;
                *last = c;
                break;
            }
}

TEST_F(X11Tooltip, AtSignsAreDrawnAsTheyAreAndTheTextAfterThemToo) {
    ShowFrame(100, 300);
    const char* texts[] = {
        "2 new - checked 12:34",
        "E4 User name rejected: [@ALERT] ask postmaster@example.org - checked 12:34",
        "@home - checked 12:34",
        "E3 no route to mail@@host - checked 12:34",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        Box b;
        std::vector<uint32_t> px;
        ASSERT_TRUE(ShowTip(text, 110, &b, &px)) << "no tooltip";
        int first, last;
        InkColumns(px, b, &first, &last);
        /* The text fills the box the tip was measured for, from its
         * start to its end (the padding is four pixels a side). */
        EXPECT_GE(first, 0) << "no text at all";
        EXPECT_LE(first, 8) << "the start of the text is missing";
        EXPECT_GE(last, b.w - 1 - 8) << "the text stops at column " << last << " of a tip " << b.w << " wide";
        platform::GetBackend()->tip_hide();
    }
}

TEST_F(X11Tooltip, WideTextIsCutToTheWorkAreaOfTheIndicatorsMonitor) {
    TwoMonitors();
    const std::string wide = std::string(120, 'W') + " - checked 12:34";
    const struct {
        const char* what;
        LONG x, y;       /* the frame, desktop coordinates */
        int left, right; /* the monitor's columns, X11 */
        int bottom;      /* its last row + 1, X11 */
    } cases[] = {
        {"on the left monitor, the pointer near its right edge", 560, 300, 0, 640, 768},
        {"on the right, shorter monitor", 700, 500, 640, 1024, 480},
        {"at the foot of the right monitor", 900, 288, 640, 1024, 480},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ShowFrame(c.x, c.y);
        Box b;
        std::vector<uint32_t> px;
        ASSERT_TRUE(ShowTip(wide, c.x + 50, &b, &px)) << "no tooltip";
        EXPECT_GE(b.x, c.left) << Describe(b);
        EXPECT_LE(b.x + b.w, c.right) << Describe(b);
        EXPECT_GE(b.y, 0) << Describe(b);
        EXPECT_LE(b.y + b.h, c.bottom) << Describe(b);
        EXPECT_GT(b.w, (c.right - c.left) * 3 / 4) << "cut more than needed: " << Describe(b);
        int first, last;
        InkColumns(px, b, &first, &last);
        EXPECT_GE(last, b.w - 1 - 8) << "the cut text does not reach the end of the tip";
        /* Beside the indicator, never over it. */
        int fx, fy, fw, fh;
        ASSERT_TRUE(obs_.Geometry(FrameXid(frame_), &fx, &fy, &fw, &fh));
        EXPECT_TRUE(b.y >= fy + fh || b.y + b.h <= fy) << "the tip covers the indicator: " << Describe(b);
        platform::GetBackend()->tip_hide();
    }
}

}  // namespace
