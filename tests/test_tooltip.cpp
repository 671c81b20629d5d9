/*
 * test_tooltip.cpp - the indicator's tooltip: its text for every state
 * (the words --check prints, the time of the last check), and when it
 * shows and goes, on the headless backend and the virtual clock, with
 * the real window procedure and real checks against a scripted server.
 */
/* ctest: unit */
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/xmel.h"
#include "indicator/indicator.h"
#include "mailcheck/check.h"
#include "mailcheck/poll.h"
#include "platform/backend/core.h"
#include "platform/backend/headless.h"
#include "platform/clock.h"
#include "settings/settings.h"
#include "shell/shell.h"
#include "support/app_harness.h"
#include "support/mail_server.h"

using platform::headless::LastTip;
using namespace mailtest;
namespace core = platform::core;

namespace {

/* 2026-12-25 09:14:05 in UTC, the time zone of these tests. */
int64_t At0914() {
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 mean December 2026. timegm reads
    // the fields as UTC whatever TZ says, and the factor 1000 turns seconds into milliseconds.
    struct tm t = {};
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = 25;
    t.tm_hour = 9;
    t.tm_min = 14;
    t.tm_sec = 5;
    return static_cast<int64_t>(timegm(&t)) * 1000;
}

// The expected texts hold a wall time such as 09:14, so the local zone must be UTC on every
// machine. tzset makes the C library take up the changed variable.
void UseUtc() {
    setenv("TZ", "UTC0", 1);
    tzset();
}

// Returns the tip as written into a buffer of cb bytes. The vector is one byte longer than the
// size passed on, and that last byte is a guard: with cb 8, buf[8] must still be 0x7f after the
// call.
std::string TipText(ULONG cb = 512) {
    std::vector<CHAR> buf(cb + 1, '\x7f');
    QueryIndicatorTip(NULLHANDLE, buf.data(), cb);
    EXPECT_EQ(buf[cb], '\x7f') << "written beyond the buffer";
    return std::string(buf.data());
}

// Delivers a report that carries only words; the braces zero its other fields. The "%s" keeps
// percent signs in the words as text, and words too long for the field are cut. The report is not
// touched again after it is handed over.
void WordsOfTheNextReport(const char* words) {
    CHECKREPORT* pcr = new CHECKREPORT{};
    snprintf(pcr->szWords, sizeof pcr->szWords, "%s", words);
    ApplyCheckReport(pcr);
}

/* ---- The text ---------------------------------------------------------- */

class TipTextTest : public ::testing::Test {
protected:
    void SetUp() override {
        UseUtc();
        ResetProcessState();
        platform::SetClock(&clock_);
        clock_.SetWallMs(At0914());
    }
    // The words are emptied through a report of their own. The clock is then taken out of use,
    // which must happen before clock_ is destroyed with the fixture.
    void TearDown() override {
        WordsOfTheNextReport("");
        platform::SetClock(nullptr);
        ResetProcessState();
    }
    platform::VirtualClock clock_;
};

TEST_F(TipTextTest, EachStateInWords) {
    /* What happened, in order; "check" is a check started, "N/C" a report
     * of count N and code C, "+M" M minutes on the clock, "fetch" the
     * password fetch under way, "words:" the server's words of the next
     * report. */
    const struct {
        // The events are replayed in order on a fresh state, and text is the whole tip expected
        // after the last one.
        const char* what;
        std::vector<std::string> events;
        const char* text;
    } cases[] = {
        {"before the first check", {}, "Not checked yet"},
        {"a check under way", {"check"}, "Checking..."},
        {"the password fetch before a check", {"fetch"}, "Checking..."},
        {"a count", {"check", "42/0"}, "42 messages - checked 09:14"},
        {"one message", {"check", "1/0"}, "1 message - checked 09:14"},
        {"the whole count above 99", {"check", "150/0"}, "150 messages - checked 09:14"},
        {"an empty mailbox", {"check", "0/0"}, "0 messages - checked 09:14"},
        {"an error with the server's words",
         {"check", "words:[IN-USE] Mailbox in use", "0/5"},
         "E5 Password rejected: [IN-USE] Mailbox in use - checked 09:14"},
        {"an error without words", {"check", "0/2"}, "E2 Connection failed - checked 09:14"},
        {"settings incomplete names the way out", {"check", "0/9"}, "E9 Settings incomplete - open Settings"},
        {"the mail button's report is not dated", {"check", "3/0", "0/7"}, "E7 Mail program is not a program"},
        {"nor does it end a check under way", {"check", "0/8"}, "Checking..."},
        {"a later check hides the old result", {"check", "3/0", "+5", "check"}, "Checking..."},
        {"the time is the last report's", {"check", "3/0", "+10"}, "3 messages - checked 09:14"},
        {"and moves with the next", {"check", "3/0", "+10", "check", "4/0"}, "4 messages - checked 09:24"},
        {"two checks at once end with the second report", {"check", "check", "3/0"}, "Checking..."},
        {"a success after an error drops its words",
         {"check", "words:[AUTH] no", "0/5", "check", "words:", "2/0"},
         "2 messages - checked 09:14"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts afresh at 09:14 with nothing running. The framework also calls SetUp
        // before the first case and TearDown after the last, so both must bear being run
        // repeatedly.
        SetUp();
        for (const std::string& e : c.events) {
            if (e == "check") {
                // A counter rather than a flag: with two checks started, one report brings it from
                // 2 to 1 and the tip still says "Checking...".
                ulChecksRunning++; /* as StartPoll counts it */
            } else if (e == "fetch") {
                fFetchRunning = TRUE;
            } else if (e.rfind("words:", 0) == 0) {
                // The test for the prefix is rfind at position 0, and the 6 skips it. A bare
                // "words:" therefore delivers empty words, as a successful check does after an
                // error.
                WordsOfTheNextReport(e.c_str() + 6);
            } else if (e[0] == '+') {
                // "+10" advances 600000 ms, which takes 09:14:05 to 09:24:05; only a later report
                // picks up the new time.
                clock_.Advance(60000ull * std::strtoull(e.c_str() + 1, nullptr, 10));
            } else {
                // strtoul stops at the slash, so "42/0" gives count 42 here and code 0 from the
                // text behind the slash. Any event that matches no earlier branch must have this
                // form.
                ULONG count = static_cast<ULONG>(std::strtoul(e.c_str(), nullptr, 10));
                ULONG code = static_cast<ULONG>(std::strtoul(e.c_str() + e.find('/') + 1, nullptr, 10));
                ApplyMailStatus(NULLHANDLE, count, code, POLL_NONE);
            }
        }
        // Read before TearDown, which wipes the state that the text is made from.
        EXPECT_EQ(TipText(), c.text);
        TearDown();
    }
}

TEST_F(TipTextTest, ShortBufferIsCutAndEnded) {
    // One check is counted as running so that the report below ends it. The full text would be "42
    // messages - checked 09:14": 8 bytes leave room for seven characters and the terminator, 1
    // byte for the terminator alone.
    ulChecksRunning = 1;
    ApplyMailStatus(NULLHANDLE, 42, ST_OK, POLL_NONE);
    EXPECT_EQ(TipText(8), "42 mess");
    EXPECT_EQ(TipText(1), "");
}

/* ---- When it shows ----------------------------------------------------- */

class TooltipTest : public xmeltest::AppFixture {
protected:
    void SetUp() override {
        UseUtc();
        AppFixture::SetUp();
        clock_.SetWallMs(At0914());
        CHECKLIMITS pl = ShortLimits(5000, 8000);
        SetCheckLimits(&pl);
    }
    void TearDown() override {
        SetCheckLimits(nullptr);
        AppFixture::TearDown();
    }
    /* The frame at (100, 200), the first check reported (E9: no server). */
    void StartReported() {
        SETTINGS rec = xmeltest::DefaultRecord();
        Start(&rec);
        // A failed ASSERT leaves only this helper; the calling test carries on.
        ASSERT_TRUE(WaitReports(1));
    }
    void Move(LONG x, LONG y) {
        core::PointerMoved(hwndClient, x, y);
        Idle();
    }
    // Returns a copy, so that later painting cannot alter a picture saved for comparison. Without
    // a framebuffer the result is empty.
    std::vector<uint32_t> Picture() {
        LONG cx = 0, cy = 0;
        const std::vector<uint32_t>* fb = core::Framebuffer(hwndClient, &cx, &cy);
        return fb ? *fb : std::vector<uint32_t>{};
    }
};

TEST_F(TooltipTest, ShowsAfterTheRestAndGoesOnLeavePressAndMenu) {
    StartReported();
    std::vector<uint32_t> picture = Picture();
    // Inside this test these names hide the fixture's Move, Press and Release, which is why the
    // calls below go through this->.
    enum Act { Move, Wait, Leave, Press, Release, Menu, Dismiss };
    // The steps build on each other, so their order matters. 699 ms and then 1 ms meet the 700 ms
    // limit exactly. Later, 500 ms, a move and another 500 ms make a full second over the window
    // but only 500 ms of rest, so the tip waits for the next 200 ms.
    const struct {
        const char* what;
        Act act;
        uint64_t ms; /* Wait: how long */
        bool shows;
    } steps[] = {
        {"the pointer comes", Move, 0, false},
        {"0.699 s of rest", Wait, 699, false},
        {"0.7 s of rest", Wait, 1, true},
        {"moving on the window keeps it", Move, 0, true},
        {"and a long stay too", Wait, 60000, true},
        {"leaving hides it", Leave, 0, false},
        {"back again", Move, 0, false},
        {"0.5 s", Wait, 500, false},
        {"a move starts the rest again", Move, 0, false},
        {"0.5 s after it", Wait, 500, false},
        {"0.7 s after it", Wait, 200, true},
        {"a press hides it", Press, 0, false},
        {"and it stays away without a move", Wait, 5000, false},
        {"the release", Release, 0, false},
        {"a move after the release", Move, 0, false},
        {"rested", Wait, 700, true},
        {"the menu hides it", Menu, 0, false},
        {"the pointer moves while the menu is open", Move, 0, false},
        {"it never shows over the menu", Wait, 5000, false},
        {"the menu goes", Dismiss, 0, false},
        {"a move after the menu", Move, 0, false},
        {"rested again", Wait, 700, true},
    };
    // Taken as a baseline, because only the difference over the steps is checked.
    ULONG shows = LastTip().shows;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        switch (s.act) {
        case Move:
            this->Move(20, 12);
            break;
        case Wait:
            AdvanceMs(s.ms);
            break;
        case Leave:
            core::PointerLeft(hwndClient);
            Idle();
            break;
        case Press:
            this->Press(20, 12);
            break;
        case Release:
            this->Release(20, 12);
            break;
        case Menu:
            core::ContextMenu(hwndClient, 20, 12, false);
            Idle();
            // Without an open menu the steps that follow would prove nothing, so the test ends
            // here.
            ASSERT_TRUE(platform::headless::LastMenu().open);
            break;
        case Dismiss:
            platform::headless::DismissMenu();
            break;
        }
        EXPECT_EQ(LastTip().open, s.shows);
        if (s.shows) {
            EXPECT_EQ(LastTip().text, "E9 Settings incomplete - open Settings");
            EXPECT_EQ(LastTip().client, hwndClient);
        }
    }
    // The four are the first rest, the one after leaving, the one after the press and the one
    // after the menu. The move and the long stay while the tip is open add none.
    EXPECT_EQ(LastTip().shows, shows + 4) << "shown once per rest, not again while it stays";
    /* At the pointer when the rest began, on the desktop. */
    EXPECT_EQ(LastTip().x, 100 + 20);
    EXPECT_EQ(LastTip().y, 200 + 12);
    EXPECT_EQ(Picture(), picture) << "the picture itself does not change";
}

TEST_F(TooltipTest, KeyboardMenuWhileItWaitsKeepsItAway) {
    StartReported();
    Move(20, 12);
    AdvanceMs(400);
    core::ContextMenu(hwndClient, 30, 12, true);
    Idle();
    ASSERT_TRUE(platform::headless::LastMenu().open);
    // 400 ms before the menu and 1000 ms after it are well past the 700 ms delay, so a timer left
    // running would have shown the tip by now.
    AdvanceMs(1000);
    EXPECT_FALSE(LastTip().open);
}

TEST_F(TooltipTest, FollowsACheckThatEndsWhileItShows) {
    /* The server holds its greeting until the test lets it go, then
     * refuses the password as a server with the mailbox locked does. */
    ScriptedServer srv({Hold(), Send("+OK ready\r\n"), ReadLine(), Send("+OK\r\n"), ReadLine(),
                        Send("-ERR [IN-USE] Mailbox in use\r\n"), Silence()});
    ASSERT_TRUE(srv.Listening());
    SETTINGS rec = xmeltest::DefaultRecord();
    snprintf(rec.szServer, sizeof rec.szServer, "127.0.0.1");
    // The port is known only once the server listens, so it is written into the record at run
    // time.
    snprintf(rec.szPort, sizeof rec.szPort, "%u", static_cast<unsigned>(srv.Port()));
    Start(&rec);

    Move(20, 12);
    // Only the virtual clock moves here. The check cannot end meanwhile, as the server still holds
    // its greeting.
    AdvanceMs(core::kTipDelayMs);
    ASSERT_TRUE(LastTip().open);
    EXPECT_EQ(LastTip().text, "Checking...");
    EXPECT_EQ(ulStatus, 0u) << "the picture keeps its old state while the check runs";

    srv.Release();
    ASSERT_TRUE(WaitReports(1));
    // The pointer has not moved since the tip opened, so the new text must have reached the open
    // tip through the report itself.
    ASSERT_TRUE(LastTip().open);
    EXPECT_EQ(LastTip().text, "E5 Password rejected: [IN-USE] Mailbox in use - checked 09:14");
    EXPECT_TRUE(srv.Finish());
}

/* A check that started before the settings changed and ends after the
 * next one is old news: its code is dropped, and its words with it. */
TEST_F(TooltipTest, StaleCheckThatEndsLaterTakesItsWordsAlong) {
    // Both servers refuse the user name and so lead to the same code, E4. Only the words [OLD] and
    // [NEW] tell which report the tip is showing.
    ScriptedServer oldSrv({Hold(), Send("+OK ready\r\n"), ReadLine(), Send("-ERR [OLD] no such user\r\n"), Silence()});
    ScriptedServer newSrv({Send("+OK ready\r\n"), ReadLine(), Send("-ERR [NEW] unknown user\r\n"), Silence()});
    ASSERT_TRUE(oldSrv.Listening());
    ASSERT_TRUE(newSrv.Listening());
    SETTINGS rec = xmeltest::DefaultRecord();
    snprintf(rec.szServer, sizeof rec.szServer, "127.0.0.1");
    snprintf(rec.szPort, sizeof rec.szPort, "%u", static_cast<unsigned>(oldSrv.Port()));
    Start(&rec);
    /* The first check is under way: its server holds the greeting. */
    for (int i = 0; i < 2500 && oldSrv.Accepted() == 0; i++) {
        // The check needs the message loop to get going, so the wait keeps running it. 2500 rounds
        // of 2 ms allow at least five seconds of real time.
        Idle();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The first check must have reached the old server before the port changes; otherwise it could
    // not serve as the outdated one.
    ASSERT_EQ(oldSrv.Accepted(), 1);

    /* The user names another server (as the dialog's OK does) and polls. */
    LockSettings();
    // Only the port differs between the two servers. It is changed under the settings lock and
    // before StartPoll, so that the second check goes to the new server.
    snprintf(settings.szPort, sizeof settings.szPort, "%u", static_cast<unsigned>(newSrv.Port()));
    UnlockSettings();
    StartPoll();
    // This first report can only be the new server's, since the old one is still held.
    ASSERT_TRUE(WaitReports(1));
    // The old check still counts as running and would hide the result. The count is set to 0 just
    // for reading the text and then put back to 1, so that the old check's report can bring it
    // down to 0 itself.
    ulChecksRunning = 0; /* the tooltip's text, not its "Checking..." */
    EXPECT_EQ(TipText(), "E4 User name rejected: [NEW] unknown user - checked 09:14");
    ulChecksRunning = 1;

    oldSrv.Release();
    // Reports are counted from the start, so 2 means that the old check has now reported as well.
    ASSERT_TRUE(WaitReports(2));
    EXPECT_EQ(ulChecksRunning, 0u);
    EXPECT_EQ(ulStatus, static_cast<ULONG>(ST_USER_REJECTED));
    // The text must be the same as before the late report: neither the old words nor a mix of the
    // two may appear.
    EXPECT_EQ(TipText(), "E4 User name rejected: [NEW] unknown user - checked 09:14");
    EXPECT_TRUE(oldSrv.Finish());
    EXPECT_TRUE(newSrv.Finish());
}

}  // namespace
