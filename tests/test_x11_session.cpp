/*
 * test_x11_session.cpp - the end of the X session under a running program:
 * a private X server goes away, Xlib reports the broken connection, and
 * the backend hands over to the program's display-lost handler, which can
 * still ask the window core for the frame's place (the settings are saved
 * with it) and destroy the frame without touching the display again.
 *
 * The program runs in a child process (a death test), on an X server
 * of its own that the child starts and stops by its process id.
 */
/* ctest: x11 serial */
#include "support/x11_util.h"

#include <csignal>
#include <cstdio>
#include <string>

#include "platform/pmshapi.h"
#include "settings/settings.h"
#include "support/app_harness.h"
#include "support/profile_image.h"

namespace {

bool HaveXvfb() { return x11test::RunCommand("command -v Xvfb >/dev/null 2>&1") == 0; }

/* Start Xvfb on a free display; its pid, and the display in *name. */
pid_t StartServer(std::string* name) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string fd = std::to_string(fds[1]);
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp", "-terminate",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    /* Xvfb writes the number, then the newline in a write of its own:
     * read up to the newline.  Were the pipe closed between the two, the
     * second write would fail, which is fatal to Xvfb: the server would
     * end just after it started. */
    std::string got;
    char c = 0;
    while (got.size() < 16 && read(fds[0], &c, 1) == 1 && c != '\n') got += c;
    close(fds[0]);
    if (got.empty() || c != '\n') {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    *name = ":" + got;
    return pid;
}

HWND g_frame = NULLHANDLE;

void OnDisplayLost() {
    /* What a program does here: read the frame's place, let go of the
     * window.  None of it may touch the dead connection. */
    SWP swp{};
    WinQueryWindowPos(g_frame, &swp);
    WinSetWindowPos(g_frame, HWND_TOP, 0, 0, 0, 0, SWP_ZORDER);
    WinDestroyWindow(g_frame);
    std::fprintf(stderr, "display lost; frame was at (%d, %d)\n", int(swp.x), int(swp.y));
    std::fflush(stderr);
    _exit(1);
}

MRESULT Proc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) { return WinDefWindowProc(hwnd, msg, mp1, mp2); }

TEST(X11Session, LosingTheDisplayEndsTheProgramThroughItsHandler) {
    XMEL_NEED_SERVICE(HaveXvfb(), "needs Xvfb (package xvfb)");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(30); /* a hang ends the child, not the run */
            std::string display;
            pid_t server = StartServer(&display);
            if (server <= 0) {
                std::fprintf(stderr, "no X server\n");
                _exit(3);
            }
            setenv("DISPLAY", display.c_str(), 1);
            setenv("XMEL_BACKEND", "x11", 1);
            HAB hab = WinInitialize(0);
            if (!hab) {
                kill(server, SIGTERM);
                _exit(4);
            }
            WinSetDisplayLostHandler(OnDisplayLost);
            WinRegisterClass(hab, "XSession", Proc, 0, 0);
            ULONG fl = FCF_TASKLIST;
            HWND client = NULLHANDLE;
            g_frame = WinCreateStdWindow(HWND_DESKTOP, 0, &fl, "XSession", "xMEL V1.03", 0, NULLHANDLE, 1, &client);
            WinSetWindowPos(g_frame, HWND_TOP, 33, 44, 60, 25, SWP_SIZE | SWP_MOVE | SWP_SHOW);
            x11test::Settle(100);
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
            QMSG q;
            while (WinGetMsg(hab, &q, NULLHANDLE, 0, 0)) WinDispatchMsg(hab, &q);
            _exit(5); /* the loop ended without the handler */
        },
        ::testing::ExitedWithCode(1), "display lost; frame was at \\(33, 44\\)");
}

/* Whether a top-level window is viewable on the display, asked for at
 * most ms by a client of its own. */
bool WaitForViewableWindow(const std::string& display, int ms) {
    Display* d = nullptr;
    int waited = 0;
    for (; !d && waited < ms; waited += 10)
        if (!(d = XOpenDisplay(display.c_str()))) usleep(10000);
    if (!d) return false;
    bool found = false;
    for (; !found && waited < ms; waited += 10) {
        Window root = DefaultRootWindow(d), rootRet, parent, *children = nullptr;
        unsigned int n = 0;
        if (XQueryTree(d, root, &rootRet, &parent, &children, &n)) {
            for (unsigned int i = 0; i < n && !found; ++i) {
                XWindowAttributes wa;
                found = XGetWindowAttributes(d, children[i], &wa) && wa.map_state == IsViewable;
            }
            if (children) XFree(children);
        }
        if (!found) usleep(10000);
    }
    XCloseDisplay(d);
    return found;
}

/* Waits at most ms for the child; its wait status, or -1 (then killed). */
int WaitEnd(pid_t pid, int ms) {
    int status = 0;
    for (int waited = 0; waited < ms; waited += 5) {
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        usleep(5000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

/* A logout: SIGTERM to the program and the end of its X server at almost
 * the same moment, in either order, 20 times with the gap varied.  The
 * close path asks the display for the screen while the server goes; the
 * program must end every time, its settings saved. */
TEST(X11Session, LogoutWhileClosingEndsAndSavesEveryTime) {
    XMEL_NEED_SERVICE(HaveXvfb(), "needs Xvfb (package xvfb)");
    xmeltest::TempDir dir;
    std::string profile = dir.File("XMEL.INI");
    std::string errFile = dir.File("stderr.txt");
    SETTINGS rec = xmeltest::RecordOnScreen(0);
    rec.lScreenCx = 640; /* the size of this test's own X server */
    rec.lScreenCy = 480;
    int hangs = 0, setupFailures = 0;
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE("try " + std::to_string(i));
        xmeltest::WriteRecord(profile, rec);
        std::string display;
        pid_t server = StartServer(&display);
        ASSERT_GT(server, 0) << "no X server";
        pid_t prog = fork();
        if (prog == 0) {
            int out = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out >= 0) dup2(out, 1), dup2(out, 2);
            setenv("DISPLAY", display.c_str(), 1);
            unsetenv("XMEL_BACKEND");
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
            unsetenv("XDG_RUNTIME_DIR");
            execl(XMEL_BUILD_DIR "/xmel", "xmel", profile.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(prog, 0);
        if (!WaitForViewableWindow(display, 10000)) {
            /* The machine is busy: not what is tested here; try again. */
            xmeltest::ByteVec err = xmeltest::ReadBytes(errFile);
            kill(prog, SIGKILL), kill(server, SIGKILL);
            waitpid(prog, nullptr, 0), waitpid(server, nullptr, 0);
            ASSERT_LT(++setupFailures, 5)
                << "the window never showed on " << display << ": " << std::string(err.begin(), err.end());
            --i;
            continue;
        }
        useconds_t gap = useconds_t(i % 10) * 400;
        bool serverFirst = i % 4 == 3;
        if (!serverFirst) kill(prog, SIGTERM);
        usleep(gap);
        kill(server, i % 2 ? SIGKILL : SIGTERM);
        if (serverFirst) kill(prog, SIGTERM);
        waitpid(server, nullptr, 0);
        int status = WaitEnd(prog, 10000);
        if (status == -1) {
            ++hangs;
            ADD_FAILURE() << "the program hung after the logout (gap " << gap << " us)";
            continue;
        }
        xmeltest::ByteVec err = xmeltest::ReadBytes(errFile);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
            << "status " << status << ", standard error: " << std::string(err.begin(), err.end());
        xmeltest::ByteVec file = xmeltest::ReadBytes(profile);
        EXPECT_TRUE(platform::ProfileImageIsSound(file.data(), file.size()));
        HINI hini = PrfOpenProfile(0, profile.c_str());
        SETTINGS got;
        ULONG cb = sizeof got;
        EXPECT_TRUE(PrfQueryProfileData(hini, SETTINGS_APP, SETTINGS_KEY, &got, &cb));
        PrfCloseProfile(hini);
        EXPECT_EQ(cb, sizeof got);
        EXPECT_EQ(got.lScreenCx, 640) << "the screen size last known";
        EXPECT_EQ(got.lScreenCy, 480);
        EXPECT_EQ(got.ulPollMinutes, 10u);
    }
    EXPECT_EQ(hangs, 0);
}

}  // namespace
