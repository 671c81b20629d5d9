/*
 * test_e2e_desktop.cpp - the real program among the rest of a desktop:
 * the one-shot check from a shell (with or without a display), the end of
 * the session by SIGTERM, a keyring that comes up after the program, a
 * high-density screen where every pixel is doubled, and what a user of
 * any of the window managers of scripts/wm-matrix.sh sees (on top of an
 * active terminal without taking its keyboard, on every workspace, the
 * dialogs taking the keyboard, a dialog destroyed from outside).
 */
/* ctest: x11 serial */
#include "support/e2e_fixture.h"

#include <X11/Xlib.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

using namespace e2e;

namespace {

std::string FileText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

/* ---- xmel --check ------------------------------------------------------ */

class e2eCheck : public ::testing::Test {
protected:
    void SetUp() override { E2E_NEED_DOVECOT(); }
    xmeltest::TempDir dir_;
};

TEST_F(e2eCheck, ChecksOnceWithoutADisplay) {
    const std::string user = "e2e-check-" + std::to_string(getpid());
    ASSERT_TRUE(Dovecot::AddUser(user, 42));
    struct Case {
        const char* name;
        const char* password; /* nullptr: the server's own */
        const char* server;   /* nullptr: the server's own */
        const char* out;      /* what the line begins with */
        int code;
    } cases[] = {
        {"right password", nullptr, nullptr, "42\n", 0},
        {"wrong password", "not-the-password", nullptr, "E5", 5},
        {"no server", nullptr, "", "E9", 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SETTINGS rec = DovecotRecord(user, 0, 0);
        if (c.password) CopyField(rec.szPassword, sizeof rec.szPassword, c.password);
        if (c.server) CopyField(rec.szServer, sizeof rec.szServer, c.server);
        std::string profile = dir_.File(std::string(c.name) + ".ini");
        xmeltest::WriteRecord(profile, rec);

        Process p;
        ASSERT_TRUE(p.Start({ProgramPath(), "--check", profile}, {{"DISPLAY", std::nullopt}}, dir_.path()));
        int code = -1;
        ASSERT_TRUE(p.Wait(10000, &code)) << "--check did not end";
        std::string out = p.Stdout(), err = p.Stderr();
        EXPECT_EQ(code, c.code) << err;
        EXPECT_EQ(out.rfind(c.out, 0), 0u) << "printed: " << out;
        EXPECT_TRUE(out.find(Dovecot::Password()) == std::string::npos &&
                    err.find(Dovecot::Password()) == std::string::npos)
            << "the password is in the output";
    }
    EXPECT_EQ(Dovecot::Logins(user), 1) << "only the right password logs in";
}

/* ---- On the display ---------------------------------------------------- */

class e2eDesktop : public E2eTest {};

TEST_F(e2eDesktop, SigtermAfterADragKeepsTheNewPlace) {
    MakeProfile("sigterm", 0, 100, 200);
    StartApp();
    Rect r;
    ASSERT_NE(WaitIndicator(&r), 0u);
    Drag(ScreenX(r, 10), ScreenY(r, 12), ScreenX(r, 10) + 150, ScreenY(r, 12) - 50);
    ASSERT_TRUE(WaitUntil([&] { return Where().x == 250 && Where().y == TopOf(250); }, 3000))
        << "the drag did not move the frame";

    ASSERT_EQ(kill(app_.pid(), SIGTERM), 0);
    EXPECT_EQ(WaitExit(), 1) << "program output:\n" << app_.Stderr();
    SETTINGS saved;
    ASSERT_TRUE(xmeltest::ReadRecord(profile_, &saved));
    EXPECT_EQ(saved.lXPos, 250);
    EXPECT_EQ(saved.lYPos, 250);
}

/* A private session bus and Secret Service that the test starts when it
 * likes, at an address fixed in advance. */
class LateKeyring {
public:
    explicit LateKeyring(const std::string& dir) : dir_(dir) {
        mkdir((dir_ + "/run").c_str(), 0700);
        mkdir((dir_ + "/data").c_str(), 0700);
    }
    std::string Address() const { return "unix:path=" + dir_ + "/run/bus"; }

    EnvChanges Env() const {
        return {{"DBUS_SESSION_BUS_ADDRESS", Address()},
                {"XDG_RUNTIME_DIR", dir_ + "/run"},
                {"XDG_DATA_HOME", dir_ + "/data"}};
    }

    /* A bus like the stock session bus, without service activation. */
    bool Start() {
        std::ofstream conf(dir_ + "/bus.conf");
        conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig>\n  <type>session</type>\n"
             << "  <listen>" << Address() << "</listen>\n"
             << "  <auth>EXTERNAL</auth>\n"
                "  <policy context=\"default\">\n"
                "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
        conf.close();
        if (!bus_.Start({"dbus-daemon", "--nofork", "--config-file=" + dir_ + "/bus.conf"}, Env(), dir_)) return false;
        struct stat st;
        if (!WaitUntil([&] { return stat((dir_ + "/run/bus").c_str(), &st) == 0; })) return false;

        /* Unlocked with a throwaway password, through the pipe. */
        std::random_device rd;
        std::string unlock;
        for (int i = 0; i < 16; ++i) unlock += "0123456789abcdef"[rd() % 16];
        if (!keyring_.Start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, Env(), dir_,
                            unlock))
            return false;
        return WaitUntil(
            [&] {
                std::string out;
                RunCommand(
                    {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                     "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
                    &out, "", Env(), 2000);
                return out.find("boolean true") != std::string::npos;
            },
            10000);
    }

    /* The password as the profile's entry, the way a user would put it
     * there with secret-tool. */
    bool Store(const std::string& profile, const std::string& password) {
        return RunCommand({"secret-tool", "store", "--label=xMEL test", "application", "XMELS", "key", "XMELS",
                           "profile", profile},
                          nullptr, password, Env(), 10000) == 0;
    }

private:
    std::string dir_;
    Process bus_;
    Process keyring_;
};

bool HaveTool(const char* name) {
    return RunCommand({"sh", "-c", std::string("command -v ") + name + " >/dev/null"}) == 0;
}

TEST_F(e2eDesktop, KeyringStartedAfterTheProgramServesTheNextPoll) {
    XMEL_NEED_SERVICE(HaveTool("dbus-daemon") && HaveTool("gnome-keyring-daemon") && HaveTool("secret-tool"),
                      "needs dbus-daemon, gnome-keyring-daemon and secret-tool");
    MakeProfile("latekeyring", 42, 100, 200);
    rec_.szPassword[0] = '\0'; /* the password is the keyring's to give */
    xmeltest::WriteRecord(profile_, rec_);
    xmeltest::TempDir kdir;
    LateKeyring keyring(kdir.path());

    StartApp(keyring.Env());
    Rect r;
    ASSERT_NE(WaitIndicator(&r), 0u);
    /* Without a password: the red E of an error, and no login. */
    auto showsError = [&] {
        for (const std::string& row : MapOfPixels(screen_.Capture(r), r.w, r.h))
            if (row.find('R') != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(WaitUntil(showsError, 5000)) << "no error shown while the keyring is away";
    EXPECT_EQ(Dovecot::Logins(user_), 0);

    ASSERT_TRUE(keyring.Start()) << "the private Secret Service did not come up";
    std::string canonical = std::filesystem::weakly_canonical(profile_).string();
    ASSERT_TRUE(keyring.Store(canonical, Dovecot::Password())) << "secret-tool could not store the entry";

    ASSERT_TRUE(xdo::MoveTo(ScreenX(r, 10), ScreenY(r, 12)));
    ASSERT_TRUE(xdo::Click(1, 2, 80));
    EXPECT_TRUE(Dovecot::WaitLogins(user_, 1)) << "the poll after the keyring came did not log in";
    EXPECT_EQ(WaitPicture(r, kPicture42, "e2e-latekeyring-42"), "");
}

TEST_F(e2eDesktop, ScaleTwoDoublesEveryPixelAndTheDoubledButtonWorks) {
    MakeProfile("scale2", 42, 100, 200);
    const std::string log = dir_.File("launched.txt");
    const std::string script = dir_.File("mailer.sh");
    {
        std::ofstream f(script);
        f << "#!/bin/sh\necho run >>'" << log << "'\n";
    }
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    CopyField(rec_.szMailProgram, sizeof rec_.szMailProgram, script.c_str());
    xmeltest::WriteRecord(profile_, rec_);

    StartApp({{"XMEL_SCALE", "2"}});
    Rect r;
    ASSERT_NE(WaitIndicator(&r), 0u);
    EXPECT_EQ(r.w, 120);
    EXPECT_EQ(r.h, 50);
    EXPECT_EQ(r.x, 100);
    EXPECT_EQ(r.y, TopOf(200, 768, 50));
    ASSERT_EQ(r.w, 120);
    EXPECT_EQ(WaitPicture(r, Scaled(kPicture42, 2), "e2e-scale2-42"), "");

    /* The lower-left pixel of the button, doubled. */
    ASSERT_TRUE(xdo::MoveTo(ScreenX(r, 33, 2), ScreenY(r, 4, 2)));
    ASSERT_TRUE(xdo::Click(1));
    EXPECT_TRUE(WaitUntil([&] { return FileText(log) == "run\n"; })) << "the mail program did not run";
    EXPECT_EQ(WaitPicture(r, Scaled(kPicture42, 2), "e2e-scale2-released"), "");
}

/* ---- Under each window manager ------------------------------------------ */

/* The window manager scripts/with-x.sh started. */
std::string WindowManager() {
    const char* wm = std::getenv("XMEL_WM");
    return wm && *wm ? wm : "openbox";
}

class e2eWindowManager : public E2eTest {
protected:
    /* The indicator up with the picture of 42 messages; where the picture
     * is (the window's top-left corner, whatever size the window manager
     * gave the window). */
    void StartWith42(const std::string& stem, Rect* pic) {
        MakeProfile(stem, 42, 100, 200);
        StartApp();
        ASSERT_NE(WaitIndicator(), 0u) << "no indicator; program output:\n" << app_.Stderr();
        /* The window manager may still move the window once it is up. */
        WaitUntil([&] {
            Rect r = Where();
            *pic = Rect{r.x, r.y, 60, 25};
            return r.x >= 0 && MapOfPixels(screen_.Capture(*pic), 60, 25) == kPicture42;
        });
        ASSERT_EQ(CompareScreen(screen_, *pic, kPicture42, "e2e-wm-" + stem), "") << "under " << WindowManager();
        ASSERT_TRUE(Dovecot::WaitLogins(user_, 1));
    }

    /* Switch to workspace n (0 the first). */
    static bool Workspace(int n) {
        if (WindowManager() == "i3") return RunCommand({"i3-msg", "workspace", std::to_string(n + 1)}) == 0;
        if (WindowManager() == "sway")
            return RunCommand({"sh", "-c",
                               std::string(std::getenv("XMEL_SWAYMSG")) + " workspace " + std::to_string(n + 1) +
                                   " >/dev/null"}) == 0;
        return RunCommand({"wmctrl", "-s", std::to_string(n)}) == 0;
    }

    /* The settings dialog from the context menu, by keyboard, and a
     * server name typed over the old one (the first control has the
     * focus: Tab twice is the server); the dialog or 0. */
    XWin OpenSettingsAndTypeServer(const Rect& pic, const std::string& server) {
        if (!OpenMenu(ScreenX(pic, 15), ScreenY(pic, 12)) || !xdo::Key("s")) return 0;
        XWin dlg = screen_.WaitClient("xMEL Settings");
        if (!dlg || !xdo::Key("Tab") || !xdo::Key("Tab") || !xdo::Key("ctrl+a") || !xdo::Type(server)) return 0;
        return dlg;
    }

    /* Close from the menu; the exit code and the saved record. */
    int CloseAndRead(const Rect& pic, SETTINGS* saved) {
        if (!OpenMenu(ScreenX(pic, 15), ScreenY(pic, 12)) || !xdo::Key("c")) return -1;
        int code = WaitExit();
        if (!xmeltest::ReadRecord(profile_, saved)) return -2;
        return code;
    }
};

TEST_F(e2eWindowManager, PictureIsExactAtItsPlace) {
    Rect pic;
    StartWith42("wmpicture", &pic);
    /* At the place of the profile, in a window of the picture's size:
     * with the README's rule, no window manager makes it larger. */
    EXPECT_EQ(pic.x, 100) << "under " << WindowManager();
    EXPECT_EQ(pic.y, TopOf(200)) << "under " << WindowManager();
    Rect r = Where();
    EXPECT_EQ(r.w, 60) << "under " << WindowManager();
    EXPECT_EQ(r.h, 25) << "under " << WindowManager();
    /* Nothing drawn around it, where the window manager tells: only
     * herbstluftwm decorates it by design. */
    XWin w = screen_.FindClient(kTitle);
    std::vector<unsigned long> extents = screen_.Cardinals(w, "_NET_FRAME_EXTENTS");
    if (WindowManager() != "herbstluftwm" && extents.size() == 4) {
        EXPECT_EQ(extents, std::vector<unsigned long>(4, 0)) << "a border or title under " << WindowManager();
    }
}

TEST_F(e2eWindowManager, TenRestartsKeepThePlaceAndADragMovesItExactly) {
    /* bspwm with the border it draws around every window (the README's
     * rule takes it off): the place must be the picture's all the same. */
    bool bspwm = WindowManager() == "bspwm";
    auto bspc = [](const std::string& args) { return RunCommand({"sh", "-c", "bspc " + args}) == 0; };
    if (bspwm) {
        ASSERT_TRUE(bspc("rule -r Xmel && bspc rule -a Xmel state=floating sticky=on layer=above"));
    }
    struct RestoreRule {
        bool on;
        ~RestoreRule() {
            if (on)
                RunCommand({"sh", "-c",
                            "bspc rule -r Xmel; bspc rule -a Xmel border=off state=floating sticky=on layer=above"});
        }
    } restore{bspwm};

    MakeProfile("wmrestart", 42, 100, 200);
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE("start " + std::to_string(i + 1));
        StartApp();
        ASSERT_NE(WaitIndicator(), 0u) << "no indicator; program output:\n" << app_.Stderr();
        Rect pic{100, TopOf(200), 60, 25};
        ASSERT_EQ(WaitPicture(pic, kPicture42, "e2e-wm-restart"), "") << "under " << WindowManager();
        SETTINGS saved;
        CloseFromMenu(pic, &saved);
        ASSERT_EQ(saved.lXPos, 100) << "under " << WindowManager();
        ASSERT_EQ(saved.lYPos, 200) << "under " << WindowManager();
    }

    /* A drag by (150, -50) moves the picture by just that, and the place
     * saved is the one it shows at.  sway keeps X11 windows where it put
     * them: there the drag leaves it, and sway's own move (the floating
     * modifier and a drag, or this command) moves it. */
    StartApp();
    ASSERT_NE(WaitIndicator(), 0u);
    Rect pic{100, TopOf(200), 60, 25};
    ASSERT_EQ(WaitPicture(pic, kPicture42, "e2e-wm-before-drag"), "");
    Drag(ScreenX(pic, 10), ScreenY(pic, 12), ScreenX(pic, 10) + 150, ScreenY(pic, 12) - 50);
    Rect moved{250, TopOf(250), 60, 25};
    if (WindowManager() == "sway") {
        EXPECT_EQ(WaitPicture(pic, kPicture42, "e2e-wm-sway-drag"), "") << "the drag moved it under sway";
        Rect r = Where();
        EXPECT_TRUE(r.x == pic.x && r.y == pic.y) << "X has it at " << r.x << ", " << r.y;
        ASSERT_EQ(RunCommand({"sh", "-c",
                              std::string(std::getenv("XMEL_SWAYMSG")) +
                                  " '[title=\"^xMEL V\"] move absolute position 250 493' >/dev/null"}),
                  0);
    }
    EXPECT_EQ(WaitPicture(moved, kPicture42, "e2e-wm-dragged"), "") << "under " << WindowManager();
    SETTINGS saved;
    CloseFromMenu(moved, &saved);
    EXPECT_EQ(saved.lXPos, 250) << "under " << WindowManager();
    EXPECT_EQ(saved.lYPos, 250) << "under " << WindowManager();
}

TEST_F(e2eWindowManager, DialogDestroyedFromOutsideIsNotMadeAgain) {
    /* A window made and mapped anew for the dialog, only to be destroyed
     * when the dialog ends, is one a window manager may be busy placing
     * then: twm waits for ever, holding the server, for the click that
     * places it. */
    Rect pic;
    StartWith42("wmnotagain", &pic);
    XWin dlg = OpenSettingsAndTypeServer(pic, "not.saved.invalid");
    ASSERT_NE(dlg, 0u) << "no settings dialog from the menu";
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(d, dlg, &a));
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    XDestroyWindow(d, dlg);
    XSync(d, False);

    ASSERT_TRUE(WaitUntil([&] { return screen_.FindClient("xMEL Settings") == 0; }, 3000));
    EXPECT_EQ(WaitPicture(pic, kPicture42, "e2e-wm-not-again"), "");
    int made = 0;
    while (XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        made += ev.type == CreateNotify && !ev.xcreatewindow.override_redirect && ev.xcreatewindow.width == a.width &&
                ev.xcreatewindow.height == a.height;
    }
    XCloseDisplay(d);
    EXPECT_EQ(made, 0) << "the dialog's window was made again under " << WindowManager();
    EXPECT_TRUE(app_.Running()) << "program output:\n" << app_.Stderr();
}

TEST_F(e2eWindowManager, FirstStartComesInsideTheWorkAreaAndSavesWhereItShows) {
    /* No place yet: the lower-left corner of what the panels leave, or
     * where a rule of the window manager puts it (sway's). */
    MakeProfile("wmfallback", 42, 0, 0);
    StartApp();
    ASSERT_NE(WaitIndicator(), 0u) << "no indicator; program output:\n" << app_.Stderr();
    Rect pic;
    WaitUntil(
        [&] {
            Rect r = Where();
            pic = Rect{r.x, r.y, 60, 25};
            return r.x >= 0 && MapOfPixels(screen_.Capture(pic), 60, 25) == kPicture42;
        },
        3000);
    ASSERT_EQ(CompareScreen(screen_, pic, kPicture42, "e2e-wm-fallback"), "") << "under " << WindowManager();
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XWin root = DefaultRootWindow(d);
    XCloseDisplay(d);
    std::vector<unsigned long> wa = screen_.Cardinals(root, "_NET_WORKAREA");
    if (wa.size() < 4) wa = {0, 0, 1024, 768};
    int left = int(wa[0]), top = int(wa[1]), right = left + int(wa[2]), bottom = top + int(wa[3]);
    EXPECT_TRUE(pic.x >= left && pic.y >= top && pic.x + 60 <= right && pic.y + 25 <= bottom)
        << "at " << pic.x << ", " << pic.y << " under " << WindowManager() << ", the work area " << left << ", " << top
        << " to " << right << ", " << bottom;
    if (WindowManager() == "sway") {
        EXPECT_EQ(pic.x, 100) << "not where the rule puts it";
        EXPECT_EQ(pic.y, TopOf(200)) << "not where the rule puts it";
    } else if (WindowManager() != "herbstluftwm") {
        EXPECT_EQ(pic.x, left) << "under " << WindowManager();
        EXPECT_EQ(pic.y + 25, bottom) << "under " << WindowManager();
    }
    SETTINGS saved;
    CloseFromMenu(pic, &saved);
    EXPECT_EQ(saved.lXPos, pic.x) << "under " << WindowManager();
    EXPECT_EQ(saved.lYPos, 768 - 25 - pic.y) << "under " << WindowManager();
}

TEST_F(e2eWindowManager, ActiveTerminalOverItIsCoveredAgainAndKeepsTheKeyboard) {
    XMEL_NEED_SERVICE(RunCommand({"sh", "-c", "command -v xterm >/dev/null"}) == 0, "needs xterm");
    Rect pic;
    StartWith42("wmterminal", &pic);

    /* A terminal over the indicator, activated the way a click on it
     * would; what is typed goes into a file. */
    const std::string typed = dir_.File("typed.txt");
    Process term;
    ASSERT_TRUE(term.Start({"xterm", "-T", "e2e terminal", "-geometry",
                            "40x8+" + std::to_string(pic.x - 20) + "+" + std::to_string(pic.y - 40), "-e", "sh", "-c",
                            "exec cat >'" + typed + "'"},
                           {}, dir_.path()));
    XWin t = screen_.WaitClient("e2e terminal");
    ASSERT_NE(t, 0u) << "no terminal";
    auto active = [&] {
        std::string out;
        RunCommand({"xdotool", "getactivewindow"}, &out);
        return std::strtoul(out.c_str(), nullptr, 10) == t;
    };
    ASSERT_TRUE(WaitUntil(
        [&] {
            RunCommand(
                {"xdotool", "windowmove", std::to_string(t), std::to_string(pic.x - 20), std::to_string(pic.y - 40)});
            RunCommand({"xdotool", "windowactivate", std::to_string(t)});
            return active();
        },
        5000))
        << "the terminal did not become active";
    auto since = std::chrono::steady_clock::now();

    /* The indicator shows again over it within a second... */
    EXPECT_EQ(WaitPicture(pic, kPicture42, "e2e-wm-terminal", 1000), "") << "under " << WindowManager();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
    EXPECT_LE(took.count(), 1000);
    /* ...and in the next seconds, ticks included, the terminal keeps the
     * keyboard: what is typed ends up in it. */
    bool keeps = true;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end && keeps) {
        keeps = active();
        usleep(50000);
    }
    EXPECT_TRUE(keeps) << "the terminal lost the focus under " << WindowManager();
    ASSERT_TRUE(xdo::Type("typed into the terminal\n"));
    EXPECT_TRUE(WaitUntil([&] { return FileText(typed) == "typed into the terminal\n"; }, 3000))
        << "the terminal got: \"" << FileText(typed) << "\"";
    EXPECT_EQ(WaitPicture(pic, kPicture42, "e2e-wm-terminal-after", 1000), "");
    term.Kill();
}

TEST_F(e2eWindowManager, ShownOnTheSecondWorkspaceToo) {
    /* herbstluftwm shows a window on one tag only: the panel's --check
     * is the way there. */
    if (WindowManager() == "herbstluftwm") GTEST_SKIP() << "not supported: herbstluftwm has no window on every tag";
    Rect pic;
    StartWith42("wmworkspace", &pic);
    ASSERT_TRUE(Workspace(1)) << "cannot switch to the second workspace";
    EXPECT_EQ(WaitPicture(pic, kPicture42, "e2e-wm-workspace2", 2000), "") << "under " << WindowManager();
    XWin w = screen_.FindClient(kTitle);
    EXPECT_TRUE(w && screen_.Viewable(w));
    /* In the taskbar's window list, out of the pagers. */
    std::string out;
    RunCommand({"xprop", "-id", std::to_string(w), "_NET_WM_STATE"}, &out);
    EXPECT_EQ(out.find("SKIP_TASKBAR"), std::string::npos) << out;
    Workspace(0);
}

TEST_F(e2eWindowManager, PollNowFromTheMenuByKeyboardLogsInAgain) {
    Rect pic;
    StartWith42("wmpollnow", &pic);
    ASSERT_TRUE(OpenMenu(ScreenX(pic, 15), ScreenY(pic, 12))) << "no menu after a right-click";
    ASSERT_TRUE(xdo::Key("p"));
    EXPECT_TRUE(MenuClosed());
    EXPECT_TRUE(Dovecot::WaitLogins(user_, 2)) << "no second login after Poll now under " << WindowManager();
}

TEST_F(e2eWindowManager, CloseFromTheMenuEndsWithCodeOneAndSavesThePlace) {
    Rect pic;
    StartWith42("wmclose", &pic);
    SETTINGS saved;
    EXPECT_EQ(CloseAndRead(pic, &saved), 1) << "program output:\n" << app_.Stderr();
    EXPECT_EQ(saved.lXPos, 100);
    EXPECT_EQ(saved.lYPos, 200);
}

TEST_F(e2eWindowManager, SettingsFromTheMenuTakeTypedTextAndCloseSavesThem) {
    Rect pic;
    StartWith42("wmsettings", &pic);
    XWin dlg = OpenSettingsAndTypeServer(pic, "typed.invalid");
    ASSERT_NE(dlg, 0u) << "no settings dialog from the menu";
    ASSERT_TRUE(xdo::Key("Return"));
    ASSERT_TRUE(WaitUntil([&] { return !screen_.Viewable(dlg); }, 3000)) << "Enter did not end the dialog";

    SETTINGS saved;
    EXPECT_EQ(CloseAndRead(pic, &saved), 1) << "program output:\n" << app_.Stderr();
    EXPECT_STREQ(saved.szServer, "typed.invalid") << "the typing did not reach the dialog under " << WindowManager();
}

TEST_F(e2eWindowManager, DialogDestroyedFromOutsideIsCancelledAndCloseStillSaves) {
    Rect pic;
    StartWith42("wmdestroyed", &pic);
    XWin dlg = OpenSettingsAndTypeServer(pic, "not.saved.invalid");
    ASSERT_NE(dlg, 0u) << "no settings dialog from the menu";

    /* Another client destroys the dialog's window, as a misbehaving
     * window manager or `xdotool windowclose` would. */
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XDestroyWindow(d, dlg);
    XSync(d, False);
    XCloseDisplay(d);

    /* The program goes on, and takes input again. */
    ASSERT_TRUE(WaitUntil([&] { return screen_.FindClient("xMEL Settings") == 0; }, 3000));
    EXPECT_TRUE(app_.Running()) << "program output:\n" << app_.Stderr();
    EXPECT_EQ(WaitPicture(pic, kPicture42, "e2e-wm-destroyed"), "");
    SETTINGS saved;
    EXPECT_EQ(CloseAndRead(pic, &saved), 1) << "program output:\n" << app_.Stderr();
    EXPECT_STREQ(saved.szServer, rec_.szServer) << "the destroyed dialog was not a Cancel";
    EXPECT_EQ(saved.lXPos, 100);
}

}  // namespace
