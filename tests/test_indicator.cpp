/*
 * test_indicator.cpp - the indicator: how reports become the state (and when the alert
 * starts), and the picture, pixel for pixel, on the headless backend.
 */
/* ctest: unit */
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/xmel.h"
#include "indicator/indicator.h"
#include "mailcheck/check.h"
#include "platform/bitmap.h"
#include "platform/pmres.h"
#include "shell/shell.h"
#include "support/app_harness.h"
#include "support/picture.h"

using namespace xmeltest;

namespace {

/* The button panel (x 30..55, y 23 down to 2) after the press. */
const std::vector<std::string> kPressedPanel = {
    "dddddddddddddddddddddddddd", ".dddddddddddddddddddddddd.", ".ddddddddddddddddddddddd+.",
    ".ddpppppppppppppppppppp++.", ".ddpppppppppppppppppppp++.", ".ddpppppppppppppppppppp++.",
    ".ddpppppppppppppppppppp++.", ".ddppp................p++.", ".ddppp.+y+y+y+y+y+y+y.p++.",
    ".ddppp..+y+y+y+y+y+y..p++.", ".ddppp.+.+y+y+y+y+y.y.p++.", ".ddppp.y+.+y+y+y+y.y+.p++.",
    ".ddppp.+y+.+y+y+y.++y.p++.", ".ddppp.y+.+.+y+y.y.y+.p++.", ".ddppp.+.+y+....y+y.y.p++.",
    ".ddppp.d+y+y+y+y+y+yd.p++.", ".ddppp................p++.", ".ddpppppppppppppppppppp++.",
    ".ddpppppppppppppppppppp++.", ".dd++++++++++++++++++++++.", ".d+++++++++++++++++++++++.",
    "pppppppppppppppppppppppppp",
};

// Atomic because Alerts polls it from the test while the player may be called on another thread.
std::atomic<int> g_alerts{0};
// Stands in for the sound player with the same parameters; returning 0 reports success, so a
// counted alert looks like one that played.
ULONG CountingPlay(HWND, PCSZ, ULONG, PCSZ, HWND) {
    ++g_alerts;
    return 0;
}

// Drives the real window with posted reports and reads the result back from its framebuffer as
// rows of characters, one per pixel, the top row first.
class Indicator : public AppFixture {
protected:
    // Waits for the report of the check made at the start before the counter is cleared and the
    // player replaced, so that neither that report nor its alert mixes with those a test posts.
    // Tests that depend on the old count still reset ulMailCount themselves.
    void StartQuiet(BOOL sound) {
        SETTINGS rec = DefaultRecord();
        rec.fPlaySound = sound;
        std::strcpy(rec.szWavFile, "/nonexistent/new-mail.wav");
        Start(&rec);
        ASSERT_TRUE(WaitReports(1));
        /* Alerts are counted through the sound entry. */
        g_alerts = 0;
        fMciAvailable = TRUE;
        pfnMciPlayFile = CountingPlay;
    }
    // Posts the report as a check would, the count in the first parameter and the code in the
    // second, then lets the window work through its queue so that state and picture can be read on
    // return.
    void Report(ULONG count, ULONG code) {
        WinPostMsg(hwndClient, UM_MAILSTATUS, MPFROMLONG(count), MPFROMLONG(code));
        Idle();
    }
    std::vector<std::string> Whole() {
        LONG cx, cy;
        const auto* fb = platform::core::Framebuffer(hwndClient, &cx, &cy);
        return MapOf(*fb, cx, cy, 0, 59, 0, 24);
    }
    std::string Digits() {
        LONG cx, cy;
        const auto* fb = platform::core::Framebuffer(hwndClient, &cx, &cy);
        return GlyphAt(*fb, cx, cy, 6) + GlyphAt(*fb, cx, cy, 16);
    }
    /* Which of the twelve glyphs is drawn at (x, 7). */
    static std::string GlyphAt(const std::vector<uint32_t>& fb, LONG cx, LONG cy, LONG x) {
        // A glyph is 8 by 13 pixels. Each candidate bitmap is turned into the same character map
        // and compared whole, so the test reads digits without holding a copy of their shapes. Id
        // 14 gives "4" and id 21 gives "E"; "?" means that no candidate matched.
        auto region = MapOf(fb, cx, cy, x, x + 7, 7, 19);
        for (ULONG id = 10; id <= 21; ++id) {
            if (id == 20) continue;
            const BYTE* data;
            ULONG cb;
            if (!ResQueryData(RT_BITMAP, id, &data, &cb)) continue;
            platform::Image img;
            if (!platform::DecodeBitmapFile(data, cb, &img)) continue;
            std::vector<std::string> map;
            for (LONG r = 0; r < img.cy; ++r) {
                std::string row;
                for (LONG c = 0; c < img.cx; ++c) row += MapChar(img.pixels[r * img.cx + c]);
                map.push_back(row);
            }
            if (map == region) return id == 21 ? "E" : std::to_string(id - 10);
        }
        return "?";
    }
    // Waits up to 5 s for the expected number, then 30 ms more so that a surplus alert can still
    // arrive and be seen. When no new alert is expected, the loop ends at once and only the 30 ms
    // remain.
    int Alerts(int atLeast) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (g_alerts < atLeast && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return g_alerts;
    }
};

TEST_F(Indicator, PictureForCount42IsExact) {
    StartQuiet(0);
    Report(42, 0);
    EXPECT_EQ(ComparePicture(kPicture42, Whole(), "count42"), "");
}

TEST_F(Indicator, PressedButtonIsExactAndPaintRestoresIt) {
    StartQuiet(0);
    Report(42, 0);
    for (int i = 0; i < 2; ++i) { /* twice without a repaint: the same */
        // Sent, not posted, so the pressed panel is already drawn when the call returns. No
        // release follows in this test.
        WinSendMsg(hwndClient, WM_BUTTON1DOWN, MPFROM2SHORT(40, 12), 0);
        LONG cx, cy;
        const auto* fb = platform::core::Framebuffer(hwndClient, &cx, &cy);
        EXPECT_EQ(ComparePicture(kPressedPanel, MapOf(*fb, cx, cy, 30, 55, 2, 23), "pressed"), "");
        /* The rest of the window is untouched. */
        auto whole = Whole();
        // Compares the columns left of x = 30 and right of x = 55, over the full height.
        for (size_t r = 0; r < whole.size(); ++r) {
            EXPECT_EQ(whole[r].substr(0, 30), kPicture42[r].substr(0, 30));
            EXPECT_EQ(whole[r].substr(56), kPicture42[r].substr(56));
        }
    }
    /* A report while held repaints the button released; fButtonDown stays. */
    Report(42, 0);
    EXPECT_EQ(fButtonDown, 1u);
    EXPECT_EQ(ComparePicture(kPicture42, Whole(), "held-repaint"), "");
}

TEST_F(Indicator, GlyphsForCountsAndCodes) {
    StartQuiet(0);
    // The count is compared as unsigned: 0xFFFFFFFB would be -5 as a signed number, yet it must
    // show 99. The picture stops at 99 while ulMailCount keeps the reported value, and a code
    // shows as E and its digit.
    struct Case {
        ULONG count, code;
        const char* shown;
        ULONG countAfter;
    } cases[] = {
        {0, 0, "00", 0},
        {7, 0, "07", 7},
        {10, 0, "10", 10},
        {99, 0, "99", 99},
        {100, 0, "99", 100},
        {123456, 0, "99", 123456},
        {0xFFFFFFFBu, 0, "99", 0xFFFFFFFBu},
        {0, 5, "E5", 0},
        {0, 1, "E1", 0},
        {0, 9, "E9", 0},
    };
    for (const Case& c : cases) {
        Report(c.count, c.code);
        EXPECT_EQ(Digits(), c.shown) << c.count << "/" << c.code;
        EXPECT_EQ(ulMailCount, c.countAfter) << c.count << "/" << c.code;
        EXPECT_EQ(ulStatus, c.code);
    }
    /* Every digit n is drawn from its own resource. */
    for (ULONG n = 0; n <= 9; ++n) {
        // Multiples of 11 put the same digit in both places, for instance 77 for n = 7, so each
        // glyph is checked at both positions.
        Report(n * 11, 0);
        EXPECT_EQ(Digits(), std::to_string(n) + std::to_string(n));
    }
    /* The picture shows 99 of a larger count and leaves the state whole,
     * for the tooltip to say. */
    ulMailCount = 500;
    ulStatus = 0;
    WinInvalidateRect(hwndClient, NULL, TRUE);
    Idle();
    EXPECT_EQ(Digits(), "99");
    EXPECT_EQ(ulMailCount, 500u);
}

TEST_F(Indicator, ReportsAndTheAlertWithSoundOnAndOff) {
    // An alert needs a good report with a count above the one held. An error sets the held count
    // to 0, so the 2 after E2 alerts although 2 was shown before the error. With sound on the ten
    // steps give five alerts, with sound off none.
    struct Step {
        ULONG count, code;
        bool alert;
        const char* shown;
    } steps[] = {
        {3, 0, true, "03"}, {3, 0, false, "03"}, {5, 0, true, "05"}, {2, 0, false, "02"}, {0, 2, false, "E2"},
        {2, 0, true, "02"}, {0, 8, false, "E8"}, {2, 0, true, "02"}, {0, 0, false, "00"}, {1, 0, true, "01"},
    };
    for (BOOL sound : {TRUE, FALSE}) {
        SCOPED_TRACE(sound ? "sound on" : "sound off");
        StartQuiet(sound);
        ulMailCount = 0;
        ulStatus = 0;
        int expected = 0;
        for (const Step& s : steps) {
            size_t paintsBefore = CountMessages(WM_PAINT);
            Report(s.count, s.code);
            if (sound && s.alert) ++expected;
            EXPECT_EQ(Alerts(expected), expected) << s.count << "/" << s.code;
            EXPECT_EQ(Digits(), s.shown);
            EXPECT_GT(CountMessages(WM_PAINT), paintsBefore) << "every report repaints";
        }
        // The next round starts a window of its own with the other sound setting, so this one has
        // to go first.
        Destroy();
    }
}

TEST_F(Indicator, BackToBackReportsAreAppliedInOrder) {
    StartQuiet(1);
    ulMailCount = 0;
    // Both reports are queued before the window runs. Going from 0 to 4 and from 4 to 6 makes two
    // alerts; merging them into the last one would give only one.
    WinPostMsg(hwndClient, UM_MAILSTATUS, MPFROMLONG(4), MPFROMLONG(0));
    WinPostMsg(hwndClient, UM_MAILSTATUS, MPFROMLONG(6), MPFROMLONG(0));
    Idle();
    EXPECT_EQ(Alerts(2), 2);
    EXPECT_EQ(ulMailCount, 6u);
    EXPECT_EQ(Digits(), "06");
}

/* Reports carry their poll's number in the code's upper half.  A poll
 * that ends after a newer one was shown (a slow old server) is dropped;
 * the mail button's reports (no poll) always show; numbers wrap. */
TEST_F(Indicator, ReportOfAnOlderPollThanTheShownOneIsDropped) {
    StartQuiet(0);
    // The shift binds tighter than the or, so the number lands in the upper 16 bits and the code
    // stays in the lower. A report posted without a number has 0 there.
    auto poll = [](ULONG code, ULONG number) { return code | number << 16; };
    // Numbers are compared around the 16-bit wrap. Each step forward stays under half the range of
    // 65536: 1001 to 33000 is 31999, 33000 to 65000 is 32000. From 65000 to 100 is a short way
    // forward, so 100 is newer, and 64000 then counts as older and leaves 03 standing.
    struct Step {
        ULONG count, code;
        const char* digits;
        ULONG status;
    } steps[] = {
        {5, poll(ST_OK, 1000), "05", ST_OK},
        {9, poll(ST_OK, 900), "05", ST_OK}, /* started earlier, ended later */
        {0, poll(ST_PASS_REJECTED, 999), "05", ST_OK},
        {6, poll(ST_OK, 1001), "06", ST_OK},
        {0, ST_NOT_A_PROGRAM, "E7", ST_NOT_A_PROGRAM}, /* no poll: shown */
        {7, poll(ST_OK, 33000), "07", ST_OK},
        {8, poll(ST_OK, 65000), "08", ST_OK},
        {3, poll(ST_OK, 100), "03", ST_OK}, /* after 65535 comes 1 */
        {4, poll(ST_OK, 64000), "03", ST_OK},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(std::to_string(st.code >> 16) + " " + std::to_string(st.count));
        Report(st.count, st.code);
        EXPECT_EQ(Digits(), st.digits);
        // ulStatus must hold the bare code, without the poll's number.
        EXPECT_EQ(ulStatus, st.status);
    }
}

}  // namespace
