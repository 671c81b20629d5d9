/*
 * test_e2e_actions.cpp - what the user does with the real program's
 * window on a real X server: dragging it (also beyond the screen's edges,
 * and not at all), finding it where it was left after a restart, and
 * starting the mail program from the mail button.
 */
/* ctest: x11 serial */
#include "support/e2e_fixture.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

using namespace e2e;

namespace {

class e2eActions : public E2eTest {
protected:
    /* Wait until the window stands at X position (x, top). */
    bool WaitAt(int x, int top, int ms = 3000) {
        return WaitUntil(
            [&] {
                Rect r = Where();
                return r.x == x && r.y == top;
            },
            ms);
    }
    /* The window has handled everything before: it answers a right-click
     * with its menu (closed again with Esc). */
    bool Answers(const Rect& r) {
        if (!OpenMenu(ScreenX(r, 15), ScreenY(r, 12))) return false;
        return xdo::Key("Escape") && MenuClosed();
    }
    void CloseFromMenu(const Rect& r) {
        ASSERT_TRUE(OpenMenu(ScreenX(r, 15), ScreenY(r, 12)));
        ASSERT_TRUE(xdo::Key("c"));
        ASSERT_EQ(WaitExit(), 1) << "program output:\n" << app_.Stderr();
    }
};

std::string FileText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST_F(e2eActions, DragMovesTheFrameAndARestartBringsItBackThere) {
    MakeProfile("drag", 0, 100, 200);
    StartApp();
    Rect r;
    ASSERT_NE(WaitIndicator(&r), 0u);
    ASSERT_EQ(r.x, 100);
    ASSERT_EQ(r.y, TopOf(200));

    /* On the digits, 200 to the right and 100 down. */
    Drag(ScreenX(r, 10), ScreenY(r, 12), ScreenX(r, 10) + 200, ScreenY(r, 12) + 100);
    EXPECT_TRUE(WaitAt(300, TopOf(100))) << "the frame is at " << Where().x << ", " << Where().y;
    Rect moved = Where();

    CloseFromMenu(moved);
    SETTINGS saved;
    ASSERT_TRUE(xmeltest::ReadRecord(profile_, &saved));
    EXPECT_EQ(saved.lXPos, 300);
    EXPECT_EQ(saved.lYPos, 100);

    StartApp();
    Rect again;
    ASSERT_NE(WaitIndicator(&again), 0u);
    EXPECT_EQ(again.x, 300);
    EXPECT_EQ(again.y, TopOf(100));
}

TEST_F(e2eActions, DragBeyondTheScreenEdgeStopsAtTheEdge) {
    MakeProfile("edge", 0, 500, 400);
    StartApp();
    Rect r;
    ASSERT_NE(WaitIndicator(&r), 0u);

    struct Case {
        const char* name;
        int toX, toY;   /* where the pointer goes: a screen corner */
        int atX, atTop; /* where the frame must end: wholly on the screen */
    } cases[] = {
        {"top left", 0, 0, 0, 0},
        {"bottom right", 1023, 767, 1024 - 60, 768 - 25},
        {"top right", 1023, 0, 1024 - 60, 0},
        {"bottom left", 0, 767, 0, 768 - 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rect from = Where();
        /* Grab it in the middle of the digits, so that the pointer's
         * corner lies beyond the edge for the frame. */
        Drag(ScreenX(from, 14), ScreenY(from, 12), c.toX, c.toY);
        EXPECT_TRUE(WaitAt(c.atX, c.atTop)) << "the frame is at " << Where().x << ", " << Where().y;
    }
}

TEST_F(e2eActions, PressAndReleaseWithoutMovementLeavesTheFrame) {
    MakeProfile("still", 0, 100, 200);
    StartApp();
    Rect r;
    ASSERT_NE(WaitIndicator(&r), 0u);
    ASSERT_TRUE(xdo::MoveTo(ScreenX(r, 10), ScreenY(r, 12)));
    ASSERT_TRUE(xdo::Click(1));
    ASSERT_TRUE(Answers(r));
    Rect after = Where();
    EXPECT_EQ(after.x, r.x);
    EXPECT_EQ(after.y, r.y);
}

TEST_F(e2eActions, MailButtonStartsTheProgramOnceWithShellStyleParameters) {
    MakeProfile("launch", 0, 100, 200);
    const std::string log = dir_.File("launched.txt");
    const std::string script = dir_.File("mailer.sh");
    {
        std::ofstream f(script);
        f << "#!/bin/sh\n"
          << "{ printf 'run %s\\n' \"$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } >>'" << log << "'\n";
    }
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    CopyField(rec_.szMailProgram, sizeof rec_.szMailProgram, script.c_str());
    CopyField(rec_.szParameters, sizeof rec_.szParameters, "-a 'two words' \"$HOME\"");
    xmeltest::WriteRecord(profile_, rec_);

    StartApp();
    Rect r;
    ASSERT_NE(WaitIndicator(&r), 0u);
    ASSERT_TRUE(Answers(r));
    ASSERT_TRUE(xdo::MoveTo(ScreenX(r, 40), ScreenY(r, 12)));
    ASSERT_TRUE(xdo::Click(1));

    ASSERT_TRUE(WaitUntil([&] { return FileText(log).find("[$HOME]\n") != std::string::npos; }))
        << "the mail program did not run; it wrote: " << FileText(log);
    /* Give a second start the time to show before counting. */
    WaitUntil([] { return false; }, 700);
    EXPECT_EQ(FileText(log), "run 3\n[-a]\n[two words]\n[$HOME]\n");
    EXPECT_TRUE(app_.Running());
}

}  // namespace
