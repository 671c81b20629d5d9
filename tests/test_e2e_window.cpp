/*
 * test_e2e_window.cpp - the real program's window on a real X server and
 * window manager, against a real POP3 server: where it comes up, how it
 * is dressed (no decoration, its title and icons in the window list), what
 * it shows pixel for pixel, its context menu, the double-click poll, float
 * on top, Close, and the end when another client destroys the window.
 */
/* ctest: x11 serial */
#include "support/e2e_fixture.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

using namespace e2e;

namespace {

/* Lower case first, so that "ctest -R e2e" picks these tests. */
class e2eWindow : public E2eTest {};

/* The stored place of these tests: x 100, y 200 up from the bottom. */
constexpr int kX = 100, kY = 200;

TEST_F(e2eWindow, ComesUpWhereStoredUndecoratedTitledWithIconsShowingTheCount) {
    MakeProfile("window", 42, kX, kY);
    StartApp();
    Rect r;
    XWin w = WaitIndicator(&r);
    ASSERT_NE(w, 0u) << "no window titled \"" << kTitle << "\" came up; program output:\n" << app_.Stderr();

    EXPECT_EQ(r.x, kX);
    EXPECT_EQ(r.y, TopOf(kY));
    EXPECT_EQ(r.w, 60);
    EXPECT_EQ(r.h, 25);

    /* No title bar, no border: the window manager adds nothing around it. */
    std::vector<unsigned long> extents = screen_.Cardinals(w, "_NET_FRAME_EXTENTS");
    ASSERT_EQ(extents.size(), 4u) << "the window manager gave no frame extents";
    EXPECT_EQ(extents, (std::vector<unsigned long>{0, 0, 0, 0}));

    EXPECT_EQ(screen_.Title(w), kTitle);

    /* Icons: a list of width, height, then that many ARGB pixels. */
    std::vector<unsigned long> icon = screen_.Cardinals(w, "_NET_WM_ICON");
    std::set<std::pair<unsigned long, unsigned long>> sizes;
    size_t i = 0;
    bool opaque = false;
    while (i + 2 <= icon.size()) {
        unsigned long iw = icon[i], ih = icon[i + 1];
        ASSERT_TRUE(iw > 0 && ih > 0 && i + 2 + iw * ih <= icon.size()) << "a broken icon entry at " << i;
        for (size_t k = 0; k < iw * ih; ++k) opaque |= (icon[i + 2 + k] >> 24) != 0;
        sizes.insert({iw, ih});
        i += 2 + iw * ih;
    }
    EXPECT_EQ(i, icon.size());
    EXPECT_TRUE(sizes.count({16, 16}) && sizes.count({32, 32})) << "the icons lack the 16 and 32 pixel sizes";
    EXPECT_TRUE(opaque) << "every icon pixel is transparent";

    /* The first poll's count, drawn exactly. */
    EXPECT_EQ(WaitPicture(r, kPicture42, "e2e-window-42"), "");
    EXPECT_TRUE(Dovecot::WaitLogins(user_, 1));
}

TEST_F(e2eWindow, StaysInTheTaskList) {
    MakeProfile("tasklist", 0, kX, kY);
    StartApp();
    XWin w = WaitIndicator();
    ASSERT_NE(w, 0u);
    /* FLTK keeps borderless windows out of the task bar unless told;
     * the indicator must be listed. */
    std::string out;
    ASSERT_EQ(RunCommand({"xprop", "-id", std::to_string(w), "_NET_WM_STATE"}, &out), 0);
    EXPECT_EQ(out.find("SKIP_TASKBAR"), std::string::npos) << out;
    ASSERT_EQ(RunCommand({"xprop", "-id", std::to_string(w), "WM_NAME", "_NET_WM_NAME"}, &out), 0);
    EXPECT_NE(out.find(std::string("\"") + kTitle + "\""), std::string::npos) << out;
}

TEST_F(e2eWindow, MenuPollNowFromTheKeyboardPolls) {
    MakeProfile("pollnow", 42, kX, kY);
    StartApp();
    Rect r;
    ASSERT_NE(WaitIndicator(&r), 0u);
    ASSERT_EQ(WaitPicture(r, kPicture42, "e2e-pollnow-before"), "");
    ASSERT_TRUE(Dovecot::WaitLogins(user_, 1));
    ASSERT_EQ(Dovecot::Logins(user_), 1);

    ASSERT_TRUE(OpenMenu(ScreenX(r, 15), ScreenY(r, 12))) << "no menu after a right-click";
    ASSERT_TRUE(xdo::Key("p"));
    EXPECT_TRUE(MenuClosed());
    EXPECT_TRUE(Dovecot::WaitLogins(user_, 2)) << "no second login after Poll now";
    EXPECT_EQ(WaitPicture(r, kPicture42, "e2e-pollnow-after"), "");
}

TEST_F(e2eWindow, DoubleClickOutsideTheButtonPolls) {
    MakeProfile("dblclick", 42, kX, kY);
    StartApp();
    Rect r;
    ASSERT_NE(WaitIndicator(&r), 0u);
    ASSERT_TRUE(Dovecot::WaitLogins(user_, 1));
    ASSERT_EQ(WaitPicture(r, kPicture42, "e2e-dblclick-before"), "");

    ASSERT_TRUE(xdo::MoveTo(ScreenX(r, 10), ScreenY(r, 12)));
    ASSERT_TRUE(xdo::Click(1, 2, 80));
    EXPECT_TRUE(Dovecot::WaitLogins(user_, 2)) << "no poll after a double-click on the digits";
    /* The two presses were drags without movement: the window stays. */
    Rect after;
    XWin w = screen_.FindClient(kTitle);
    ASSERT_TRUE(screen_.Geometry(w, &after));
    EXPECT_EQ(after.x, r.x);
    EXPECT_EQ(after.y, r.y);
    EXPECT_EQ(WaitPicture(r, kPicture42, "e2e-dblclick-after"), "");
}

TEST_F(e2eWindow, FloatOnTopCoversAnotherWindowAgainWithinASecond) {
    MakeProfile("float", 42, kX, kY);
    StartApp();
    Rect r;
    XWin w = WaitIndicator(&r);
    ASSERT_NE(w, 0u);
    ASSERT_EQ(WaitPicture(r, kPicture42, "e2e-float-before"), "");

    /* Another program's window right over the indicator, brought to the
     * top the way a click on it would.  Where the window manager holds the
     * indicator in its above layer, a cover is answered as soon as the
     * server tells of it, mostly too soon to be seen from outside: the
     * other window being the active one shows that it was brought up. */
    Rect over{r.x - 10, r.y - 10, 120, 60};
    XWin other = screen_.OpenWindow(over, "e2e other window");
    ASSERT_NE(other, 0u);
    auto covered = [&] { return screen_.Viewable(other) && screen_.StackIndex(other) > screen_.StackIndex(w); };
    auto active = [&] {
        std::string out;
        RunCommand({"xdotool", "getactivewindow"}, &out);
        return std::strtoul(out.c_str(), nullptr, 10) == other;
    };
    std::chrono::steady_clock::time_point since;
    bool raised = false;
    for (int attempt = 0; attempt < 5 && !raised; ++attempt) {
        screen_.RaiseWindow(other);
        raised = WaitUntil([&] { return covered() || active(); }, 1000);
        since = std::chrono::steady_clock::now();
    }
    ASSERT_TRUE(raised) << "the other window was never brought up over the indicator";

    ASSERT_TRUE(WaitUntil([&] { return !covered(); }, 2000)) << "the indicator stayed covered";
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
    EXPECT_LE(took.count(), 1000) << "the indicator came back on top only after " << took.count() << " ms";
    EXPECT_EQ(WaitPicture(r, kPicture42, "e2e-float-after", 1000), "");
    screen_.CloseWindow(other);
}

/* CPU time (user and system, in clock ticks) a process has used. */
long CpuTicks(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t at = stat.rfind(')');
    if (at == std::string::npos) return -1;
    std::istringstream rest(stat.substr(at + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
        if (i == 14) utime = std::atol(field.c_str());
        if (i == 15) stime = std::atol(field.c_str());
    }
    return utime + stime;
}

/* Two indicators held on top at one place (two profiles, both at the
 * first start's place) cover each other.  Each answers the other's cover
 * at most twice a second, not in a loop that takes a core. */
TEST_F(e2eWindow, TwoOnTopAtOnePlaceDoNotRaiseEachOtherInALoop) {
    MakeProfile("twins", 1, kX, kY);
    std::string second = dir_.File("second.ini");
    xmeltest::WriteRecord(second, rec_);
    StartApp();
    Process twin;
    ASSERT_TRUE(twin.Start({ProgramPath(), second}, {}, dir_.path(), "", dir_.path()));
    ASSERT_NE(WaitIndicator(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); /* both up, raising */
    long a0 = CpuTicks(app_.pid()), b0 = CpuTicks(twin.pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long a1 = CpuTicks(app_.pid()), b1 = CpuTicks(twin.pid());
    ASSERT_TRUE(a0 >= 0 && b0 >= 0 && a1 >= 0 && b1 >= 0) << "an indicator ended";
    /* A raise and its repaint cost well under a tick; a loop costs about
     * 100 ticks in these 2 s. */
    EXPECT_LT(a1 - a0 + b1 - b0, 20) << "the indicators raised each other in a loop";
    twin.Kill();
}

TEST_F(e2eWindow, CloseFromTheMenuEndsWithCodeOneAndKeepsThePlace) {
    MakeProfile("close", 3, kX, kY);
    StartApp();
    Rect r;
    ASSERT_NE(WaitIndicator(&r), 0u);
    ASSERT_TRUE(Dovecot::WaitLogins(user_, 1));

    SETTINGS saved;
    ASSERT_NO_FATAL_FAILURE(CloseFromMenu(r, &saved));
    EXPECT_EQ(saved.lXPos, kX);
    EXPECT_EQ(saved.lYPos, kY);
    EXPECT_EQ(saved.lScreenCx, 1024);
    EXPECT_EQ(saved.lScreenCy, 768);
    EXPECT_STREQ(saved.szUser, user_.c_str());
}

/* Another X client destroys the indicator's window (as `xdotool
 * windowkill` or a misbehaving window manager would): the program saves,
 * the place the user dragged it to included, and ends with code 1, as at
 * the end of the session, rather than dying of a signal. */
TEST_F(e2eWindow, DestroyedByAnotherClientSavesAndEndsWithCodeOne) {
    MakeProfile("destroyed", 42, kX, kY);
    StartApp();
    Rect r;
    XWin w = WaitIndicator(&r);
    ASSERT_NE(w, 0u);
    ASSERT_EQ(WaitPicture(r, kPicture42, "e2e-destroyed-42"), "");
    ASSERT_TRUE(Dovecot::WaitLogins(user_, 1));
    Drag(ScreenX(r, 10), ScreenY(r, 12), ScreenX(r, 10) + 200, ScreenY(r, 12) + 100);
    ASSERT_TRUE(WaitUntil([&] { return Where().x == kX + 200 && Where().y == TopOf(kY - 100); }, 3000))
        << "the frame is at " << Where().x << ", " << Where().y;

    screen_.CloseWindow(w);
    EXPECT_EQ(WaitExit(), 1) << "program output:\n" << app_.Stderr();
    SETTINGS saved;
    ASSERT_TRUE(xmeltest::ReadRecord(profile_, &saved));
    EXPECT_EQ(saved.lXPos, kX + 200);
    EXPECT_EQ(saved.lYPos, kY - 100);
    EXPECT_STREQ(saved.szUser, user_.c_str());
}

}  // namespace
