/*
 * e2e_fixture.h - the fixture of the end-to-end tests: a folder of the
 * test's own with its profile, a mailbox of its own on the private
 * Dovecot, the program started as a user would start it (its profile as
 * the argument, the folder as its current directory), and the observer
 * that looks at the screen.  The program is killed by its pid when the
 * test ends, whatever happened.
 */
#ifndef XMEL_TEST_E2E_FIXTURE_H
#define XMEL_TEST_E2E_FIXTURE_H

#include "support/e2e_support.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "support/app_harness.h"

namespace e2e {

constexpr const char* kTitle = "xMEL V1.03";

class E2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        XMEL_NEED_X();
        E2E_NEED_DOVECOT();
        LockDisplay();
        ASSERT_TRUE(screen_.ok()) << "cannot open the display " << std::getenv("DISPLAY");
        ASSERT_EQ(screen_.width(), 1024) << "the tests expect the 1024 x 768 screen of scripts/with-x.sh";
        ASSERT_EQ(screen_.height(), 768) << "the tests expect the 1024 x 768 screen of scripts/with-x.sh";
    }

    void TearDown() override { app_.Kill(); }

    /* A mailbox name of this test process alone. */
    static std::string UserName(const std::string& stem) { return "e2e-" + stem + "-" + std::to_string(getpid()); }

    /* A mailbox with n messages and a profile that points at it. */
    void MakeProfile(const std::string& stem, int n, int x, int y) {
        user_ = UserName(stem);
        ASSERT_TRUE(Dovecot::AddUser(user_, n)) << "scripts/dovecot.sh user failed for " << user_;
        rec_ = DovecotRecord(user_, x, y);
        xmeltest::WriteRecord(profile_, rec_);
    }

    /* The program with the test's profile, in the test's folder. */
    void StartApp(const EnvChanges& env = {}) {
        ASSERT_TRUE(app_.Start({ProgramPath(), profile_}, env, dir_.path(), "", dir_.path()))
            << "cannot start " << ProgramPath();
    }

    /* The indicator's place now; x = y = -1 while it is not on the screen. */
    Rect Where() {
        Rect r;
        XWin w = screen_.FindClient(kTitle);
        if (!w || !screen_.Geometry(w, &r)) r = Rect{-1, -1, 0, 0};
        return r;
    }

    /* The indicator once it is on the screen, and its place. */
    XWin WaitIndicator(Rect* where = nullptr, int ms = 5000) {
        XWin w = screen_.WaitClient(kTitle, ms);
        if (w && where) screen_.Geometry(w, where);
        return w;
    }

    /* Wait until the screen shows the picture at r; "" or the last
     * difference. */
    std::string WaitPicture(const Rect& r, const std::vector<std::string>& expected, const std::string& name,
                            int ms = 5000) {
        WaitUntil([&] { return MapOfPixels(screen_.Capture(r), r.w, r.h) == expected; }, ms);
        return CompareScreen(screen_, r, expected, name);
    }

    /* The middle of a platform point (x, y up from the bottom) of the
     * indicator at r on the screen, scaled s times. */
    static int ScreenX(const Rect& r, int x, int s = 1) { return r.x + x * s + s / 2; }
    static int ScreenY(const Rect& r, int y, int s = 1) { return r.y + (24 - y) * s + s / 2; }

    /* Press at one place and release at another, as a slow hand would.
     * A press within the double-click time of the one before would be a
     * double-click, so a second drag waits that time out (the program's
     * clock is the real one). */
    static void Drag(int fromX, int fromY, int toX, int toY) {
        static std::chrono::steady_clock::time_point last;
        std::this_thread::sleep_until(last + std::chrono::milliseconds(600));
        ASSERT_TRUE(xdo::MoveTo(fromX, fromY));
        ASSERT_TRUE(xdo::Down(1));
        last = std::chrono::steady_clock::now();
        /* Through a point on the way, so that the pointer really moves
         * while the button is down. */
        ASSERT_TRUE(xdo::MoveTo((fromX + toX) / 2, (fromY + toY) / 2));
        ASSERT_TRUE(xdo::MoveTo(toX, toY));
        ASSERT_TRUE(xdo::Up(1));
    }

    /* Open the context menu with a right-click at (x, y) and wait for it.
     * Some window managers keep override-redirect windows of their own
     * (panels, menus) on the screen: the menu is the one that was not
     * there before. */
    bool OpenMenu(int x, int y) {
        before_ = screen_.OverrideWindows();
        if (!xdo::MoveTo(x, y) || !xdo::Click(3)) return false;
        return WaitUntil([&] { return NewOverrideWindows() > 0; }, 3000);
    }
    bool MenuClosed() {
        return WaitUntil([&] { return NewOverrideWindows() == 0; }, 3000);
    }
    size_t NewOverrideWindows() const {
        size_t n = 0;
        for (XWin w : screen_.OverrideWindows()) n += std::find(before_.begin(), before_.end(), w) == before_.end();
        return n;
    }

    /* Wait for the program's end; its exit code or -1. */
    int WaitExit(int ms = 5000) {
        int code = -1;
        if (!app_.Wait(ms, &code)) return -1;
        return code;
    }

    /* Closes the indicator at r from its menu: the program ends with code
     * 1, and saved gets the record it left in the profile. */
    void CloseFromMenu(const Rect& r, SETTINGS* saved) {
        ASSERT_TRUE(OpenMenu(ScreenX(r, 15), ScreenY(r, 12)));
        ASSERT_TRUE(xdo::Key("c"));
        EXPECT_EQ(WaitExit(), 1) << "program output:\n" << app_.Stderr();
        ASSERT_TRUE(xmeltest::ReadRecord(profile_, saved));
    }

    xmeltest::TempDir dir_;
    std::string profile_ = dir_.File("XMEL.INI");
    std::string user_;
    SETTINGS rec_{};
    Screen screen_;
    Process app_;
    std::vector<XWin> before_; /* override-redirect windows before a menu */
};

}  // namespace e2e

#endif
