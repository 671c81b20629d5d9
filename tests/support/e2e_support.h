/*
 * e2e_support.h - what the end-to-end tests need to use the real program
 * the way a user does: start the built `xmel` as a process of its own with
 * a profile written for the test, look at the shared X display as another
 * client (window list, properties, stacking, screen pixels), give input
 * through xdotool, and reach the private Dovecot of scripts/dovecot.sh
 * (own mailbox per test, login counts).
 *
 * The services come from the wrapper scripts (scripts/with-x.sh,
 * scripts/dovecot.sh, scripts/with-keyring.sh) through the environment; a
 * test without them skips, or fails when XMEL_REQUIRE_SERVICES=1.
 * Every wait here is bounded, every process a test starts is ended by its
 * id when its handle goes, and no password is ever put on a command line,
 * into a message or into the output: secrets go to children through a
 * pipe on standard input only.
 *
 * No Xlib here: the X side lives in e2e_support.cpp and e2e_text.cpp, so
 * that the tests' own names never meet Xlib's macros.
 */
#ifndef XMEL_TEST_E2E_SUPPORT_H
#define XMEL_TEST_E2E_SUPPORT_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/need_service.h"
#include "support/picture.h"

#include "settings/settings.h"

namespace e2e {

#define E2E_NEED_DOVECOT()                     \
    XMEL_NEED_SERVICE(e2e::Dovecot::Present(), \
                      "needs the POP3 server of scripts/dovecot.sh (XMEL_DOVECOT_* are not set)")

#ifdef XMEL_BUILD_DIR
/* The built program (the test programs know the build folder). */
inline std::string ProgramPath() { return XMEL_BUILD_DIR "/xmel"; }
#endif

/* Bounded wait: pred is asked every few milliseconds for at most ms. */
bool WaitUntil(const std::function<bool()>& pred, int ms = 5000);

/* One test process at a time on the shared display (the same lock the X11
 * backend tests take).  Held for the life of the process. */
void LockDisplay();

/* ---- Processes --------------------------------------------------------- */

/* Changes to the test's own environment for a child: a value sets the
 * variable, nullopt removes it.  XMEL_BACKEND (the suite's headless
 * choice) and XMEL_DOVECOT_PASS are always removed. */
using EnvChanges = std::map<std::string, std::optional<std::string>>;

class Process {
public:
    Process() = default;
    ~Process() { Kill(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    /* Start argv[0] (a path, or a name looked up on PATH) in folder cwd
     * ("" for the test's own), its output into files of outDir, the text
     * stdinText (may be empty) on its standard input. */
    bool Start(const std::vector<std::string>& argv, const EnvChanges& env = {}, const std::string& cwd = "",
               const std::string& stdinText = "", const std::string& outDir = "");
    pid_t pid() const { return pid_; }
    bool Running();
    /* Wait for the end at most ms; true with the exit code (128 + signal
     * for a signal) when it ended. */
    bool Wait(int ms, int* code);
    /* SIGKILL by pid, and reap.  Nothing when it has ended. */
    void Kill();
    std::string Stdout() const;
    std::string Stderr() const;

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string out_, err_;
    std::string ownOutDir_;
};

/* Run a command to its end, at most ms; its exit code, or -1 when it did
 * not start or did not end in time (then it is killed).  Its standard
 * output in *out when asked for. */
int RunCommand(const std::vector<std::string>& argv, std::string* out = nullptr, const std::string& stdinText = "",
               const EnvChanges& env = {}, int ms = 10000);

/* ---- The private POP3 server ------------------------------------------- */

struct Dovecot {
    static bool Present();
    static std::string Host();
    static std::string Port();
    /* The instance's password: for records and pipes, never for output. */
    static std::string Password();
    /* A mailbox of this test's own with n messages (same password). */
    static bool AddUser(const std::string& user, int n);
    static int Logins(const std::string& user);
    /* Wait until the server has seen at least n logins of user. */
    static bool WaitLogins(const std::string& user, int n, int ms = 8000);
};

/* ---- Input through xdotool -------------------------------------------- */

namespace xdo {
bool MoveTo(int x, int y);
bool Down(int button);
bool Up(int button);
bool Click(int button, int repeat = 1, int delayMs = 80);
bool Key(const std::string& keysym);
/* Types the text from a pipe, so that it is in no command line. */
bool Type(const std::string& text);
}  // namespace xdo

/* ---- The screen as another client sees it ------------------------------ */

using XWin = unsigned long;

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

class Screen {
public:
    Screen();
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    bool ok() const { return dpy_ != nullptr; }
    int width() const;
    int height() const;

    /* The managed window (from _NET_CLIENT_LIST) with this title, or 0. */
    XWin FindClient(const std::string& title) const;
    /* Wait for it to be listed and viewable. */
    XWin WaitClient(const std::string& title, int ms = 5000) const;
    /* Place and size in root coordinates; false when not viewable. */
    bool Geometry(XWin w, Rect* r) const;
    bool Viewable(XWin w) const;
    std::string Title(XWin w) const;
    std::string WmClass(XWin w) const;
    std::vector<unsigned long> Cardinals(XWin w, const char* prop) const;
    /* Index of the root child holding w, bottom first; -1. */
    int StackIndex(XWin w) const;
    /* The viewable override-redirect children of the root (menus,
     * outlines); the indicator's tooltip (WM_CLASS "xmel-tooltip") only
     * when asked for, and then nothing else. */
    std::vector<XWin> OverrideWindows() const;
    std::vector<XWin> TooltipWindows() const;

    /* Screen pixels as 0xRRGGBB, top row first. */
    std::vector<uint32_t> Capture(const Rect& r) const;

    /* A plain managed window of this client, asked for at r (with a user
     * position, which the window manager keeps), mapped and raised. */
    XWin OpenWindow(const Rect& r, const std::string& title);
    void RaiseWindow(XWin w);
    void CloseWindow(XWin w);

private:
    std::vector<XWin> Overrides(bool tooltips) const;
    struct _XDisplay* dpy_ = nullptr;
};

/* ---- Pictures ---------------------------------------------------------- */

/* The indicator for count 42 (shared with the headless tests). */
using xmeltest::kPicture42;

/* Captured pixels as a text map (one character per pixel). */
std::vector<std::string> MapOfPixels(const std::vector<uint32_t>& px, int w, int h);
/* Every pixel of the map s times in both directions. */
std::vector<std::string> Scaled(const std::vector<std::string>& map, int s);

/* The picture of a screen region: "" when it equals expected, else the
 * difference (both pictures written next to the log). */
std::string CompareScreen(const Screen& screen, const Rect& r, const std::vector<std::string>& expected,
                          const std::string& name);

/* Whether the text, drawn the way the dialogs draw a static text line
 * (FLTK's Times at some size from 19 pixels down, in colour rgb on the
 * background bg), appears somewhere in the pixels. */
bool ContainsText(const std::vector<uint32_t>& px, int w, int h, const std::string& text, uint32_t rgb, uint32_t bg);

/* The dialog units of the dialogs' system font, as the X11 backend
 * measures them. */
void DialogUnits(int* cx, int* cy);

/* ---- Profiles ---------------------------------------------------------- */

/* A record pointing at the private Dovecot for user, with the instance's
 * password in the record itself (as an old record would carry it), placed
 * at the platform position (x, y) on a 1024 x 768 screen; no sound, float
 * on top, 10 minutes. */
SETTINGS DovecotRecord(const std::string& user, int x, int y);

/* X11 top of a 25-pixel frame at platform y on a screen of height sh. */
inline int TopOf(int y, int sh = 768, int h = 25) { return sh - (y + h); }

}  // namespace e2e

#endif
