/*
 * test_dialogs.cpp - the settings dialog and the About box on the
 * headless backend, played as a user would: through the control model of
 * platform/backend/core.h, from the message loop's idle hook, while the
 * dialog's own modal loop waits.
 *
 * What is checked: the controls filled from the record; every way out
 * but OK leaving the record byte for byte; OK writing back what the
 * controls hold; the text limits in bytes; the minutes field that takes
 * any text but only ever yields 1 to 120; timers, reports and painting
 * going on while a dialog is open; a record copied by another thread
 * never half written; where the dialogs appear; and a quit that arrives
 * inside a dialog.  Passwords are placeholders and no assertion prints
 * one.
 */
/* ctest: unit */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "common/xmel.h"
#include "indicator/indicator.h"
#include "platform/backend/core.h"
#include "platform/backend/headless.h"
#include "platform/pmwin.h"
#include "settings/settings.h"
#include "settings/settingsdlg.h"
#include "shell/shell.h"
#include "support/app_harness.h"
#include "support/startup_child.h"

using namespace xmeltest;
namespace core = platform::core;

namespace {

const char kPassword[] = "placeholder-pw";

/* A filled record whose bytes after each terminating zero are not zero,
 * so that a stray write anywhere in the record shows. */
SETTINGS RichRecord() {
    SETTINGS s = RecordOnScreen(0x5C);
    s.ulPollMinutes = 37;
    std::strcpy(s.szServer, "pop.mäil.example");
    std::strcpy(s.szUser, "jörg");
    std::strcpy(s.szPassword, kPassword);
    std::strcpy(s.szMailProgram, "/usr/bin/mutt");
    std::strcpy(s.szParameters, "-f =INBOX");
    std::strcpy(s.szWavFile, "/usr/share/sounds/ding ✓.wav");
    return s;
}

struct Entry {
    ULONG id;
    const char* name;
    ULONG limit;
    char* (*field)(SETTINGS&);
};
const Entry kEntries[] = {
    {IDC_SERVER, "server", 127, [](SETTINGS& s) { return s.szServer; }},
    {IDC_PORT, "port", 32, [](SETTINGS& s) { return s.szPort; }},
    {IDC_USERNAME, "user name", 32, [](SETTINGS& s) { return s.szUser; }},
    {IDC_PASSWORD, "password", 32, [](SETTINGS& s) { return s.szPassword; }},
    {IDC_MAILPROGRAM, "mail program", 259, [](SETTINGS& s) { return s.szMailProgram; }},
    {IDC_PARAMETERS, "parameters", 32, [](SETTINGS& s) { return s.szParameters; }},
    {IDC_WAVFILE, "sound file", 259, [](SETTINGS& s) { return s.szWavFile; }},
};

const core::Control* FindControl(HWND dlg, ULONG id) {
    std::vector<core::Control>* cs = core::DialogControls(dlg);
    if (!cs) return nullptr;
    for (const core::Control& c : *cs)
        if (c.id == id) return &c;
    return nullptr;
}

std::string TextOf(HWND dlg, ULONG id) {
    const core::Control* c = FindControl(dlg, id);
    return c ? c->text : std::string("<no control>");
}

/* The first field whose value differs, or "" when all agree.  Names the
 * password field without showing it. */
std::string FirstDifference(SETTINGS& a, SETTINGS& b) {
    if (a.lXPos != b.lXPos || a.lYPos != b.lYPos) return "position";
    if (a.lScreenCx != b.lScreenCx || a.lScreenCy != b.lScreenCy) return "screen size";
    if (a.ulPollMinutes != b.ulPollMinutes) return "minutes";
    if (a.fFloatOnTop != b.fFloatOnTop) return "float on top";
    if (a.fPlaySound != b.fPlaySound) return "play sound";
    for (const Entry& e : kEntries)
        if (std::strcmp(e.field(a), e.field(b)) != 0) return e.name;
    return "";
}

/* The settings dialog run on its own, owned by the desktop as at a first
 * start. */
class SettingsDialog : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("XMEL_BACKEND", "headless", 1);
        platform::headless::SetScreenSize(1024, 768);
        platform::headless::SetIdleHook(nullptr);
        ResetProcessState();
        hab = WinInitialize(0);
        ASSERT_NE(hab, NULLHANDLE);
        settings = RichRecord();
        QMSG q;
        while (WinPeekMsg(hab, &q, NULLHANDLE, 0, 0, PM_REMOVE)) {
        }
    }
    void TearDown() override {
        platform::headless::SetIdleHook(nullptr);
        std::memset(&settings, 0, sizeof settings);
    }

    /* Opens the dialog; `user` plays the user once and must end it. */
    ULONG Run(const std::function<void(HWND)>& user) {
        int calls = 0;
        platform::headless::SetIdleHook([&] {
            HWND dlg = core::ActiveDialog();
            if (!dlg) return false;
            if (++calls == 1)
                user(dlg);
            else
                core::DlgEscape(dlg);
            return true;
        });
        ULONG rc = WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, SettingsDlgProc, NULLHANDLE, IDD_SETTINGS, NULL);
        platform::headless::SetIdleHook(nullptr);
        EXPECT_EQ(calls, 1) << "the test's user left the dialog open";
        return rc;
    }

    bool QuitQueued() {
        QMSG q;
        return WinPeekMsg(hab, &q, NULLHANDLE, 0, 0, PM_REMOVE) && q.msg == WM_QUIT;
    }
};

TEST_F(SettingsDialog, ControlsShowTheRecord) {
    Run([](HWND dlg) {
        SETTINGS& s = settings;
        for (const Entry& e : kEntries) {
            const core::Control* c = FindControl(dlg, e.id);
            ASSERT_NE(c, nullptr) << e.name;
            EXPECT_EQ(c->kind, core::CtlKind::Entry) << e.name;
            EXPECT_TRUE(c->text == e.field(s)) << e.name << " does not show the record";
            EXPECT_EQ(c->textLimit, e.limit) << e.name;
            /* Only the password shows as placeholder characters. */
            EXPECT_EQ(c->unreadable, e.id == IDC_PASSWORD) << e.name;
        }
        const core::Control* fl = FindControl(dlg, IDC_FLOATONTOP);
        const core::Control* ps = FindControl(dlg, IDC_PLAYSOUND);
        ASSERT_TRUE(fl && ps);
        EXPECT_TRUE(fl->checked);
        EXPECT_FALSE(ps->checked);
        const core::Control* spin = FindControl(dlg, IDC_POLLMINUTES);
        ASSERT_NE(spin, nullptr);
        EXPECT_EQ(spin->text, "37");
        EXPECT_EQ(spin->spinLow, 1);
        EXPECT_EQ(spin->spinHigh, 120);
        core::DlgPushButton(dlg, DID_CANCEL);
    });
}

TEST_F(SettingsDialog, EveryWayOutButOkLeavesTheRecordByteForByte) {
    struct Way {
        const char* what;
        void (*leave)(HWND);
        bool quit;
    } ways[] = {
        {"Cancel", [](HWND dlg) { core::DlgPushButton(dlg, DID_CANCEL); }, false},
        {"Esc", [](HWND dlg) { core::DlgEscape(dlg); }, false},
        {"the window manager's close", [](HWND dlg) { core::CloseRequested(dlg); }, false},
        {"the program ending (WM_QUIT)", [](HWND) { WinPostMsg(NULLHANDLE, WM_QUIT, 0, 0); }, true},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
        settings = RichRecord();
        SETTINGS before = settings;
        ULONG rc = Run([&](HWND dlg) {
            for (const Entry& e : kEntries) EXPECT_TRUE(core::DlgSetText(dlg, e.id, "")) << e.name;
            for (const Entry& e : kEntries) core::DlgTypeText(dlg, e.id, "edited");
            core::DlgPushButton(dlg, IDC_FLOATONTOP);
            core::DlgSetCheck(dlg, IDC_PLAYSOUND, true);
            core::DlgSetText(dlg, IDC_POLLMINUTES, "55");
            way.leave(dlg);
        });
        EXPECT_EQ(rc, 0u);
        EXPECT_EQ(std::memcmp(&settings, &before, sizeof settings), 0) << FirstDifference(settings, before);
        EXPECT_FALSE(fPasswordCleared);
        /* The quit goes on to the loop outside the dialog; nothing else
         * leaves one behind. */
        EXPECT_EQ(QuitQueued(), way.quit);
    }
}

TEST_F(SettingsDialog, OkWithoutChangesWritesTheSameValues) {
    auto fullWidth = [](size_t cb) { /* cb - 1 bytes of two-byte characters and one ASCII one */
                                     std::string s = (cb - 1) % 2 ? "a" : "";
                                     while (s.size() < cb - 1) s += "é";
                                     return s;
    };
    struct Case {
        const char* what;
        std::function<void(SETTINGS&)> change;
    } cases[] = {
        {"a user's record", [](SETTINGS&) {}},
        {"both options off, 1 minute",
         [](SETTINGS& s) {
             s.fFloatOnTop = 0;
             s.fPlaySound = 0;
             s.ulPollMinutes = 1;
         }},
        {"both options on, 120 minutes",
         [](SETTINGS& s) {
             s.fFloatOnTop = 1;
             s.fPlaySound = 1;
             s.ulPollMinutes = 120;
         }},
        {"every text as long as its field takes",
         [&](SETTINGS& s) {
             for (const Entry& e : kEntries) std::strcpy(e.field(s), fullWidth(e.limit + 1).c_str());
         }},
        {"empty texts",
         [](SETTINGS& s) {
             for (const Entry& e : kEntries) e.field(s)[0] = '\0';
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        settings = RichRecord();
        c.change(settings);
        SETTINGS before = settings;
        EXPECT_EQ(Run([](HWND dlg) { core::DlgPushButton(dlg, DID_OK); }), 1u);
        EXPECT_EQ(FirstDifference(settings, before), "");
        EXPECT_FALSE(fPasswordCleared);
    }
}

TEST_F(SettingsDialog, OkCopiesEveryControlIntoTheRecord) {
    settings.fPlaySound = 5; /* any non-zero value is on; the dialog writes 1 */
    settings.fFloatOnTop = 1;
    EXPECT_EQ(Run([](HWND dlg) {
                  core::DlgSetText(dlg, IDC_SERVER, "192.0.2.7");
                  core::DlgSetText(dlg, IDC_PORT, "not a number");
                  core::DlgSetText(dlg, IDC_USERNAME, "");
                  core::DlgSetText(dlg, IDC_PASSWORD, "placeholder-new");
                  core::DlgSetText(dlg, IDC_MAILPROGRAM, "/opt/mail/bin/reader");
                  core::DlgSetText(dlg, IDC_PARAMETERS, "--profile 'my box'");
                  core::DlgSetText(dlg, IDC_WAVFILE, "");
                  core::DlgSetCheck(dlg, IDC_FLOATONTOP, false);
                  core::DlgSetText(dlg, IDC_POLLMINUTES, "120");
                  core::DlgEnter(dlg); /* Enter presses OK */
              }),
              1u);
    /* Nothing is judged here: the parts that use a field judge it. */
    EXPECT_STREQ(settings.szServer, "192.0.2.7");
    EXPECT_STREQ(settings.szPort, "not a number");
    EXPECT_STREQ(settings.szUser, "");
    EXPECT_TRUE(std::strcmp(settings.szPassword, "placeholder-new") == 0) << "the new password was not taken";
    EXPECT_STREQ(settings.szMailProgram, "/opt/mail/bin/reader");
    EXPECT_STREQ(settings.szParameters, "--profile 'my box'");
    EXPECT_STREQ(settings.szWavFile, "");
    EXPECT_EQ(settings.fFloatOnTop, 0u);
    EXPECT_EQ(settings.fPlaySound, 1u);
    EXPECT_EQ(settings.ulPollMinutes, 120u);
    /* What OK does not own stays. */
    EXPECT_EQ(settings.lXPos, 100);
    EXPECT_EQ(settings.lScreenCx, 1024);
    EXPECT_FALSE(fPasswordCleared);
}

TEST_F(SettingsDialog, TextLimitsCountBytesAndRefuseTheNextCharacter) {
    EXPECT_EQ(Run([](HWND dlg) {
                  for (const Entry& e : kEntries) {
                      SCOPED_TRACE(e.name);
                      ASSERT_TRUE(core::DlgSetText(dlg, e.id, ""));
                      EXPECT_EQ(core::DlgTypeText(dlg, e.id, std::string(e.limit - 1, 'x')), e.limit - 1);
                      /* One byte is left: a two-byte character is refused whole. */
                      EXPECT_EQ(core::DlgTypeText(dlg, e.id, "é"), 0u);
                      EXPECT_EQ(core::DlgTypeText(dlg, e.id, "y"), 1u);
                      EXPECT_EQ(core::DlgTypeText(dlg, e.id, "z"), 0u);
                      /* Pasting a text one byte too long is refused whole, too. */
                      EXPECT_FALSE(core::DlgSetText(dlg, e.id, std::string(e.limit + 1, 'w')));
                      EXPECT_EQ(TextOf(dlg, e.id).size(), e.limit);
                  }
                  core::DlgPushButton(dlg, DID_OK);
              }),
              1u);
    for (const Entry& e : kEntries) {
        std::string want = std::string(e.limit - 1, 'x') + "y";
        EXPECT_TRUE(e.field(settings) == want) << e.name << " did not take its " << e.limit << " bytes whole";
    }
}

TEST_F(SettingsDialog, MinutesFieldTakesAnyTextButOnlyYieldsOneToOneHundredTwenty) {
    struct Case {
        ULONG stored;
        LONG spin;         /* arrow steps first, 0 for none */
        const char* typed; /* then this text replaces the field; nullptr: left alone */
        ULONG want;
    } cases[] = {
        {10, 0, nullptr, 10}, /* a stored 10 shows as 10 and stays 10 */
        {37, 0, "0", 37},     /* below the range: the value it showed before */
        {37, 0, "121", 37},   /* above it */
        {37, 0, "abc", 37},   /* no number */
        {37, 0, "", 37},      /* nothing */
        {37, 0, "-4", 37},    /* negative */
        {37, 0, "12a", 37},   /* a number with something behind */
        {37, 0, "99999999999", 37},
        {37, 0, "1", 1},
        {37, 0, "120", 120},
        {37, 0, "5", 5},
        {37, 5, "zz", 42},    /* the last valid value is what the arrows showed */
        {120, 1, nullptr, 1}, /* the arrows wrap around at the limits */
        {1, -1, nullptr, 120},
        {0, 0, nullptr, 1}, /* a stored value outside the range is held within it */
        {500, 0, nullptr, 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "stored " << c.stored << ", arrows " << c.spin << ", typed \""
                                        << (c.typed ? c.typed : "(nothing)") << "\"");
        settings = RichRecord();
        settings.ulPollMinutes = c.stored;
        Run([&](HWND dlg) {
            if (c.stored == 10) {
                EXPECT_EQ(TextOf(dlg, IDC_POLLMINUTES), "10");
            }
            if (c.spin) core::DlgSpin(dlg, IDC_POLLMINUTES, c.spin);
            if (c.typed) {
                ASSERT_TRUE(core::DlgSetText(dlg, IDC_POLLMINUTES, ""));
                /* Every character is taken while typing; only OK judges. */
                EXPECT_EQ(core::DlgTypeText(dlg, IDC_POLLMINUTES, c.typed), std::strlen(c.typed));
                EXPECT_EQ(TextOf(dlg, IDC_POLLMINUTES), c.typed);
            }
            core::DlgPushButton(dlg, DID_OK);
        });
        EXPECT_EQ(settings.ulPollMinutes, c.want);
    }
}

/* ---- A poll task copying the record while OK rewrites it --------------- */

/* The record of generation g: every field says g. */
void WriteGeneration(HWND dlg, unsigned g) {
    const struct {
        ULONG id;
        const char* before;
        const char* after;
    } texts[] = {
        {IDC_SERVER, "srv-", ".example"},
        {IDC_PORT, "", ""},
        {IDC_USERNAME, "u", ""},
        {IDC_PASSWORD, "placeholder", ""},
        {IDC_MAILPROGRAM, "/bin/prog", ""},
        {IDC_PARAMETERS, "-g ", ""},
        {IDC_WAVFILE, "/snd/", ".wav"},
    };
    for (const auto& t : texts) core::DlgSetText(dlg, t.id, t.before + std::to_string(g) + t.after);
    core::DlgSetText(dlg, IDC_POLLMINUTES, std::to_string(g % 120 + 1));
    core::DlgSetCheck(dlg, IDC_FLOATONTOP, g % 2);
    core::DlgSetCheck(dlg, IDC_PLAYSOUND, (g / 2) % 2);
}

/* A copy as a task takes it: one consistent generation, or the reason
 * it is not. */
std::string CheckCopy(const SETTINGS& c) {
    auto terminated = [](const char* p, size_t cb) { return std::memchr(p, 0, cb) != nullptr; };
    if (!terminated(c.szServer, sizeof c.szServer) || !terminated(c.szPort, sizeof c.szPort) ||
        !terminated(c.szUser, sizeof c.szUser) || !terminated(c.szPassword, sizeof c.szPassword) ||
        !terminated(c.szMailProgram, sizeof c.szMailProgram) || !terminated(c.szParameters, sizeof c.szParameters) ||
        !terminated(c.szWavFile, sizeof c.szWavFile))
        return "a text runs past its field";
    unsigned g[7];
    if (std::sscanf(c.szServer, "srv-%u.example", &g[0]) != 1 || std::sscanf(c.szPort, "%u", &g[1]) != 1 ||
        std::sscanf(c.szUser, "u%u", &g[2]) != 1 || std::sscanf(c.szPassword, "placeholder%u", &g[3]) != 1 ||
        std::sscanf(c.szMailProgram, "/bin/prog%u", &g[4]) != 1 || std::sscanf(c.szParameters, "-g %u", &g[5]) != 1 ||
        std::sscanf(c.szWavFile, "/snd/%u.wav", &g[6]) != 1)
        return "a text is not of any generation";
    for (unsigned x : g)
        if (x != g[0]) return "texts of different generations";
    if (c.ulPollMinutes != g[0] % 120 + 1 || c.fFloatOnTop != g[0] % 2 || c.fPlaySound != (g[0] / 2) % 2)
        return "numbers of another generation than the texts";
    return "";
}

TEST_F(SettingsDialog, CopiesTakenUnderTheLockAreNeverHalfWritten) {
    const unsigned kDialogs = 3000;
    /* Generation 0 before anyone reads. */
    Run([](HWND dlg) {
        WriteGeneration(dlg, 0);
        core::DlgPushButton(dlg, DID_OK);
    });
    ASSERT_EQ(CheckCopy(settings), "");

    std::atomic<bool> stop{false};
    std::atomic<unsigned long> copies{0};
    std::string firstTear;
    std::thread reader([&] {
        while (!stop.load()) {
            SETTINGS c;
            LockSettings();
            std::memcpy(&c, &settings, sizeof c);
            UnlockSettings();
            std::string why = CheckCopy(c);
            if (!why.empty() && firstTear.empty()) firstTear = why;
            copies.fetch_add(1);
        }
    });
    for (unsigned g = 1; g <= kDialogs; ++g) {
        Run([g](HWND dlg) {
            WriteGeneration(dlg, g);
            core::DlgPushButton(dlg, DID_OK);
        });
    }
    stop.store(true);
    reader.join();
    EXPECT_EQ(firstTear, "") << "a copy taken under the lock was half written";
    EXPECT_GT(copies.load(), 0ul);
    EXPECT_EQ(CheckCopy(settings), "");
    EXPECT_STREQ(settings.szUser, ("u" + std::to_string(kDialogs)).c_str());
}

/* ---- Dialogs of the running indicator ---------------------------------- */

class WindowDialogs : public AppFixture {
protected:
    SessionBusHidden bus_; /* no keyring: these records carry their password */

    /* A record whose polls all report 9 at once. */
    void StartIndicator() {
        rec_ = DefaultRecord();
        Start(&rec_);
        ASSERT_TRUE(WaitReports(1));
    }

    /* Opens the dialog of this menu command; `step` is called whenever the
     * loop inside the dialog is idle, and returns true when it did
     * something.  Gives up (Esc) after a few seconds of nothing. */
    void Open(USHORT idm, const std::function<bool(HWND)>& step) {
        int idle = 0;
        platform::headless::SetIdleHook([&] {
            HWND dlg = core::ActiveDialog();
            if (!dlg) return false;
            if (step(dlg)) {
                idle = 0;
                return true;
            }
            if (++idle > 200) {
                ADD_FAILURE() << "the dialog script did not finish";
                core::DlgEscape(dlg);
                return true;
            }
            return false;
        });
        WinPostMsg(hwndClient, WM_COMMAND, MPFROMSHORT(idm), 0);
        Idle();
        platform::headless::SetIdleHook(nullptr);
        EXPECT_EQ(core::ActiveDialog(), NULLHANDLE);
    }

    ULONG Raises() {
        core::FrameState fs;
        core::QueryFrameState(hwndFrame, &fs);
        return fs.raises;
    }

    SETTINGS rec_;
};

class WhileOpen : public WindowDialogs, public ::testing::WithParamInterface<USHORT> {};

TEST_P(WhileOpen, TimersReportsAndPaintingGoOn) {
    StartIndicator();
    ULONG raisesBefore = Raises();
    int step = 0;
    size_t paintsBefore = 0;
    Open(GetParam(), [&](HWND dlg) {
        switch (step) {
        case 0: { /* a task's report */
            paintsBefore = CountMessages(WM_PAINT);
            std::thread([] { WinPostMsg(hwndClient, UM_MAILSTATUS, MPFROMLONG(5), MPFROMLONG(0)); }).join();
            ++step;
            return true;
        }
        case 1:
            if (ulMailCount != 5) return false;
            ++step;
            return true;
        case 2: /* then ten minutes: the timed poll comes, its report too */
            if (CountMessages(WM_PAINT) == paintsBefore) return false;
            for (int i = 0; i < 10; ++i) clock_.Advance(60000);
            ++step;
            return true;
        case 3:
            if (reports_.size() < 3) return false;
            core::DlgEscape(dlg);
            ++step;
            return true;
        }
        return false;
    });
    ASSERT_EQ(step, 4);
    ASSERT_EQ(reports_.size(), 3u);
    EXPECT_EQ(reports_[1].count, 5u);
    EXPECT_EQ(reports_[2].code, 9u);
    EXPECT_EQ(ulStatus, 9u) << "the poll's report was not applied";
    EXPECT_EQ(ulMinutesElapsed, 0u);
    /* Float on top: two raises a second for the ten minutes. */
    EXPECT_EQ(Raises() - raisesBefore, 1200u);
}

INSTANTIATE_TEST_SUITE_P(BothDialogs, WhileOpen, ::testing::Values(USHORT{IDM_SETTINGS}, USHORT{IDM_ABOUT}));

TEST_F(WindowDialogs, AboutBoxShowsTheVersionAndClosesWithOkEnterOrEsc) {
    StartIndicator();
    struct Way {
        const char* what;
        void (*close)(HWND);
    } ways[] = {
        {"its OK button", [](HWND dlg) { core::DlgPushButton(dlg, DID_OK); }},
        {"Enter", [](HWND dlg) { core::DlgEnter(dlg); }},
        {"Esc", [](HWND dlg) { core::DlgEscape(dlg); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
        SETTINGS before = settings;
        ULONG minutes = ulMinutesElapsed, status = ulStatus, count = ulMailCount;
        size_t reports = reports_.size();
        core::FrameState fsBefore;
        core::QueryFrameState(hwndFrame, &fsBefore);
        bool seen = false;
        Open(IDM_ABOUT, [&](HWND dlg) {
            if (seen) return false;
            seen = true;
            EXPECT_EQ(TextOf(dlg, 101), "xMEL Version 1.03");
            const core::Control* ok = FindControl(dlg, DID_OK);
            EXPECT_TRUE(ok && ok->kind == core::CtlKind::Button && ok->isDefault);
            way.close(dlg);
            return true;
        });
        EXPECT_TRUE(seen);
        /* Nothing else changes. */
        EXPECT_EQ(std::memcmp(&settings, &before, sizeof settings), 0);
        EXPECT_EQ(ulMinutesElapsed, minutes);
        EXPECT_EQ(ulStatus, status);
        EXPECT_EQ(ulMailCount, count);
        EXPECT_TRUE(NoMoreReportsThan(reports)) << "closing the box started something";
        core::FrameState fs;
        core::QueryFrameState(hwndFrame, &fs);
        EXPECT_EQ(fs.x, fsBefore.x);
        EXPECT_EQ(fs.y, fsBefore.y);
        EXPECT_TRUE(fs.visible);
        EXPECT_FALSE(QuitPosted());
    }
}

TEST_F(WindowDialogs, DialogsOpenBesideTheIndicatorAndStayOnTheScreen) {
    /* The headless backend's system font is 6 x 12 pixels: a dialog unit is
     * 1.5 pixels across and 1.5 pixels up.  The About box (147 x 69 units,
     * 220 x 103 pixels) lies 46 units right of and 26 below the client's
     * lower-left corner; the settings dialog (144 x 155 units, 216 x 232
     * pixels) 15 right and 38 above.  Either is moved onto the 1024 x 768
     * screen when it would leave it. */
    StartIndicator();
    struct Case {
        USHORT idm;
        LONG frameX, frameY, wantX, wantY, wantCx, wantCy;
    } cases[] = {
        {IDM_ABOUT, 100, 200, 169, 161, 220, 103},
        {IDM_ABOUT, 0, 0, 69, 0, 220, 103},        /* would reach below the screen */
        {IDM_ABOUT, 964, 743, 804, 665, 220, 103}, /* would reach past the right and top edges */
        {IDM_SETTINGS, 100, 200, 122, 257, 216, 232},
        {IDM_SETTINGS, 964, 743, 808, 536, 216, 232},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.idm == IDM_ABOUT ? "About" : "Settings") << " with the frame at "
                                        << c.frameX << "," << c.frameY);
        WinSetWindowPos(hwndFrame, HWND_TOP, c.frameX, c.frameY, 0, 0, SWP_MOVE);
        SWP swp{};
        Open(c.idm, [&](HWND dlg) {
            WinQueryWindowPos(dlg, &swp);
            core::DlgEscape(dlg);
            return true;
        });
        EXPECT_EQ(swp.x, c.wantX);
        EXPECT_EQ(swp.y, c.wantY);
        EXPECT_EQ(swp.cx, c.wantCx);
        EXPECT_EQ(swp.cy, c.wantCy);
    }
}

TEST_F(WindowDialogs, QuitInsideADialogEndsItAsCancelAndReachesTheOuterLoop) {
    StartIndicator();
    for (USHORT idm : {USHORT{IDM_SETTINGS}, USHORT{IDM_ABOUT}}) {
        SCOPED_TRACE(idm == IDM_ABOUT ? "About" : "Settings");
        SETTINGS before = settings;
        bool asked = false;
        Open(idm, [&](HWND dlg) {
            if (asked) return false;
            asked = true;
            if (idm == IDM_SETTINGS) {
                core::DlgSetText(dlg, IDC_SERVER, "changed.example");
                core::DlgSetText(dlg, IDC_POLLMINUTES, "3");
            }
            /* As a signal or the session's end would ask. */
            WinPostMsg(hwndClient, WM_CLOSE, 0, 0);
            return true;
        });
        EXPECT_EQ(std::memcmp(&settings, &before, sizeof settings), 0);
        EXPECT_TRUE(QuitPosted()) << "the quit did not reach the outer loop";
    }
}

}  // namespace
