/*
 * test_e2e_tooltip.cpp - the tooltip of the real program on a real X
 * server: it comes when the pointer rests on the indicator, as a window of
 * its own beside the indicator (below it, or above it at the foot of the
 * screen, always on the screen, never over it), and goes when the pointer
 * leaves or a button is pressed.  Its text and timing are the headless
 * tests' (test_tooltip.cpp); this is what a user sees of them.  When
 * XMEL_TEST_ARTIFACTS is set, the tooltip's picture is left there.
 */
/* ctest: x11 serial */
#include "support/e2e_fixture.h"

#include <chrono>
#include <cstdlib>

#include "platform/bitmap.h"

using namespace e2e;

namespace {

class e2eTooltip : public E2eTest {
protected:
    bool TipShows() {
        return WaitUntil([&] { return !screen_.TooltipWindows().empty(); }, 4000);
    }
    bool TipGone() {
        return WaitUntil([&] { return screen_.TooltipWindows().empty(); }, 3000);
    }
};

bool Overlap(const Rect& a, const Rect& b) {
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

void KeepPicture(const std::vector<uint32_t>& px, const Rect& r, const std::string& name) {
    const char* dir = std::getenv("XMEL_TEST_ARTIFACTS");
    if (!dir || px.size() != size_t(r.w) * size_t(r.h)) return;
    platform::Image img;
    img.cx = r.w;
    img.cy = r.h;
    for (uint32_t p : px) img.pixels.push_back(0xFF000000u | p);
    platform::WritePng(img, (std::string(dir) + "/" + name + ".png").c_str());
}

TEST_F(e2eTooltip, ComesBesideTheIndicatorAfterARestAndGoesOnLeaveAndPress) {
    const struct {
        const char* what;
        int x, y; /* the frame's place, platform coordinates */
        bool below;
    } cases[] = {
        {"in the middle of the screen: below", 100, 300, true},
        {"at the foot and the right edge: above, kept on the screen", 964, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MakeProfile(c.below ? "tip-below" : "tip-above", 42, c.x, c.y);
        StartApp();
        Rect r;
        ASSERT_NE(WaitIndicator(&r), 0u);
        /* The first check's count on the picture: the tip then tells it. */
        ASSERT_EQ(WaitPicture(r, kPicture42, c.below ? "tip-below-42" : "tip-above-42"), "");

        ASSERT_TRUE(xdo::MoveTo(ScreenX(r, 10), ScreenY(r, 12)));
        ASSERT_TRUE(TipShows()) << "program output:\n" << app_.Stderr();
        EXPECT_TRUE(screen_.OverrideWindows().empty()) << "no menu came with it";
        Rect t;
        ASSERT_TRUE(screen_.Geometry(screen_.TooltipWindows()[0], &t));
        EXPECT_FALSE(Overlap(t, r)) << "the tip covers the indicator";
        if (c.below)
            EXPECT_GE(t.y, r.y + r.h);
        else
            EXPECT_LE(t.y + t.h, r.y);
        EXPECT_GE(t.x, 0);
        EXPECT_LE(t.x + t.w, screen_.width());
        EXPECT_GT(t.w, 60) << "one line of text is wider than the indicator";

        /* A black border round a pale box with dark text in it. */
        std::vector<uint32_t> px = screen_.Capture(t);
        ASSERT_EQ(px.size(), size_t(t.w) * size_t(t.h));
        KeepPicture(px, t, c.below ? "tooltip-below" : "tooltip-above");
        EXPECT_EQ(px[0], 0x000000u);
        size_t pale = 0, dark = 0;
        for (uint32_t p : px) {
            if (p == 0xFFFFE1u) pale++;
            if ((p & 0xFF) < 0x80 && ((p >> 8) & 0xFF) < 0x80 && (p >> 16) < 0x80) dark++;
        }
        EXPECT_GT(pale, px.size() / 2);
        EXPECT_GT(dark, size_t(2 * (t.w + t.h))) << "no text beside the border";

        ASSERT_TRUE(xdo::MoveTo(500, 400));
        EXPECT_TRUE(TipGone()) << "leaving the window";
        ASSERT_TRUE(xdo::MoveTo(ScreenX(r, 12), ScreenY(r, 12)));
        ASSERT_TRUE(TipShows());
        ASSERT_TRUE(xdo::Down(1));
        EXPECT_TRUE(TipGone()) << "a press";
        ASSERT_TRUE(xdo::Up(1));
        ASSERT_TRUE(xdo::MoveTo(500, 400));
        app_.Kill();
    }
}

/* While the tip shows (for a second, as a compositor fades its shadow
 * in), the picture beside it stays exact to the pixel, under compositing
 * window managers too (XMEL_WM=metacity or marco). */
TEST_F(e2eTooltip, NeverChangesAPixelOfThePicture) {
    MakeProfile("tip-picture", 42, 100, 300);
    StartApp();
    Rect r;
    ASSERT_NE(WaitIndicator(&r), 0u);
    ASSERT_EQ(WaitPicture(r, kPicture42, "tip-picture-before"), "");
    ASSERT_TRUE(xdo::MoveTo(ScreenX(r, 10), ScreenY(r, 12)));
    ASSERT_TRUE(TipShows()) << "program output:\n" << app_.Stderr();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::string diff;
    while (diff.empty() && std::chrono::steady_clock::now() < end) {
        if (MapOfPixels(screen_.Capture(r), r.w, r.h) != kPicture42)
            diff = CompareScreen(screen_, r, kPicture42, "tip-picture-with-tip");
    }
    const char* wm = std::getenv("XMEL_WM");
    EXPECT_EQ(diff, "") << "the picture changed while the tip showed, under " << (wm ? wm : "openbox");
    EXPECT_FALSE(screen_.TooltipWindows().empty()) << "the tip went by itself";
}

}  // namespace
