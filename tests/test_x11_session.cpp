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
#include "test_x11_util.h"

#include <csignal>
#include <cstdio>
#include <string>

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
    char buf[16] = {};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    if (n <= 0) return -1;
    *name = ":" + std::to_string(std::atoi(buf));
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

}  // namespace
