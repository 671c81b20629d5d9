/*
 * test_x11_dialog.cpp - dialogs on the X11 backend, with a real X server
 * and window manager: the settings and About templates as FLTK windows,
 * their place, title and owner, typing with xdotool and pasting into entry fields
 * with byte limits, the unreadable password field, the spin button, check
 * boxes, tab order, and the ways a dialog ends.
 *
 * WinDlgBox runs its own loop, so what the user does is a script that the
 * dialog procedure plays on a timer: each step does something (xdotool,
 * a look at the screen) and then waits until the core's control state
 * shows the effect, before the next step runs.
 */
/* ctest: x11 serial */
#include "support/x11_util.h"

#include <FL/Fl.H>

#include <algorithm>
#include <string>
#include <vector>

#include "common/xmel.h"
#include "platform/pmgpi.h"
#include "platform/pmres.h"
#include "platform/pmwin_internal.h"
#include "settings/settingsdlg.h"

using namespace x11test;

namespace {

// One step of the script. act runs once, until is polled on later ticks; a null act makes a step
// that only waits, and a null until is taken as met at the first poll.
struct Step {
    std::string what;
    std::function<void()> act;
    std::function<bool()> until;
};

std::vector<Step> g_script;
size_t g_step = 0;
bool g_acted = false;
// Counts the polls of the current step that found its condition unmet; a new step starts it at
// zero again.
int g_ticks = 0;
std::string g_failure;
HWND g_dlg = NULLHANDLE;
// Byte limit for the Parameters field. TestDlgProc reads it at WM_INITDLG, so a test that wants
// another value has to set it before RunDialog.
ULONG g_paramLimit = 32;
// A result other than DID_OK and DID_CANCEL, so a failed script also fails the test's comparison
// of the dialog's result.
constexpr ULONG kScriptFailed = 0xBAD;
constexpr int kTimerMs = 20;
// 5000 / 20 = 250 unmet polls, about five seconds when the timer keeps pace. The step fails on the
// 251st.
constexpr int kStepTicks = 5000 / kTimerMs;

// Looks the control up afresh in the core's list on each call, through g_dlg. Gives null if the
// dialog has no control list or no control has the id.
platform::core::Control* Ctl(ULONG id) {
    auto* cs = platform::core::DialogControls(g_dlg);
    if (!cs) return nullptr;
    for (auto& c : *cs)
        if (c.id == id) return &c;
    return nullptr;
}
// A missing control gives a marker text instead of a crash. The marker is neither empty nor equal
// to a text the steps wait for, so such a step times out and is reported.
std::string Text(ULONG id) {
    auto* c = Ctl(id);
    return c ? c->text : "<no control>";
}

/* One tick of the script: do the step, then wait for what it should
 * bring about; a step that does not get there ends the dialog. */
void Tick(HWND hwnd) {
    // The timer can still fire after the last step is done or after a failure; such ticks do
    // nothing.
    if (g_step >= g_script.size()) return;
    // A reference into g_script: an act or until that added steps would leave it dangling, so the
    // whole script has to be built before the dialog runs.
    Step& s = g_script[g_step];
    if (!g_acted) {
        // Set before act is called, so a tick that came in while act is still running would not
        // start the step a second time.
        g_acted = true;
        g_ticks = 0;
        if (s.act) s.act();
        // The condition is first polled on the next tick, which gives the dialog's loop a chance
        // to handle the input that act has just produced.
        return;
    }
    // Moving on takes a tick of its own: act at tick 1, condition met at tick 2, the next step's
    // act at tick 3.
    if (!s.until || s.until()) {
        ++g_step;
        g_acted = false;
        return;
    }
    if (++g_ticks > kStepTicks) {
        /* What the readable fields hold (never the password's). */
        std::string seen;
        if (auto* cs = platform::core::DialogControls(g_dlg))
            for (auto& c : *cs)
                if ((c.kind == platform::core::CtlKind::Entry || c.kind == platform::core::CtlKind::Spin) &&
                    !c.unreadable && !c.text.empty())
                    seen += " " + std::to_string(c.id) + "=\"" + c.text + "\"";
        g_failure = "step \"" + s.what + "\" did not get there;" + seen;
        // Stops the script for ticks still to come. It also satisfies RunDialog's check that the
        // end was reached, so that check does not add a misleading message to the one in
        // g_failure.
        g_step = g_script.size();
        WinDismissDlg(hwnd, kScriptFailed);
    }
}

MRESULT TestDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    switch (msg) {
    case WM_INITDLG:
        // Has to come before the first Ctl call, which finds the controls through g_dlg.
        g_dlg = hwnd;
        // Only a dialog with the Server field gets the limits and the start value; another one,
        // such as the About box, just gets the timer.
        if (platform::core::DialogControls(hwnd) && Ctl(IDC_SERVER)) {
            WinSendDlgItemMsg(hwnd, IDC_SERVER, EM_SETTEXTLIMIT, MPFROMSHORT(127), MPVOID);
            WinSendDlgItemMsg(hwnd, IDC_PARAMETERS, EM_SETTEXTLIMIT, MPFROMSHORT(g_paramLimit), MPVOID);
            // The upper limit goes first, then the lower: the field runs from 1 to 120.
            WinSendDlgItemMsg(hwnd, IDC_POLLMINUTES, SPBM_SETLIMITS, MPFROMLONG(120), MPFROMLONG(1));
            // The spin button test counts from this 10, so changing it changes the values expected
            // there.
            WinSendDlgItemMsg(hwnd, IDC_POLLMINUTES, SPBM_SETCURRENTVALUE, MPFROMLONG(10), MPVOID);
        }
        // The script starts with this timer's first WM_TIMER. The message then goes on to
        // WinDefDlgProc for the usual initial handling.
        WinStartTimer(0, hwnd, 1, kTimerMs);
        break;
    case WM_TIMER:
        Tick(hwnd);
        return 0;
    default:
        break;
    }
    return WinDefDlgProc(hwnd, msg, mp1, mp2);
}

std::vector<ULONG> g_clientMsgs;
// The colour ClientProc fills with. A change shows only after the window is invalidated and
// painted again.
LONG g_paint = CLR_BLUE;

MRESULT ClientProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    switch (msg) {
    case WM_PAINT: {
        RECTL rc;
        HPS hps = WinBeginPaint(hwnd, NULLHANDLE, &rc);
        // The whole 60 x 25 client area is filled, not just the update rectangle, so a test can
        // count on one colour in each pixel.
        RECTL all{0, 0, 60, 25};
        WinFillRect(hps, &all, g_paint);
        WinEndPaint(hps);
        return 0;
    }
    case WM_BUTTON1DOWN:
    case WM_BUTTON1UP:
    case WM_CONTEXTMENU:
        // Only noted; the message still goes on to the default procedure. A test that expects no
        // input checks that this list stayed empty.
        g_clientMsgs.push_back(msg);
        break;
    default:
        break;
    }
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

class X11Dialog : public ::testing::Test {
protected:
    void SetUp() override {
        XMEL_NEED_X();
        LockDisplay();
        hab_ = InitX11();
        ASSERT_NE(hab_, NULLHANDLE) << "the X11 backend did not start";
        WinRegisterClass(hab_, "XDlgTest", ClientProc, 0, 0);
        ULONG fl = FCF_ICON | FCF_TASKLIST;
        frame_ = WinCreateStdWindow(HWND_DESKTOP, 0, &fl, "XDlgTest", "xMEL V1.03", 0, NULLHANDLE, 1, &client_);
        WinSetWindowPos(frame_, HWND_TOP, 100, 100, 60, 25, SWP_SIZE | SWP_MOVE | SWP_SHOW | SWP_ACTIVATE);
        // The frame's place comes from the X server, in root coordinates with y down, unlike the
        // lower-left based coordinates given to WinSetWindowPos. Tests use it to click on the
        // indicator and capture it.
        ASSERT_TRUE(Pump([&] { return obs_.Geometry(FrameXid(frame_), &fx_, &fy_, &fw_, &fh_); }));
        // The script lives in globals that outlast a test, so they are reset here for tests that
        // run in the same process.
        g_script.clear();
        g_step = 0;
        g_acted = false;
        g_failure.clear();
        g_dlg = NULLHANDLE;
        g_paramLimit = 32;
        g_clientMsgs.clear();
        g_paint = CLR_BLUE;
        // The pointer starts each test at the same spot near the top right corner, wherever the
        // last test left it.
        Xdo("mousemove %d %d", obs_.width() - 20, 20);
    }
    void TearDown() override {
        // TearDown runs even when SetUp gave up half way, hence the tests for handles that were
        // not created.
        if (frame_) WinDestroyWindow(frame_);
        if (hab_) Settle(50);
    }

    // Runs the dialog with the script built so far and returns its result. It blocks until the
    // dialog ends, so whatever a test wants to do meanwhile has to be a step.
    ULONG RunDialog(ULONG id, HWND owner) {
        ULONG r = WinDlgBox(HWND_DESKTOP, owner, TestDlgProc, NULLHANDLE, id, nullptr);
        EXPECT_EQ(g_failure, "");
        /* The last step ends the dialog, perhaps before it is seen done. */
        bool reachedEnd = g_step == g_script.size() || (g_step + 1 == g_script.size() && g_acted);
        // With the two steps "shown" and "Esc", the key may close the dialog while g_step is still
        // 1 and g_acted is true; that counts as the end. A dialog that closes during "shown" does
        // not.
        EXPECT_TRUE(reachedEnd) << "the dialog ended at step " << g_step << " of " << g_script.size();
        return r;
    }

    /* The dialog's X window, by its title. */
    Window DialogXid(const char* title) const {
        // Goes through the window list and takes the first window with exactly this title; 0 means
        // that none has it.
        for (Window w : obs_.Stacking())
            if (obs_.Text(w, "_NET_WM_NAME") == title) return w;
        return 0;
    }

    /* Wait for the dialog to be up and have the focus; keep its place. */
    void AddShown(const char* title) {
        // Only the pointer to the title is captured, so the string has to outlive the script; the
        // callers pass literals.
        g_script.push_back({std::string("shown: ") + title, nullptr, [this, title] {
                                Window w = DialogXid(title);
                                // Being listed is not enough: xdotool's keys go to the window with
                                // the focus, so later steps must not type before the dialog is
                                // active.
                                if (!w || obs_.Active() != w) return false;
                                // xid_ and the place in dx_, dy_, dw_, dh_ are filled here.
                                // ItemRect and the checks rely on them, so this step comes first
                                // in each script.
                                xid_ = w;
                                return obs_.Geometry(w, &dx_, &dy_, &dw_, &dh_);
                            }});
    }

    /* A control's template rectangle on the screen (root coordinates). */
    void ItemRect(ULONG id, int* x, int* y, int* w, int* h) const {
        LONG ux = 8, uy = 16;
        // Template units are a quarter of ux across and an eighth of uy up. With 8 and 16, an item
        // at y 10 and 12 high is 24 pixels high and starts 20 above the dialog's bottom edge; if
        // that edge is at 500, its top is at 500 - (20 + 24) = 456.
        platform::GetBackend()->dialog_units(&ux, &uy);
        const platform::core::Control* c = Ctl(id);
        *x = *y = *w = *h = 0;
        // An unknown item leaves an empty rectangle at 0,0, and ClickItem would then click the
        // corner of the screen.
        if (!c || !c->tmpl) return;
        const DLGITEMTEMPLATE* t = c->tmpl;
        *w = t->cx * ux / 4;
        *h = t->cy * uy / 8;
        *x = dx_ + t->x * ux / 4;
        *y = dy_ + dh_ - (t->y * uy / 8 + *h);
    }
    // Clicks the middle of the item's template rectangle, at the place the dialog had when
    // AddShown saw it.
    void ClickItem(ULONG id, int button = 1) const {
        int x, y, w, h;
        ItemRect(id, &x, &y, &w, &h);
        Xdo("mousemove %d %d click %d", x + w / 2, y + h / 2, button);
    }

    Observer obs_;
    HAB hab_ = NULLHANDLE;
    HWND frame_ = NULLHANDLE, client_ = NULLHANDLE;
    int fx_ = 0, fy_ = 0, fw_ = 0, fh_ = 0;
    Window xid_ = 0;
    int dx_ = 0, dy_ = 0, dw_ = 0, dh_ = 0;
};

TEST_F(X11Dialog, SettingsDialogIsPlacedFromItsOwnerTitledAndTransientForIt) {
    std::string where;
    AddShown("xMEL Settings");
    g_script.push_back({"check the window",
                        [&] {
                            auto* d = platform::internal::Find(g_dlg);
                            // A fatal assertion leaves only this lambda. The script goes on to
                            // Esc, so the dialog still closes and the test ends.
                            ASSERT_NE(d, nullptr);
                            /* The core's place, lower-left corner y up, is the
                             * client area's on the screen. */
                            EXPECT_EQ(dx_, d->x);
                            // The bottom edge seen from both sides: on a screen 768 high, a core y
                            // of 200 means a client area that ends at 568 from the top.
                            EXPECT_EQ(dy_ + dh_, obs_.height() - d->y);
                            EXPECT_EQ(dw_, d->cx);
                            EXPECT_EQ(dh_, d->cy);
                            // The property holds two strings, each with its closing NUL, so the
                            // length of 10 is given; without it the comparison text would stop
                            // after "xmel".
                            EXPECT_EQ(obs_.Text(xid_, "WM_CLASS"), std::string("xmel\0Xmel\0", 10));
                            EXPECT_FALSE(obs_.Cardinals(xid_, "_NET_WM_ICON").empty()) << "the dialog has no icon";
                            auto tf = obs_.Cardinals(xid_, "WM_TRANSIENT_FOR");
                            ASSERT_EQ(tf.size(), 1u);
                            // The dialog was given the client window as owner, but the window
                            // manager has to be told of the frame's X window.
                            EXPECT_EQ(Window(tf[0]), FrameXid(frame_));
                            auto st = obs_.Cardinals(xid_, "_NET_WM_STATE");
                            EXPECT_NE(std::find(st.begin(), st.end(), obs_.atom("_NET_WM_STATE_MODAL")), st.end());
                            /* A title bar: the window manager's frame has a top. */
                            auto ext = obs_.Cardinals(xid_, "_NET_FRAME_EXTENTS");
                            ASSERT_EQ(ext.size(), 4u);
                            // The extents come as left, right, top, bottom, so index 2 is the
                            // title bar's side.
                            EXPECT_GT(ext[2], 0u);
                        },
                        nullptr});
    // No condition to wait for: the key closes the dialog, perhaps before another tick comes.
    g_script.push_back({"Esc", [] { Xdo("key Escape"); }, nullptr});
    EXPECT_EQ(RunDialog(IDD_SETTINGS, client_), ULONG(DID_CANCEL));
}

TEST_F(X11Dialog, DialogOfAnIndicatorAtTheTopCornerLiesWhollyOnTheScreenTitleBarIncluded) {
    const int W = obs_.width(), H = obs_.height();
    // The frame is 60 x 25 and y counts upward, so this puts it flush into the top right corner.
    WinSetWindowPos(frame_, NULLHANDLE, W - 60, H - 25, 0, 0, SWP_MOVE);
    ASSERT_TRUE(Pump([&] { return obs_.Geometry(FrameXid(frame_), &fx_, &fy_, &fw_, &fh_) && fy_ == 0; }));
    // Declared outside the step so that the last place polled can be printed once RunDialog is
    // back.
    std::string seen;
    AddShown("xMEL Settings");
    g_script.push_back({"all of it on the screen", nullptr, [&] {
                            auto e = obs_.Cardinals(xid_, "_NET_FRAME_EXTENTS");
                            int x, y, w, h;
                            if (e.size() != 4 || !obs_.Geometry(xid_, &x, &y, &w, &h)) return false;
                            seen = "client at " + std::to_string(x) + "," + std::to_string(y) + " frame extents " +
                                   std::to_string(e[0]) + "," + std::to_string(e[1]) + "," + std::to_string(e[2]) +
                                   "," + std::to_string(e[3]);
                            // The casts keep the arithmetic signed, so that a frame reaching past
                            // the left or top edge gives a value below zero and is noticed.
                            return x - int(e[0]) >= 0 && y - int(e[2]) >= 0 && x + w + int(e[1]) <= W &&
                                   y + h + int(e[3]) <= H;
                        }});
    g_script.push_back({"Esc", [] { Xdo("key Escape"); }, nullptr});
    EXPECT_EQ(RunDialog(IDD_SETTINGS, client_), ULONG(DID_CANCEL)) << seen;
}

/* The screen split into two RandR monitors for as long as it lives: "left"
 * 640 x 768 and "right" 384 x 480 beside it. */
struct TwoMonitors {
    // The && makes ok true only if both monitors were set up.
    bool ok = RunCommand(
                  "xrandr --setmonitor left 640/170x768/200+0+0 screen >/dev/null && "
                  "xrandr --setmonitor right 384/100x480/130+640+0 none >/dev/null") == 0;
    // Runs on each way out of the test, a failed assertion included, so the split does not reach
    // later tests. The semicolon has the second monitor removed even if removing the first fails.
    ~TwoMonitors() { RunCommand("xrandr --delmonitor left >/dev/null; xrandr --delmonitor right >/dev/null"); }
};

TEST_F(X11Dialog, DialogOfAnIndicatorAtTheEdgeOfAMonitorStaysOnThatMonitor) {
    TwoMonitors monitors;
    ASSERT_TRUE(monitors.ok) << "xrandr --setmonitor failed";
    /* The indicator at the left monitor's right edge: a dialog placed
     * from it alone would reach over onto the other monitor. */
    WinSetWindowPos(frame_, NULLHANDLE, 570, 300, 0, 0, SWP_MOVE);
    // The indicator covers 570 to 630, just inside the left monitor, which ends at 640.
    ASSERT_TRUE(Pump([&] { return obs_.Geometry(FrameXid(frame_), &fx_, &fy_, &fw_, &fh_) && fx_ == 570; }));
    std::string seen;
    AddShown("xMEL Settings");
    g_script.push_back({"all of it on the left monitor", nullptr, [&] {
                            int x, y, w, h;
                            if (!obs_.Geometry(xid_, &x, &y, &w, &h)) return false;
                            seen = "client at " + std::to_string(x) + "," + std::to_string(y) + " size " +
                                   std::to_string(w) + "x" + std::to_string(h);
                            return x >= 0 && x + w <= 640 && y >= 0 && y + h <= 768;
                        }});
    g_script.push_back({"Esc", [] { Xdo("key Escape"); }, nullptr});
    EXPECT_EQ(RunDialog(IDD_SETTINGS, client_), ULONG(DID_CANCEL)) << seen;
}

TEST_F(X11Dialog, TabOrderIsTheTemplateOrder) {
    // Each letter shows where the focus was. Tab Tab passes Play sound, and the three Tabs after
    // "r" pass OK and Cancel. Keys arrive in order, so once "x" is in the WAV File field the
    // others have been handled too.
    AddShown("xMEL Settings");
    /* From the first check box: Play sound, Server, Port, Username,
     * Password, the minutes, Pathname, Parameters, OK, Cancel, WAV File. */
    g_script.push_back({"type along the tab order",
                        [] { Xdo("key Tab Tab s Tab p Tab u Tab w Tab 7 Tab m Tab r Tab Tab Tab x"); },
                        [] { return Text(IDC_WAVFILE) == "x"; }});
    g_script.push_back({"check",
                        [] {
                            EXPECT_EQ(Text(IDC_SERVER), "s");
                            EXPECT_EQ(Text(IDC_PORT), "p");
                            EXPECT_EQ(Text(IDC_USERNAME), "u");
                            // Compared inside EXPECT_TRUE so that a failure does not print what
                            // the password field holds.
                            EXPECT_TRUE(Text(IDC_PASSWORD) == "w") << "the password field did not get its letter";
                            // The field started at 10, so a lone "7" means that the typed digit
                            // replaced the old value.
                            EXPECT_EQ(Text(IDC_POLLMINUTES), "7");
                            EXPECT_EQ(Text(IDC_MAILPROGRAM), "m");
                            EXPECT_EQ(Text(IDC_PARAMETERS), "r");
                        },
                        nullptr});
    g_script.push_back({"Enter", [] { Xdo("key Return"); }, nullptr});
    EXPECT_EQ(RunDialog(IDD_SETTINGS, client_), ULONG(DID_OK));
}

TEST_F(X11Dialog, EntryFieldsTakeBytesUpToTheirLimitAndNeverSplitACharacter) {
    g_paramLimit = 5;
    AddShown("xMEL Settings");
    // 125 bytes are put in and three typed: "a" and "b" make 127, and "c" has to be refused.
    g_script.push_back({"a field of 127 takes its 127th byte and no more",
                        [this] {
                            WinSetDlgItemText(g_dlg, IDC_SERVER, std::string(125, 'h').c_str());
                            ClickItem(IDC_SERVER);
                            Xdo("key End type abc");
                        },
                        [] { return Text(IDC_SERVER) == std::string(125, 'h') + "ab"; }});
    // Six polls of waiting, so that a "c" taken late would still be seen by the next step.
    g_script.push_back({"settle", nullptr, [] {
                            static int n = 0;
                            return ++n > 5;
                        }});
    g_script.push_back({"still 127", [] { EXPECT_EQ(Text(IDC_SERVER).size(), 127u); }, nullptr});
    /* A paste takes what fits, up to a whole character. */
    g_script.push_back({"paste more than fits",
                        [this] {
                            // Seven bytes for a limit of five: "abcd" fits, the two-byte character
                            // would make six, and the paste ends there without trying the "f". The
                            // literal is split because "f" would otherwise be read as part of the
                            // hex escape.
                            static const char kText[] =
                                "abcd\xC3\xA9"
                                "f";
                            // The last argument, 1, selects the clipboard, which ctrl+v pastes
                            // from, and not the primary selection.
                            Fl::copy(kText, int(sizeof kText - 1), 1);
                            ClickItem(IDC_PARAMETERS);
                            Xdo("key ctrl+v");
                        },
                        [] { return Text(IDC_PARAMETERS) == "abcd"; }});
    g_script.push_back(
        {"empty it", [] { Xdo("key Home shift+End BackSpace"); }, [] { return Text(IDC_PARAMETERS).empty(); }});
    /* Characters off the keyboard last: xdotool types them by changing the
     * keyboard map for a moment, which upsets the order of later input. */
    static pid_t typing = 0;
    g_script.push_back({"type into a 5-byte field",
                        [this] {
                            ClickItem(IDC_PARAMETERS);
                            /* "é" is two bytes: after "abcd" it does not fit,
                             * the "x" after it does. */
                            typing = XdoAsync({"type", "--delay", "30", "abcd\xC3\xA9xy"});
                        },
                        [] { return Ended(typing) && Text(IDC_PARAMETERS) == "abcdx"; }});
    // Three two-byte characters for five bytes: two make four, and the third would make six. The
    // old text is selected first so that the typing replaces it.
    g_script.push_back({"replace the whole text",
                        [] {
                            Xdo("key Home shift+End");
                            typing = XdoAsync({"type", "--delay", "30", "\xC3\xA9\xC3\xA9\xC3\xA9"});
                        },
                        [] { return Ended(typing) && Text(IDC_PARAMETERS) == "\xC3\xA9\xC3\xA9"; }});
    g_script.push_back({"Esc", [] { Xdo("key Escape"); }, nullptr});
    EXPECT_EQ(RunDialog(IDD_SETTINGS, client_), ULONG(DID_CANCEL));
}

TEST_F(X11Dialog, PasswordFieldShowsPlaceholdersOnly) {
    /* The picture of the field must not depend on which characters it
     * holds; a readable field next to it shows that the look would tell. */
    std::vector<uint32_t> pw[2], user[2];
    AddShown("xMEL Settings");
    // The loop only builds the steps; they run later inside RunDialog. That is why k and text are
    // captured by value.
    for (int k = 0; k < 2; ++k) {
        // Both texts have eight characters, so the number of placeholders is equal; only the
        // widths of the letters differ.
        const char* text = k ? "iiiiiiii" : "WWWWWWWW";
        g_script.push_back({std::string("fill with ") + text,
                            [text] {
                                WinSetDlgItemText(g_dlg, IDC_PASSWORD, text);
                                WinSetDlgItemText(g_dlg, IDC_USERNAME, text);
                            },
                            [] {
                                // Both rounds share this counter, and the remainder makes each
                                // wait six polls: the first ends at 6, the second at 12.
                                static int n = 0;
                                return ++n % 6 == 0; /* a few ticks to draw */
                            }});
        g_script.push_back({"look",
                            [&, k] {
                                int x, y, w, h;
                                ItemRect(IDC_PASSWORD, &x, &y, &w, &h);
                                pw[k] = obs_.Capture(x, y, w, h);
                                ItemRect(IDC_USERNAME, &x, &y, &w, &h);
                                user[k] = obs_.Capture(x, y, w, h);
                            },
                            nullptr});
    }
    g_script.push_back({"Esc", [] { Xdo("key Escape"); }, nullptr});
    EXPECT_EQ(RunDialog(IDD_SETTINGS, client_), ULONG(DID_CANCEL));
    // Two empty captures would compare equal and pass the check below without a picture having
    // been taken.
    ASSERT_FALSE(pw[0].empty());
    EXPECT_TRUE(pw[0] == pw[1]) << "the password field shows which characters it holds";
    EXPECT_TRUE(user[0] != user[1]) << "the comparison cannot see text at all";
}

TEST_F(X11Dialog, SpinButtonStepsWithArrowKeysAndItsArrows) {
    AddShown("xMEL Settings");
    // From 10, three times Up gives 13 and Down gives 12.
    g_script.push_back({"arrow keys in the field",
                        [this] {
                            ClickItem(IDC_POLLMINUTES);
                            Xdo("key Up Up Up Down");
                        },
                        [] { return Text(IDC_POLLMINUTES) == "12"; }});
    g_script.push_back({"the down arrow",
                        [this] {
                            int x, y, w, h;
                            ItemRect(IDC_POLLMINUTES, &x, &y, &w, &h);
                            // Three pixels in from the lower right corner of the field's
                            // rectangle, where the down arrow lies; one click takes 12 to 11.
                            Xdo("mousemove %d %d click 1", x + w - 3, y + h - 3);
                        },
                        [] { return Text(IDC_POLLMINUTES) == "11"; }});
    // Letters stay in the field's text as typed; it is not forced back to a number between
    // keystrokes.
    g_script.push_back({"any text while typing", [] { Xdo("key Home shift+End type abc"); },
                        [] { return Text(IDC_POLLMINUTES) == "abc"; }});
    g_script.push_back({"Esc", [] { Xdo("key Escape"); }, nullptr});
    EXPECT_EQ(RunDialog(IDD_SETTINGS, client_), ULONG(DID_CANCEL));
}

TEST_F(X11Dialog, CheckBoxesToggleWithTheMouseAndTheSpaceBar) {
    AddShown("xMEL Settings");
    g_script.push_back({"click", [this] { ClickItem(IDC_PLAYSOUND); }, [] { return Ctl(IDC_PLAYSOUND)->checked; }});
    // Relies on the click before it having left the focus on the check box.
    g_script.push_back({"space", [] { Xdo("key space"); }, [] { return !Ctl(IDC_PLAYSOUND)->checked; }});
    g_script.push_back({"Esc", [] { Xdo("key Escape"); }, nullptr});
    EXPECT_EQ(RunDialog(IDD_SETTINGS, client_), ULONG(DID_CANCEL));
}

TEST_F(X11Dialog, OwnerTakesNoInputButKeepsPaintingWhileTheDialogRuns) {
    std::vector<uint32_t> shown;
    AddShown("xMEL Settings");
    // A left and a right click on the indicator, then eleven polls, so that a message wrongly let
    // through has time to reach ClientProc.
    g_script.push_back({"click the indicator", [this] { Xdo("mousemove %d %d click 1 click 3", fx_ + 10, fy_ + 10); },
                        [] {
                            static int n = 0;
                            return ++n > 10;
                        }});
    g_script.push_back({"repaint it",
                        [this] {
                            // The colour has to change before the window is invalidated, or the
                            // repaint could still use the old one.
                            g_paint = CLR_RED;
                            WinInvalidateRect(client_, nullptr, TRUE);
                        },
                        [&] {
                            // Captured anew at each poll until the first pixel is red; the last
                            // capture stays in shown for the full count of 60 * 25 = 1500 pixels
                            // after the dialog.
                            shown = obs_.Capture(fx_, fy_, 60, 25);
                            return !shown.empty() && shown[0] == 0xFF0000;
                        }});
    g_script.push_back({"Esc", [] { Xdo("key Escape"); }, nullptr});
    EXPECT_EQ(RunDialog(IDD_SETTINGS, client_), ULONG(DID_CANCEL));
    EXPECT_TRUE(g_clientMsgs.empty()) << "the indicator took input while its dialog ran";
    EXPECT_EQ(std::count(shown.begin(), shown.end(), 0xFF0000u), 60 * 25);
}

TEST_F(X11Dialog, EnterEscTheButtonsAndTheWindowManagerEndTheDialog) {
    struct Case {
        const char* how;
        ULONG result;
    } cases[] = {
        {"Return", DID_OK}, {"Escape", DID_CANCEL}, {"close", DID_CANCEL}, {"OK", DID_OK}, {"Cancel", DID_CANCEL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        // SetUp ran once for the whole test, so each round has to reset the script itself; with
        // the old g_step the new steps would be skipped.
        g_script.clear();
        g_step = 0;
        g_acted = false;
        AddShown("xMEL Settings");
        std::string how = c.how;
        g_script.push_back({how,
                            [this, how] {
                                if (how == "close")
                                    RunCommand("wmctrl -i -c " + std::to_string(xid_));
                                else if (how == "OK")
                                    ClickItem(DID_OK);
                                else if (how == "Cancel")
                                    ClickItem(DID_CANCEL);
                                else
                                    Xdo("key %s", how.c_str());
                            },
                            nullptr});
        EXPECT_EQ(RunDialog(IDD_SETTINGS, client_), c.result);
        // The old window has to be gone before the next round, whose AddShown looks for the same
        // title and could otherwise find it.
        EXPECT_TRUE(Pump([&] { return DialogXid("xMEL Settings") == 0; })) << "the dialog window stayed";
    }
}

TEST_F(X11Dialog, AboutBoxIsMagentaAndGreenOnBlackAndClosesWithItsMnemonic) {
    std::vector<uint32_t> all;
    int r1[4], r2[4];
    AddShown("Product Information");
    // The rectangles are taken while the dialog is up, because ItemRect reads its live controls;
    // the counting afterwards needs only the copies.
    g_script.push_back({"look",
                        [&] {
                            all = obs_.Capture(dx_, dy_, dw_, dh_);
                            ItemRect(101, &r1[0], &r1[1], &r1[2], &r1[3]);
                            ItemRect(102, &r2[0], &r2[1], &r2[2], &r2[3]);
                        },
                        nullptr});
    g_script.push_back({"the letter O", [] { Xdo("key o"); }, nullptr});
    EXPECT_EQ(RunDialog(IDD_ABOUT, client_), ULONG(DID_OK));
    // Fatal because count indexes the capture by dw_ and dh_; a short or empty capture would be
    // read past its end.
    ASSERT_EQ(all.size(), size_t(dw_) * dh_);

    // Turns the item's root coordinates into offsets in the capture, which is stored row by row,
    // and counts exact matches of the colour. Parts of the rectangle outside the dialog are
    // skipped.
    auto count = [&](const int* r, uint32_t color) {
        int n = 0;
        for (int y = r[1] - dy_; y < r[1] - dy_ + r[3]; ++y)
            for (int x = r[0] - dx_; x < r[0] - dx_ + r[2]; ++x)
                if (x >= 0 && y >= 0 && x < dw_ && y < dh_ && all[size_t(y) * dw_ + x] == color) ++n;
        return n;
    };
    EXPECT_GT(std::count(all.begin(), all.end(), 0x000000u), long(all.size() / 2)) << "the box is not black";
    EXPECT_GT(count(r1, 0xFF00FF), 20) << "no magenta in the product line";
    EXPECT_GT(count(r2, 0x00FF00), 20) << "no green in the notice";
    // The other colour must be missing altogether, so two lines with their colours swapped or
    // mixed would fail as well.
    EXPECT_EQ(count(r1, 0x00FF00), 0);
    EXPECT_EQ(count(r2, 0xFF00FF), 0);
}

}  // namespace
