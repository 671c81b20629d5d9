/*
 * test_shell.cpp - the main window on the headless backend: the message table, the mail
 * button's hit region and press/release/double-click sequences, the poll
 * schedule on a virtual clock, float on top, the context menu, dragging,
 * the first start and the save at destruction.
 */
/* ctest: unit */
#include <cstring>
#include <filesystem>
#include <tuple>

#include "common/xmel.h"
#include "indicator/indicator.h"
#include "settings/settingsdlg.h"
#include "shell/shell.h"
#include "support/app_harness.h"

using namespace xmeltest;

namespace {

// Base of the tests below. Its incomplete record makes each poll report 9 without any network, so
// counting 9s counts polls, and counting 8s counts program starts. The report totals run on from
// the start: after StartIncomplete the total is already 1, so a test waits for 2 to see its first
// own event.
class Shell : public AppFixture {
protected:
    /* Every poll of this record reports 9 at once: no server is set. */
    void StartIncomplete(ULONG minutes = 10, BOOL floatOnTop = 0) {
        rec_ = DefaultRecord();
        rec_.ulPollMinutes = minutes;
        rec_.fFloatOnTop = floatOnTop;
        Start(&rec_);
        // The fatal assertion leaves only this helper, not the test that called it. Waiting here
        // also makes sure that the first poll is behind the test before it moves the clock.
        ASSERT_TRUE(WaitReports(1)) << "the first poll reports at UM_INITIALIZE";
    }
    size_t Polls() { return CountReports(9); }
    size_t Launches() { return CountReports(8); }
    SETTINGS rec_;
};

TEST_F(Shell, InitializationPlacesShowsAndPollsOnce) {
    StartIncomplete();
    platform::core::FrameState fs;
    ASSERT_TRUE(platform::core::QueryFrameState(hwndFrame, &fs));
    EXPECT_EQ(fs.x, 100);
    EXPECT_EQ(fs.y, 200);
    EXPECT_EQ(fs.cx, 60);
    // The 60 by 25 size is what the drag test subtracts from the screen size to get its limits.
    EXPECT_EQ(fs.cy, 25);
    EXPECT_TRUE(fs.visible);
    EXPECT_TRUE(fs.active);
    EXPECT_EQ(Polls(), 1u);
    // The poll at the start leaves the count at zero, so the first timed poll is a full interval
    // away.
    EXPECT_EQ(ulMinutesElapsed, 0u);
    /* UM_INITIALIZE was the first message the loop delivered. */
    ASSERT_GE(messages_.size(), 2u);
    EXPECT_EQ(messages_[0], (ULONG)WM_CREATE);
    EXPECT_EQ(messages_[1], (ULONG)UM_INITIALIZE);
}

TEST_F(Shell, MessageResultsAndDefaultProcessing) {
    StartIncomplete();
    EXPECT_EQ(LONGFROMMR(WinSendMsg(hwndClient, WM_PAINT, 0, 0)), 0u);
    /* WM_CREATE only posts UM_INITIALIZE. */
    EXPECT_EQ(LONGFROMMR(WinSendMsg(hwndClient, WM_CREATE, 0, 0)), 0u);
    QMSG q;
    // PM_REMOVE takes the message off the queue, so this second UM_INITIALIZE is looked at but not
    // dispatched.
    ASSERT_TRUE(WinPeekMsg(hab, &q, NULLHANDLE, 0, 0, PM_REMOVE));
    EXPECT_EQ(q.msg, (ULONG)UM_INITIALIZE);
    EXPECT_EQ(q.hwnd, hwndClient);
    /* The client does not handle WM_CLOSE: the default posts WM_QUIT. */
    WinSendMsg(hwndClient, WM_CLOSE, 0, 0);
    EXPECT_TRUE(QuitPosted());
    /* Close from the menu's command does the same. */
    WinSendMsg(hwndClient, WM_COMMAND, MPFROMSHORT(IDM_CLOSE), 0);
    EXPECT_TRUE(QuitPosted());
    /* Unknown commands and timers do nothing. */
    WinSendMsg(hwndClient, WM_COMMAND, MPFROMSHORT(77), 0);
    WinSendMsg(hwndClient, WM_TIMER, MPFROMSHORT(99), 0);
    // Holds only because the two QuitPosted calls above used up the WM_QUIT they found; a quit
    // left over from them would show here.
    EXPECT_FALSE(QuitPosted());
}

TEST_F(Shell, HitRegionOfTheMailButton) {
    StartIncomplete();
    // The button covers x 33 to 53 and y 4 to 21, edges included. The first five points are its
    // corners and an inner point; the next four lie one step outside each edge, such as x 32 and x
    // 54 at y 12.
    struct Case {
        LONG x, y;
        bool onButton;
    } cases[] = {
        {33, 4, true},   {53, 21, true},  {40, 12, true}, {33, 21, true},  {53, 4, true},
        {32, 12, false}, {54, 12, false}, {40, 3, false}, {40, 22, false}, {0, 0, false},
    };
    for (const Case& c : cases) {
        // Cleared by hand so that a case does not inherit a pressed button from the one before.
        fButtonDown = 0;
        int tracksBefore = tracks_;
        Press(c.x, c.y);
        EXPECT_EQ(fButtonDown, c.onButton ? 1u : 0u) << "press at " << c.x << "," << c.y;
        // A press does one of two things: on the button it sets fButtonDown and starts no
        // tracking, elsewhere it starts tracking the frame once and leaves fButtonDown at 0.
        EXPECT_EQ(tracks_ - tracksBefore, c.onButton ? 0 : 1) << "press at " << c.x << "," << c.y;
        Release(c.x, c.y);
        AdvanceMs(1000); /* no double-click with the next press */
    }
}

TEST_F(Shell, PressOnButtonAndReleaseAnywhereStartsTheProgramOnce) {
    StartIncomplete();
    Press(40, 12);
    EXPECT_EQ(fButtonDown, 1u);
    Release(5, 5); /* outside the button: still starts it */
    EXPECT_EQ(fButtonDown, 0u);
    /* A second release without a press starts nothing. */
    WinSendMsg(hwndClient, WM_BUTTON1MOTIONEND, 0, 0);
    // The total of 2 is the poll at the start plus one launch.
    ASSERT_TRUE(WaitReports(2));
    EXPECT_EQ(Launches(), 1u);
    /* The window was invalidated and repainted with the button released. */
    EXPECT_GE(CountMessages(WM_PAINT), 1u);
}

TEST_F(Shell, DoubleClickSequences) {
    StartIncomplete();
    /* On the button: DOWN, UP, DBLCLK, UP starts the program once, no poll. */
    Press(40, 12);
    Release(40, 12);
    Press(40, 12);
    Release(40, 12);
    EXPECT_EQ(CountMessages(WM_BUTTON1DBLCLK), 1u);
    ASSERT_TRUE(WaitReports(2));
    EXPECT_EQ(Launches(), 1u);
    EXPECT_EQ(Polls(), 1u);

    /* Outside: one poll more, no launch, and the minute count is kept. */
    AdvanceMs(1000);
    // A value other than zero, so that a poll which reset the count would be noticed at the end.
    ulMinutesElapsed = 3;
    Press(10, 10);
    Release(10, 10);
    Press(10, 10);
    Release(10, 10);
    // Three reports in all: the poll at the start, the launch, and the poll from this
    // double-click.
    ASSERT_TRUE(WaitReports(3));
    EXPECT_EQ(Polls(), 2u);
    EXPECT_EQ(Launches(), 1u);
    EXPECT_EQ(ulMinutesElapsed, 3u);
}

TEST_F(Shell, TimedPollsComeEveryIntervalAfterStart) {
    StartIncomplete(10);
    // Nine ticks bring the count to 9, one short of the interval; the tenth makes the poll due and
    // the count begins again, which gives minutes 10, 20 and 30.
    Minutes(9);
    ASSERT_TRUE(NoMoreReportsThan(1)) << "no timed poll before minute 10";
    Minutes(1);
    ASSERT_TRUE(WaitReports(2));
    Minutes(10);
    ASSERT_TRUE(WaitReports(3));
    Minutes(10);
    ASSERT_TRUE(WaitReports(4));
    EXPECT_EQ(Polls(), 4u); /* start, 10, 20, 30 */
}

TEST_F(Shell, PollNowLeavesTheScheduleAlone) {
    StartIncomplete(10);
    Minutes(5);
    WinPostMsg(hwndClient, WM_COMMAND, MPFROMSHORT(IDM_POLLNOW), 0);
    ASSERT_TRUE(WaitReports(2));
    Minutes(4);
    // Now at minute 9. The next minute tells the two behaviours apart: had the manual poll at
    // minute 5 restarted the count, the next timed poll would come at 15, not at 10.
    EXPECT_TRUE(NoMoreReportsThan(2));
    Minutes(1); /* minute 10 */
    ASSERT_TRUE(WaitReports(3));
    EXPECT_EQ(Polls(), 3u);
}

TEST_F(Shell, ZeroIntervalPollsEveryMinute) {
    StartIncomplete(0);
    // With an interval of 0 each tick is due: one poll at the start and three ticks give four.
    Minutes(3);
    ASSERT_TRUE(WaitReports(4));
    EXPECT_EQ(Polls(), 4u);
}

/* The settings dialog opened between the 7th and 8th tick. */
class ShellSettingsDialog : public Shell, public ::testing::WithParamInterface<std::tuple<const char*, bool, int>> {};

// The parameters are the text typed into the interval field, whether OK or Cancel closes the
// dialog, and the minute of the next poll. A changed interval starts counting from minute 7, so 5
// gives 12. Otherwise the count stays at 7 and the poll is due at 10 as before.
TEST_P(ShellSettingsDialog, IntervalChangeResetsTheCount) {
    const char* minutes = std::get<0>(GetParam());
    bool ok = std::get<1>(GetParam());
    int nextPollAt = std::get<2>(GetParam());
    StartIncomplete(10);
    Minutes(7);
    // The hook works the dialog from inside the message loop while the dialog is open. It returns
    // false as long as no dialog is active, and it must be in place before the command is posted.
    platform::headless::SetIdleHook([&] {
        HWND dlg = platform::core::ActiveDialog();
        if (!dlg) return false;
        platform::core::DlgSetText(dlg, IDC_POLLMINUTES, minutes);
        if (ok)
            platform::core::DlgPushButton(dlg, DID_OK);
        else
            platform::core::DlgPushButton(dlg, DID_CANCEL);
        return true;
    });
    WinPostMsg(hwndClient, WM_COMMAND, MPFROMSHORT(IDM_SETTINGS), 0);
    Idle();
    // Removed before the clock moves on, so the hook plays no part in the minutes that follow.
    platform::headless::SetIdleHook(nullptr);
    // Stops one minute short of the expected poll. For 12 it runs minutes 8 to 11; for 10 it runs
    // 8 and 9. The single minute after the check then has to bring the poll.
    for (int minute = 8; minute < nextPollAt; ++minute) Minutes(1);
    EXPECT_TRUE(NoMoreReportsThan(1)) << "poll before minute " << nextPollAt;
    Minutes(1);
    EXPECT_TRUE(WaitReports(2)) << "poll at minute " << nextPollAt;
}

INSTANTIATE_TEST_SUITE_P(Cases, ShellSettingsDialog,
                         ::testing::Values(std::make_tuple("5", true, 12),    /* changed: 5 more ticks */
                                           std::make_tuple("10", true, 10),   /* unchanged */
                                           std::make_tuple("5", false, 10))); /* cancelled */

TEST_F(Shell, FloatOnTopRaisesOnlyWhenSet) {
    StartIncomplete(10, 1);
    platform::core::FrameState before, after;
    platform::core::QueryFrameState(hwndFrame, &before);
    AdvanceMs(500);
    AdvanceMs(500);
    platform::core::QueryFrameState(hwndFrame, &after);
    // Compared as a difference, so raises made while starting do not count. One raise is expected
    // for each half second.
    EXPECT_EQ(after.raises - before.raises, 2u);

    // Written straight into the live settings, past the dialog, so the raises can end only if the
    // flag itself is looked at while the program runs.
    settings.fFloatOnTop = 0;
    AdvanceMs(5000);
    platform::core::FrameState off;
    platform::core::QueryFrameState(hwndFrame, &off);
    EXPECT_EQ(off.raises, after.raises);
}

/* What half a second at a time for five seconds brings: timer ticks
 * (each one a wake-up of the idle program) and raises. */
struct FiveSeconds {
    size_t ticks;
    ULONG raises;
};

class ShellFloat : public Shell {
protected:
    // Returns what was added during the run, not totals. WM_TIMER is counted whatever the timer's
    // id, so an expected 0 means that no timer at all fired in those five seconds. Ten steps of
    // 500 ms allow at most one float tick per step, hence the 10 expected when raising is on.
    FiveSeconds Run() {
        platform::core::FrameState before, after;
        platform::core::QueryFrameState(hwndFrame, &before);
        size_t ticks = CountMessages(WM_TIMER);
        for (int i = 0; i < 10; ++i) AdvanceMs(500);
        platform::core::QueryFrameState(hwndFrame, &after);
        return FiveSeconds{CountMessages(WM_TIMER) - ticks, after.raises - before.raises};
    }
    /* Float on top set or cleared in the settings dialog, and OK. */
    void SetInDialog(bool on) {
        // Captures the flag by value and ignores calls made before the dialog is up.
        platform::headless::SetIdleHook([on] {
            HWND dlg = platform::core::ActiveDialog();
            if (!dlg) return false;
            platform::core::DlgSetCheck(dlg, IDC_FLOATONTOP, on);
            platform::core::DlgPushButton(dlg, DID_OK);
            return true;
        });
        WinPostMsg(hwndClient, WM_COMMAND, MPFROMSHORT(IDM_SETTINGS), 0);
        Idle();
        platform::headless::SetIdleHook(nullptr);
        // A failure here ends only this helper, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_EQ(settings.fFloatOnTop, on ? 1u : 0u);
    }
};

TEST_F(ShellFloat, HeldOnTopByTheWindowManagerTheProgramSleeps) {
    // Set before the start, so the program meets the layer when it first floats the frame.
    platform::headless::SetAboveLayer(true);
    StartIncomplete(10, 1);
    EXPECT_TRUE(platform::headless::Floating(hwndFrame));
    FiveSeconds held = Run();
    EXPECT_EQ(held.ticks, 0u) << "the float timer wakes the program while the window manager holds the frame";
    EXPECT_EQ(held.raises, 0u);

    /* Another window manager, without the layer, takes over: the raises
     * come back, twice a second; and stop again under one with it. */
    platform::headless::SetAboveLayer(false);
    // Lets the program handle the change of window manager before the run is measured.
    Idle();
    FiveSeconds raised = Run();
    EXPECT_EQ(raised.ticks, 10u);
    EXPECT_EQ(raised.raises, 10u);
    platform::headless::SetAboveLayer(true);
    Idle();
    EXPECT_EQ(Run().ticks, 0u);
    EXPECT_TRUE(platform::headless::Floating(hwndFrame));
    /* The minutes still count. */
    Minutes(10);
    // The second report is the timed poll, after the one at the start: sleeping without the float
    // timer does not stop the minute count.
    EXPECT_TRUE(WaitReports(2));
}

/* Held on top, the program has no timer that would see a resume within
 * the second; the network watch's news of it does, and the network poll
 * is then the resume's poll too: one poll, not a second a minute later. */
TEST_F(ShellFloat, AResumeToldAsNewsIsOnePollWhileHeld) {
    platform::headless::SetAboveLayer(true);
    StartIncomplete(10, 1);
    // Two hours of suspend, far more than the ten-minute interval, so a poll is overdue when the
    // machine wakes.
    clock_.Suspend(2 * 3600 * 1000);
    WinPostMsg(hwndClient, UM_NETNEWS, 0, 0);
    Idle();
    AdvanceMs(2000);
    ASSERT_TRUE(WaitReports(2)) << "no poll after the resume";
    // This is the minute in which a second poll for the same resume would show up; the total has
    // to stay at 2.
    Minutes(1);
    EXPECT_TRUE(NoMoreReportsThan(2)) << "the resume polled again after the network poll";
    // With the minute above this makes ten since the resume, so the count must have restarted at
    // the resume's poll. The three reports are the start, the resume and this one.
    Minutes(9);
    EXPECT_TRUE(WaitReports(3)) << "the regular poll comes an interval after the resume's";
    EXPECT_TRUE(NoMoreReportsThan(3));
}

/* The window manager with an above layer, or one without. */
class ShellFloatDialog : public ShellFloat, public ::testing::WithParamInterface<bool> {};

TEST_P(ShellFloatDialog, SettingsDialogStartsAndStopsIt) {
    bool layer = GetParam();
    platform::headless::SetAboveLayer(layer);
    StartIncomplete(10, 0);
    EXPECT_FALSE(platform::headless::Floating(hwndFrame));
    EXPECT_EQ(Run().ticks, 0u) << "a timer runs for float on top while it is off";

    ASSERT_NO_FATAL_FAILURE(SetInDialog(true));
    // True with and without the layer: the frame is marked as floating in both cases, and only the
    // way it is kept on top differs, by the window manager or by raises from the timer.
    EXPECT_TRUE(platform::headless::Floating(hwndFrame));
    FiveSeconds on = Run();
    EXPECT_EQ(on.ticks, layer ? 0u : 10u);
    EXPECT_EQ(on.raises, layer ? 0u : 10u);

    ASSERT_NO_FATAL_FAILURE(SetInDialog(false));
    EXPECT_FALSE(platform::headless::Floating(hwndFrame));
    FiveSeconds off = Run();
    EXPECT_EQ(off.ticks, 0u);
    EXPECT_EQ(off.raises, 0u);
}

INSTANTIATE_TEST_SUITE_P(Layers, ShellFloatDialog, ::testing::Values(false, true));

TEST_F(Shell, ContextMenuOpensAtThePointerAndItsCommandsWork) {
    StartIncomplete();
    platform::core::ContextMenu(hwndClient, 10, 20, false);
    Idle();
    const platform::headless::MenuShown& m = platform::headless::LastMenu();
    ASSERT_TRUE(m.open);
    EXPECT_EQ(m.owner, hwndClient);
    EXPECT_EQ(m.x, 110); /* desktop coordinates: frame at (100, 200) */
    EXPECT_EQ(m.y, 220);
    EXPECT_EQ(m.fs, ULONG{PU_HCONSTRAIN | PU_VCONSTRAIN | PU_MOUSEBUTTON1 | PU_MOUSEBUTTON2 | PU_KEYBOARD});
    ASSERT_NE(m.menu, nullptr);
    // Fatal, because the loop below reads six items by index.
    ASSERT_EQ(m.menu->cItems, 6u);
    // A null text stands for a separator, whose id is 0xFFFF. The ids are written as numbers, not
    // as IDM_ names, so renumbering a command makes the test fail.
    const char* texts[] = {"~Poll now", nullptr, "~Settings...", "~About...", nullptr, "~Close"};
    USHORT ids[] = {5, 0xFFFF, 2, 3, 0xFFFF, 4};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(m.menu->pItems[i].id, ids[i]);
        if (texts[i])
            EXPECT_STREQ(m.menu->pItems[i].pszText, texts[i]);
        else
            EXPECT_EQ(m.menu->pItems[i].afStyle & MIS_SEPARATOR, MIS_SEPARATOR);
    }

    platform::headless::ChooseMenuItem(IDM_POLLNOW);
    ASSERT_TRUE(WaitReports(2));

    // Choosing an item ends the first menu's use, so the menu is opened again for the close
    // command.
    platform::core::ContextMenu(hwndClient, 10, 20, true);
    Idle();
    platform::headless::ChooseMenuItem(IDM_CLOSE);
    Idle();
    EXPECT_TRUE(QuitPosted());
}

TEST_F(Shell, DragMovesTheFrameInsideTheScreen) {
    StartIncomplete();
    // The cases build on each other, since each drag starts where the last one left the frame.
    // From (100, 200) the first ends at (100 + 30, 200 - 50) = (130, 150).
    struct Case {
        std::function<BOOL(TRACKINFO*)> script;
        LONG x, y;
    } cases[] = {
        {[](TRACKINFO* t) {
             platform::headless::TrackMoveBy(t, 30, -50);
             return TRUE;
         },
         130, 150},
        {[](TRACKINFO* t) {
             // Far past the screen, so the frame stops with its far edges on the boundary: 1024 -
             // 60 = 964 and 768 - 25 = 743.
             platform::headless::TrackMoveBy(t, 5000, 5000);
             return TRUE;
         },
         1024 - 60, 768 - 25},
        {[](TRACKINFO* t) {
             platform::headless::TrackMoveBy(t, -5000, -5000);
             return TRUE;
         },
         0, 0},
        {[](TRACKINFO* t) {
             // Each arrow key moves by 8, the cxKeyboard value checked below. From (0, 0), one
             // step right and two up give (8, 16).
             platform::headless::TrackKey(t, platform::headless::Arrow::Right);
             platform::headless::TrackKey(t, platform::headless::Arrow::Up);
             platform::headless::TrackKey(t, platform::headless::Arrow::Up);
             return TRUE;
         },
         8, 16},
        {[](TRACKINFO* t) {
             platform::headless::TrackMoveBy(t, 300, 300);
             // FALSE means the tracking was cancelled, so the 300 by 300 move already made in the
             // structure must not reach the frame.
             return FALSE;
         },
         8, 16},                                  /* cancelled */
        {[](TRACKINFO*) { return TRUE; }, 8, 16}, /* press and release without moving */
    };
    for (const Case& c : cases) {
        TRACKINFO seen{};
        platform::headless::SetTrackScript([&](TRACKINFO* t) {
            // Copied before the script runs, so the checks below see what the program passed in
            // and not the moved rectangle.
            seen = *t;
            return c.script(t);
        });
        Press(10, 10);
        Release(10, 10);
        // Keeps the next press from becoming a double-click, which off the button asks for a poll.
        AdvanceMs(1000);
        platform::core::FrameState fs;
        platform::core::QueryFrameState(hwndFrame, &fs);
        EXPECT_EQ(fs.x, c.x);
        EXPECT_EQ(fs.y, c.y);
        EXPECT_EQ(fs.cx, 60);
        EXPECT_EQ(seen.fs, ULONG{TF_MOVE | TF_STANDARD | TF_ALLINBOUNDARY});
        EXPECT_EQ(seen.cxKeyboard, 8);
        EXPECT_EQ(seen.rclBoundary.xRight, 1024);
        EXPECT_EQ(seen.rclBoundary.yTop, 768);
        EXPECT_EQ(seen.rclTrack.xRight - seen.rclTrack.xLeft, 60);
    }
    EXPECT_EQ(fButtonDown, 0u);
}

TEST_F(Shell, DestructionStopsTimersAndSavesThePosition) {
    StartIncomplete();
    platform::headless::SetTrackScript([](TRACKINFO* t) {
        platform::headless::TrackMoveBy(t, 11, 22);
        return TRUE;
    });
    Press(10, 10);
    Release(10, 10);
    // The record is written during destruction, so it can be read only after this call. The drag
    // makes the position (100 + 11, 200 + 22), which differs from the one loaded at the start and
    // so proves a fresh save.
    Destroy();
    SETTINGS saved;
    ASSERT_TRUE(ReadRecord(profile_, &saved));
    EXPECT_EQ(saved.lXPos, 111);
    EXPECT_EQ(saved.lYPos, 222);
    EXPECT_EQ(saved.lScreenCx, 1024);
    EXPECT_EQ(saved.lScreenCy, 768);
}

TEST_F(Shell, FirstStartShowsTheSettingsDialogBeforeTheIndicator) {
    // OK and Cancel must end alike: the indicator appears with the defaults and they are saved.
    for (bool ok : {true, false}) {
        SCOPED_TRACE(ok ? "OK" : "Cancel");
        // Starts as true so that the later check fails if the hook never gets to see the dialog.
        bool sawDialog = false, frameVisibleThen = true;
        platform::headless::SetIdleHook([&] {
            HWND dlg = platform::core::ActiveDialog();
            if (!dlg) return false;
            sawDialog = true;
            platform::core::FrameState fs;
            platform::core::QueryFrameState(hwndFrame, &fs);
            frameVisibleThen = fs.visible;
            if (ok)
                platform::core::DlgEnter(dlg);
            else
                platform::core::DlgEscape(dlg);
            return true;
        });
        // The first pass leaves a saved record behind when it is destroyed; without this removal
        // the second pass would not be a first start.
        std::filesystem::remove(dir_.File("XMEL.INI"));
        Start(nullptr);
        EXPECT_TRUE(sawDialog);
        EXPECT_FALSE(frameVisibleThen);
        platform::core::FrameState fs;
        platform::core::QueryFrameState(hwndFrame, &fs);
        EXPECT_TRUE(fs.visible);
        EXPECT_EQ(fs.x, 0);
        EXPECT_EQ(fs.y, 0);
        EXPECT_EQ(settings.ulPollMinutes, 10u);
        EXPECT_STREQ(settings.szPort, "110");
        EXPECT_EQ(settings.fFloatOnTop, 1u);
        EXPECT_EQ(settings.fPlaySound, 1u);
        // The hook refers to variables of this pass, so it has to go before they do.
        platform::headless::SetIdleHook(nullptr);
        Destroy();
        SETTINGS saved;
        ASSERT_TRUE(ReadRecord(profile_, &saved));
        EXPECT_STREQ(saved.szPort, "110");
        EXPECT_EQ(saved.ulPollMinutes, 10u);
        // Report totals would otherwise carry over into the second pass.
        reports_.clear();
    }
}

}  // namespace
