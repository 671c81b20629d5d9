/*
 * test_poll_task.cpp - the poll task as the window meets it: started by
 * the real window procedure on the headless backend, it reports the
 * check's outcome with UM_MAILSTATUS, never holds up the window while the
 * server takes its time, works from the settings as they were when it
 * started, and ends its thread.
 */
/* ctest: unit */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "common/xmel.h"
#include "indicator/indicator.h"
#include "mailcheck/check.h"
#include "mailcheck/poll.h"
#include "platform/backend/core.h"
#include "platform/backend/headless.h"
#include "platform/pmshapi.h"
#include "settings/extras.h"
#include "settings/settings.h"
#include "settings/settingsdlg.h"
#include "settings/tlsguard.h"
#include "shell/shell.h"
#include "support/app_harness.h"
#include "support/mail_server.h"
#include "support/startup_child.h"
#include "support/test_certs.h"

using namespace mailtest;
namespace core = platform::core;

namespace {

/* Waits (really) until the process has at most n threads. */
bool WaitThreadsAtMost(int n, int ms) {
    // The deadline is taken from the steady clock, so a change of the system time neither cuts the
    // wait short nor stretches it. Counting every 5 ms lets the function return soon after the
    // thread has ended, and ms is only the most it waits.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (ThreadCount() <= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One more count after the deadline: a thread that ended during the last sleep still passes,
    // and with ms of 0, where the loop may not run at all, the answer still rests on a real count.
    return ThreadCount() <= n;
}

// Adds short check limits to the window harness, plus records that point at a scripted server on
// this machine. The limits go in after the base SetUp and come out before the base TearDown, so
// they are in force just while a test runs.
class PollTaskTest : public xmeltest::AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        CHECKLIMITS pl = ShortLimits(5000, 8000);
        SetCheckLimits(&pl);
    }
    void TearDown() override {
        SetCheckLimits(nullptr);
        AppFixture::TearDown();
    }

    // Builds on the default record, so the user name and password are the harness's own and just
    // the address and port change. The server must already exist, since its port is read here.
    // Tests that want another user, password or scheme alter the returned copy before Start or
    // WriteRecord.
    SETTINGS RecordFor(const ScriptedServer& srv) {
        SETTINGS rec = xmeltest::DefaultRecord();
        std::snprintf(rec.szServer, sizeof rec.szServer, "127.0.0.1");
        std::snprintf(rec.szPort, sizeof rec.szPort, "%u", static_cast<unsigned>(srv.Port()));
        return rec;
    }

    /* The window started on a plain server that offers no TLS, its first
     * check reported: *prec the record, *pusPort the port, free again. */
    void StartAfterAPlainCheck(SETTINGS* prec, USHORT* pusPort) {
        // The server lives only inside this function. Its destruction on return frees the port,
        // which lets the caller put a second server on the same number and so play one server
        // whose offer has changed.
        ScriptedServer plain(GoodScript("+OK 1 1\r\n"));
        *prec = RecordFor(plain);
        *pusPort = plain.Port();
        Start(prec);
        // A failed ASSERT leaves just this helper, not the test that called it. Callers therefore
        // wrap the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(WaitReports(1));
        plain.Finish();
    }
};

TEST_F(PollTaskTest, FirstPollReportsTheCountToTheWindow) {
    ScriptedServer srv(GoodScript("+OK 3 4521\r\n"));
    // Counted before Start, so the poll task's thread is not part of the baseline. The wait at the
    // end of the test then shows that the thread has gone.
    int threads = ThreadCount();
    SETTINGS rec = RecordFor(srv);
    Start(&rec);
    ASSERT_TRUE(WaitReports(1));
    // An exact count: a poll that reported twice would pass the wait above but fail here.
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].count, 3u);
    EXPECT_EQ(reports_[0].code, static_cast<ULONG>(ST_OK));
    EXPECT_EQ(ulMailCount, 3u);
    EXPECT_EQ(ulStatus, static_cast<ULONG>(ST_OK));
    EXPECT_TRUE(srv.Finish());
    // Index 0 is the CAPA that the client sends first, so USER is the second command.
    EXPECT_EQ(srv.Commands()[1], "USER user");
    EXPECT_TRUE(WaitThreadsAtMost(threads, 5000)) << "the poll task's thread did not end";
}

// The reply begins with +OK, but -5 is no message count. It must not turn into a huge unsigned
// number: the window gets count 0 with the STAT error code.
TEST_F(PollTaskTest, NegativeCountIsABadStatReply) {
    ScriptedServer srv(GoodScript("+OK -5 0\r\n"));
    SETTINGS rec = RecordFor(srv);
    Start(&rec);
    ASSERT_TRUE(WaitReports(1));
    EXPECT_EQ(reports_[0].count, 0u);
    EXPECT_EQ(reports_[0].code, static_cast<ULONG>(ST_STAT_REJECTED));
    srv.Finish();
}

// An -ERR in place of the greeting ends the check before any login. The code has to arrive both in
// the message and in ulStatus, which the window sets from it.
TEST_F(PollTaskTest, FailureReachesTheWindowAsItsCode) {
    ScriptedServer srv({Send("-ERR busy\r\n"), Silence()});
    SETTINGS rec = RecordFor(srv);
    Start(&rec);
    ASSERT_TRUE(WaitReports(1));
    EXPECT_EQ(reports_[0].count, 0u);
    EXPECT_EQ(reports_[0].code, static_cast<ULONG>(ST_GREETING_REJECTED));
    EXPECT_EQ(ulStatus, static_cast<ULONG>(ST_GREETING_REJECTED));
    srv.Finish();
}

TEST_F(PollTaskTest, WindowGoesOnWhileTheServerTakesItsTime) {
    /* The server holds the greeting back until the test has seen the
     * window handle messages with the check still open.  A starter that
     * waited for the check would return only after the greeting limit,
     * with the report of a failure already there. */
    ScriptedServer srv({Hold(), Send("+OK\r\n"), ReadLine(), Send("+OK\r\n"), ReadLine(), Send("+OK\r\n"), ReadLine(),
                        Send("+OK 4 4\r\n"), ReadLine(), Send("+OK\r\n"), Close()});
    SETTINGS rec = RecordFor(srv);
    auto t0 = std::chrono::steady_clock::now();
    Start(&rec);
    // The bound lies under the 5000 given to ShortLimits in SetUp, so a Start that sat through
    // such a wait would be too slow to pass, while a loaded machine still has seconds to spare.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4000));
    EXPECT_TRUE(reports_.empty()) << "the report came before the server answered";
    Minutes(1); /* timers still run */
    EXPECT_TRUE(reports_.empty());
    // From here the script goes past Hold and sends the greeting. The count of 4 below therefore
    // comes from the same check that was open while the window's timers ran.
    srv.Release();
    ASSERT_TRUE(WaitReports(1));
    EXPECT_EQ(reports_[0].count, 4u);
    EXPECT_EQ(reports_[0].code, static_cast<ULONG>(ST_OK));
    srv.Finish();
}

TEST_F(PollTaskTest, ChangedSettingsApplyToTheNextPollOnly) {
    // The script has no step for CAPA: unless it starts with OwnCapa, the scripted server answers
    // that command itself. The four ReadLine steps are thus USER, PASS, STAT and QUIT, although
    // Commands() lists CAPA as well.
    ScriptedServer srv({Hold(), Send("+OK\r\n"), ReadLine(), Send("+OK\r\n"), ReadLine(), Send("+OK\r\n"), ReadLine(),
                        Send("+OK 2 2\r\n"), ReadLine(), Send("+OK\r\n"), Close()});
    SETTINGS rec = RecordFor(srv);
    Start(&rec);
    /* The task has connected, so it has taken its copy. */
    for (int i = 0; i < 500 && srv.Accepted() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above gives the task up to 5 s (500 times 10 ms). Without a connection the task
    // might not have copied the settings yet, and the change below would prove nothing, so the
    // test stops here.
    ASSERT_EQ(srv.Accepted(), 1);
    // The poll task reads the same global settings from another thread, so both fields change
    // under one hold of the lock. The emptied server name makes sure that a task going back to the
    // live settings could not pass unnoticed.
    LockSettings();
    std::snprintf(settings.szUser, sizeof settings.szUser, "someone-else");
    std::memset(settings.szServer, 0, sizeof settings.szServer);
    UnlockSettings();
    srv.Release();
    ASSERT_TRUE(WaitReports(1));
    EXPECT_EQ(reports_[0].code, static_cast<ULONG>(ST_OK));
    srv.Finish();
    ASSERT_GE(srv.Commands().size(), 2u);
    // The old user name, although settings.szUser was changed before the greeting went out: the
    // check used its own copy throughout.
    EXPECT_EQ(srv.Commands()[1], "USER user");
}

TEST_F(PollTaskTest, IncompleteSettingsReportNine) {
    ScriptedServer srv(GoodScript("+OK 1 1\r\n"));
    SETTINGS rec = RecordFor(srv);
    std::memset(rec.szUser, 0, sizeof rec.szUser);
    Start(&rec);
    ASSERT_TRUE(WaitReports(1));
    EXPECT_EQ(reports_[0].count, 0u);
    EXPECT_EQ(reports_[0].code, static_cast<ULONG>(ST_SETTINGS_INCOMPLETE));
    srv.Finish(200);
    // The empty user name is found before the network is touched. The server is there and
    // listening, so a count of 0 shows that no connection was tried, not that one failed.
    EXPECT_EQ(srv.Accepted(), 0);
}

}  // namespace

/* ---- The downgrade guard, through the window ------------------------- */

/* The guard's value in the profile file, or "" when there is none. */
std::string GuardValue(const std::string& profile) {
    HINI hini = PrfOpenProfile(hab, profile.c_str());
    CHAR ach[256];
    ULONG cb = sizeof ach;
    BOOL fFound = PrfQueryProfileData(hini, TLSGUARD_APP, TLSGUARD_KEY, ach, &cb);
    PrfCloseProfile(hini);
    return fFound ? std::string(ach, cb) : std::string();
}

/* A server that offers STLS and gives the STAT reply inside TLS. */
std::vector<Step> StlsOffer(const std::string& statReply) {
    // OwnCapa hands the CAPA replies to the script, which gives two: the first, in plain text,
    // offers STLS, and the second, after StartTls, is the list that holds inside TLS. USER, PASS,
    // STAT and QUIT follow there, so the login never crosses the wire unencrypted.
    return {OwnCapa(),
            Send("+OK ready\r\n"),
            ReadLine(),
            Send("+OK\r\nSTLS\r\n.\r\n"),
            ReadLine(),
            Send("+OK\r\n"),
            StartTls(),
            ReadLine(),
            Send("+OK\r\nUSER\r\n.\r\n"),
            ReadLine(),
            Send("+OK\r\n"),
            ReadLine(),
            Send("+OK\r\n"),
            ReadLine(),
            Send(statReply),
            ReadLine(),
            Send("+OK\r\n"),
            Close()};
}

/* The guard names the server and port of rec, and the record in the
 * profile is still rec. */
void ExpectGuardBesideTheRecord(const std::string& profile, const SETTINGS& rec) {
    // The NULs are added as single characters. Adding the literal "\0" would append nothing, since
    // a C string ends at its first NUL.
    EXPECT_EQ(GuardValue(profile), std::string(rec.szServer) + '\0' + rec.szPort + '\0');
    SETTINGS stored;
    ASSERT_TRUE(xmeltest::ReadRecord(profile, &stored));
    // Compares whole records byte by byte, including what lies behind the text in each field, so
    // rec must be the very record that was written. This catches a guard write that disturbs the
    // settings stored next to it.
    EXPECT_EQ(std::memcmp(&stored, &rec, sizeof rec), 0) << "the settings record changed";
}

/* Plays the user once in the settings dialog when it opens. */
void AnswerSettingsDialog(const std::function<void(HWND)>& user) {
    // Must be set before IDM_SETTINGS is sent, because WinSendMsg comes back only when the dialog
    // is closed. The hook returns false until a dialog is open, then plays the user and returns
    // true. It holds its own copy of the function, but whatever that function captured by
    // reference must live until the hook is taken out.
    platform::headless::SetIdleHook([user] {
        HWND dlg = core::ActiveDialog();
        if (!dlg) return false;
        user(dlg);
        return true;
    });
}

// One server's life in three acts on one port: it offers STLS and the guard is written, it comes
// back without the offer and gets no login, then the user edits the settings. Only a change of the
// server's address or port may drop the guard, since another user on the same server needs the
// same protection.
TEST_F(PollTaskTest, StlsOfferIsRememberedBesideTheRecordAndGuardsTheServer) {
    mailtest::TrustTestCa();
    SETTINGS rec;
    USHORT usPort;
    {
        // The inner block ends this server's life before the next one is set up, which needs the
        // same port. The guard is kept by server and port, so a new port number would not be
        // guarded.
        ScriptedServer offers(StlsOffer("+OK 6 6\r\n"), &mailtest::Pki().good);
        rec = RecordFor(offers);
        Start(&rec);
        ASSERT_TRUE(WaitReports(1));
        EXPECT_EQ(reports_[0].code, static_cast<ULONG>(ST_OK));
        EXPECT_EQ(reports_[0].count, 6u);
        offers.Finish();
        usPort = offers.Port();
    }
    const std::string port = rec.szPort;
    ASSERT_STREQ(rec.szServer, "127.0.0.1");
    ASSERT_NO_FATAL_FAILURE(ExpectGuardBesideTheRecord(profile_, rec));

    /* The same server and port without the offer: no password, code 2. */
    ScriptedServer strips(GoodScript("+OK 6 6\r\n"), nullptr, false, usPort);
    // This server asks for a fixed port instead of taking a free one, and another process may have
    // got hold of it in between. Stopping here keeps that from looking like a failed guard.
    ASSERT_TRUE(strips.Listening());
    ::testing::internal::CaptureStderr();
    // Posted, not sent: the command is handled when the message loop next runs. The capture of
    // standard error is already on, so the poll's message cannot slip out before it.
    WinPostMsg(hwndClient, WM_COMMAND, MPFROMSHORT(IDM_POLLNOW), 0);
    Idle();
    ASSERT_TRUE(WaitReports(2));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(reports_[1].code, static_cast<ULONG>(ST_CONNECT_FAILED));
    strips.Finish();
    // The whole list is compared, so this also shows that neither USER nor PASS was sent once the
    // offer was found missing.
    EXPECT_EQ(strips.Commands(), (std::vector<std::string>{"CAPA"}));
    EXPECT_NE(err.find("offered STLS before"), std::string::npos) << err;

    /* Changing only the user name keeps the guard; changing the port in
     * the settings dialog forgets it. */
    AnswerSettingsDialog([](HWND dlg) {
        core::DlgSetText(dlg, IDC_USERNAME, "another-user");
        core::DlgPushButton(dlg, DID_OK);
    });
    WinSendMsg(hwndClient, WM_COMMAND, MPFROMSHORT(IDM_SETTINGS), 0);
    EXPECT_NE(GuardValue(profile_), "");
    AnswerSettingsDialog([](HWND dlg) {
        core::DlgSetText(dlg, IDC_PORT, "110");
        core::DlgPushButton(dlg, DID_OK);
    });
    WinSendMsg(hwndClient, WM_COMMAND, MPFROMSHORT(IDM_SETTINGS), 0);
    platform::headless::SetIdleHook(nullptr);
    // Reads the file, while the next line asks the guard held by the running program, with the old
    // port. Both must have forgotten it, or the old record would live on until the next load or
    // come back after it.
    EXPECT_EQ(GuardValue(profile_), "");
    EXPECT_FALSE(TlsGuardMatches("127.0.0.1", port.c_str()));
}

TEST_F(PollTaskTest, SettingsOkForgetsThePinnedCertificateWhenTheServerOrPortChanges) {
    // The form of a pin: the name of the hash and 64 hex digits, the length of a SHA-256 value of
    // 32 bytes.
    const std::string pin = "sha256:" + std::string(64, 'a');
    // Opens the profile anew at each call, so it shows what is stored and not what the program
    // holds in memory. With no pin stored, the test counts on ExtraRead leaving an empty string.
    auto stored = [&] {
        HINI hini = PrfOpenProfile(hab, profile_.c_str());
        CHAR sz[EXTRA_VALUE_SIZE];
        ExtraRead(hini, FindExtraKey(EXTRA_CERTIFICATE), sz, sizeof sz);
        PrfCloseProfile(hini);
        return std::string(sz);
    };
    ScriptedServer srv({Silence()});
    SETTINGS rec = RecordFor(srv);
    Start(&rec);
    HINI hini = PrfOpenProfile(hab, profile_.c_str());
    ASSERT_TRUE(ExtraWrite(hini, FindExtraKey(EXTRA_CERTIFICATE), pin.c_str()));
    PrfCloseProfile(hini);
    // The pin was written straight to the file, behind the program's back. Without this load the
    // running program would not know of it, and ExtraQuery below could not report it as kept.
    ExtrasLoad();
    const struct {
        int control;
        const char* text;
        bool kept;
    } steps[] = {{IDC_USERNAME, "another-user", true}, {IDC_PORT, "1143", false}};
    // The order matters, because the pin is written just once: the user name must leave it there
    // for the port step to remove. In the other order the first step would already have deleted
    // it.
    for (const auto& st : steps) {
        SCOPED_TRACE(st.text);
        AnswerSettingsDialog([&](HWND dlg) {
            core::DlgSetText(dlg, st.control, st.text);
            core::DlgPushButton(dlg, DID_OK);
        });
        WinSendMsg(hwndClient, WM_COMMAND, MPFROMSHORT(IDM_SETTINGS), 0);
        // The hook refers to st and its text, so it goes before the next turn of the loop replaces
        // them.
        platform::headless::SetIdleHook(nullptr);
        CHAR sz[EXTRA_VALUE_SIZE];
        EXPECT_EQ(stored(), st.kept ? pin : "");
        EXPECT_EQ(ExtraQuery(EXTRA_CERTIFICATE, sz, sizeof sz), st.kept ? TRUE : FALSE);
    }
    srv.Finish(100);
}

TEST_F(PollTaskTest, WithAPasswordCommandThePasswordFieldSaysSoAndTakesNothing) {
    ScriptedServer srv({Silence()});
    SETTINGS rec = RecordFor(srv);
    // A known password in the record, so the end of the test can tell a kept value from one that
    // OK has emptied or overwritten.
    std::snprintf(rec.szPassword, sizeof rec.szPassword, "kept-pw");
    Start(&rec);
    HINI hini = PrfOpenProfile(hab, profile_.c_str());
    ASSERT_TRUE(ExtraWrite(hini, FindExtraKey(EXTRA_PASSWORD_COMMAND), "pass show mail"));
    PrfCloseProfile(hini);
    ExtrasLoad();
    std::string label, field;
    // Both start with values the test must not end with. If the dialog never opened and the hook
    // never ran, typed would stay 99 and set would stay true, and the checks below would fail.
    size_t typed = 99;
    bool set = true;
    AnswerSettingsDialog([&](HWND dlg) {
        for (const core::Control& c : *core::DialogControls(dlg)) {
            if (c.id == IDC_PASSWORDLABEL) label = c.text;
            if (c.id == IDC_PASSWORD) field = c.text;
        }
        // Tries both ways in, key by key and as a whole text, then presses OK. The field has to
        // refuse each of them, and OK must not save the empty field over the stored password.
        typed = core::DlgTypeText(dlg, IDC_PASSWORD, "typed");
        set = core::DlgSetText(dlg, IDC_PASSWORD, "pasted");
        core::DlgPushButton(dlg, DID_OK);
    });
    WinSendMsg(hwndClient, WM_COMMAND, MPFROMSHORT(IDM_SETTINGS), 0);
    platform::headless::SetIdleHook(nullptr);
    EXPECT_EQ(label, "By command");
    EXPECT_EQ(field, "") << "the stored password was shown";
    EXPECT_EQ(typed, 0u);
    EXPECT_FALSE(set);
    EXPECT_STREQ(settings.szPassword, "kept-pw");
    srv.Finish(100);
}

TEST_F(PollTaskTest, FailedCheckKeepsTheServersWordsForTheWindow) {
    ScriptedServer srv({Send("+OK\r\n"), ReadLine(), Send("+OK\r\n"), ReadLine(),
                        Send("-ERR [IN-USE] Mailbox in use\x1b[31m by placeholder-pw\r\n"), Silence()});
    SETTINGS rec = RecordFor(srv);
    // Has to be the same word the server repeats in its reply, since the test is about that word
    // being masked.
    std::snprintf(rec.szPassword, sizeof rec.szPassword, "placeholder-pw");
    Start(&rec);
    ASSERT_TRUE(WaitReports(1));
    EXPECT_EQ(reports_[0].code, static_cast<ULONG>(ST_PASS_REJECTED));
    // From the reply to the kept text: "-ERR " is cut off, the escape character 0x1B becomes '?'
    // so that just the harmless "[31m" is left of the sequence, and the password the server echoed
    // becomes '*'.
    EXPECT_STREQ(QueryServerWords(), "[IN-USE] Mailbox in use?[31m by *");
    srv.Finish();
}

/* ---- xmel --check ------------------------------------------------------ */

struct CheckRun {
    xmeltest::ChildOutcome outcome;
    std::string out, err;
};

/* `xmel --check [--verbose] PROFILE` in a forked child, its standard
 * output through the pipe and its standard error through a file. */
CheckRun RunCheckCommand(const std::string& profile, bool verbose, const std::string& errFile) {
    CheckRun r;
    r.outcome = xmeltest::RunInChild([&](int fd) {
        // O_TRUNC matters because tests run the command twice with the same file name: the second
        // result must not contain messages of the first. The redirection happens in the child, so
        // the test's own standard error is untouched.
        int fdErr = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 1);
        dup2(fdErr, 2);
        std::vector<std::string> storage{"xmel", "--check"};
        if (verbose) storage.push_back("--verbose");
        storage.push_back(profile);
        // Pointers are taken only after the last push_back, as a growing vector moves its strings
        // and would leave earlier pointers dangling. The closing null is not counted in argc, as
        // for a real main.
        std::vector<char*> argv;
        for (std::string& a : storage) argv.push_back(a.data());
        argv.push_back(nullptr);
        return XmelMain(static_cast<int>(storage.size()), argv.data());
    });
    r.out = r.outcome.data;
    std::ifstream f(errFile);
    r.err.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return r;
}

TEST_F(PollTaskTest, CheckCommandPrintsTheServersWordsAfterTheStatus) {
    ScriptedServer srv({Send("+OK hello\r\n"), ReadLine(), Send("+OK\r\n"), ReadLine(),
                        Send("-ERR [IN-USE] Mailbox in use\r\n"), Silence()});
    const std::string profile = dir_.File("check.ini");
    SETTINGS rec = RecordFor(srv);
    // No window is started in this test. The command finds its server only through the record in
    // this file, which therefore has to be written first.
    xmeltest::WriteRecord(profile, rec);
    CheckRun r = RunCheckCommand(profile, true, dir_.File("err.txt"));
    ASSERT_TRUE(r.outcome.exited) << xmeltest::Describe(r.outcome);
    // The exit code is the status itself, so a script can tell the failures apart without reading
    // the text. The 5 in "E5" below is the same status.
    EXPECT_EQ(r.outcome.code, ST_PASS_REJECTED);
    /* The first line is xMEL's own; the server's words follow on
     * standard error. */
    EXPECT_EQ(r.out, "E5 password rejected\n");
    EXPECT_NE(r.err.find("xmel: E5 password rejected: [IN-USE] Mailbox in use\n"), std::string::npos) << r.err;
    /* The trace shows each reply's text, and never the password. */
    EXPECT_NE(r.err.find("greeting: +OK hello"), std::string::npos) << r.err;
    // The script has no CAPA step, so this is the scripted server's own refusal. The check goes on
    // to USER all the same, which shows that a server without CAPA is still usable.
    EXPECT_NE(r.err.find("CAPA: -ERR unknown command"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("PASS: -ERR [IN-USE] Mailbox in use"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(rec.szPassword), std::string::npos) << "the password was printed";
    srv.Finish();
}

TEST_F(PollTaskTest, VerboseTraceShowsNoControlCharacterOfTheProfile) {
    /* A server name with an escape sequence and a line break: the trace
     * shows them as '?', and every trace line stays one line. */
    const std::string profile = dir_.File("escape.ini");
    SETTINGS rec{};
    std::strcpy(rec.szServer, "\x1b]0;owned\x07\x1b[2Jhost\ninvalid");
    std::strcpy(rec.szPort, "110");
    std::strcpy(rec.szUser, "user");
    std::strcpy(rec.szPassword, "placeholder");
    xmeltest::WriteRecord(profile, rec);
    CheckRun r = RunCheckCommand(profile, true, dir_.File("err.txt"));
    ASSERT_TRUE(r.outcome.exited) << xmeltest::Describe(r.outcome);
    EXPECT_NE(r.err.find("?]0;owned??[2Jhost?invalid"), std::string::npos);
    // The cast matters where char is signed: a byte from 0x80 up would otherwise be negative and
    // be taken for a control character.
    for (char c : r.err) EXPECT_TRUE(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F)) << int(c);
}

// The command runs in a new child each time, so the second run can know of the offer only from the
// profile file. This makes the test one of the stored guard and not of anything held in memory.
TEST_F(PollTaskTest, CheckCommandRecordsAnStlsOfferAndThenGuardsIt) {
    mailtest::TrustTestCa();
    const std::string profile = dir_.File("check.ini");
    SETTINGS rec;
    USHORT usPort;
    {
        ScriptedServer offers(StlsOffer("+OK 7 7\r\n"), &mailtest::Pki().good);
        rec = RecordFor(offers);
        usPort = offers.Port();
        xmeltest::WriteRecord(profile, rec);
        CheckRun r = RunCheckCommand(profile, false, dir_.File("err.txt"));
        EXPECT_EQ(r.out, "7\n");
        offers.Finish();
    }
    ASSERT_STREQ(rec.szServer, "127.0.0.1");
    ASSERT_NO_FATAL_FAILURE(ExpectGuardBesideTheRecord(profile, rec));

    ScriptedServer strips(GoodScript("+OK 7 7\r\n"), nullptr, false, usPort);
    ASSERT_TRUE(strips.Listening());
    CheckRun r = RunCheckCommand(profile, false, dir_.File("err.txt"));
    EXPECT_EQ(r.outcome.code, ST_CONNECT_FAILED);
    EXPECT_EQ(r.out, "E2 connection failed\n");
    EXPECT_NE(r.err.find("offered STLS before"), std::string::npos) << r.err;
    strips.Finish();
    EXPECT_EQ(strips.Commands(), (std::vector<std::string>{"CAPA"}));
}

/* Each server and port has a record of its own: recording one keeps the
 * others, forgetting one keeps the others, a value of earlier versions
 * (one record) is read as a set of one, and the set is bounded, its
 * oldest record going first. */
TEST_F(PollTaskTest, GuardKeepsARecordPerServerAndPortUpToItsBound) {
    const std::string profile = dir_.File("guard.ini");
    // The TlsGuard calls below are given no profile name, so this global has to point at the
    // test's file before the first of them.
    std::snprintf(szProfilePath, sizeof szProfilePath, "%s", profile.c_str());
    xmeltest::WriteRecord(profile, xmeltest::DefaultRecord());
    HINI hini = PrfOpenProfile(hab, profile.c_str());
    // The literal is in two parts because "\0110" would be read as the octal escape \011 and a
    // '0'. sizeof counts the closing NUL too, giving 12 + 4 = 16 bytes, just the form of one
    // record: server, NUL, port, NUL.
    const char old[] =
        "old.example\0"
        "110";
    ASSERT_TRUE(PrfWriteProfileData(hini, TLSGUARD_APP, TLSGUARD_KEY, old, sizeof old));
    PrfCloseProfile(hini);
    TlsGuardLoad();
    EXPECT_TRUE(TlsGuardMatches("old.example", "110"));

    TlsGuardRecord("a.example", "110");
    TlsGuardRecord("a.example", "143");
    auto stored = [](std::initializer_list<std::pair<std::string, std::string>> records) {
        std::string v;
        for (const auto& r : records) v += r.first + '\0' + r.second + '\0';
        return v;
    };
    // Records are stored in the order they were made, the old one first and new ones at the end.
    // That order decides which one goes when the set is full.
    EXPECT_EQ(GuardValue(profile), stored({{"old.example", "110"}, {"a.example", "110"}, {"a.example", "143"}}));
    // The server name alone is not enough to pick a record: port 143 of the same server has to
    // survive this.
    TlsGuardForget("a.example", "110");
    EXPECT_EQ(GuardValue(profile), stored({{"old.example", "110"}, {"a.example", "143"}}));
    EXPECT_FALSE(TlsGuardMatches("a.example", "110"));
    EXPECT_TRUE(TlsGuardMatches("a.example", "143"));

    // The set holds two records here, and exactly as many new ones as it can take are added. Both
    // old ones are pushed out, while s0, the oldest of the new, just stays.
    for (int i = 0; i < TLSGUARD_RECORDS; i++) TlsGuardRecord(("s" + std::to_string(i)).c_str(), "110");
    EXPECT_FALSE(TlsGuardMatches("old.example", "110")) << "the oldest record stays in a full set";
    EXPECT_FALSE(TlsGuardMatches("a.example", "143"));
    for (int i = 0; i < TLSGUARD_RECORDS; i++) EXPECT_TRUE(TlsGuardMatches(("s" + std::to_string(i)).c_str(), "110"));
    // Throws the set in memory away for the one in the file, so the last two checks show that the
    // pushed-out records are gone from the file as well.
    TlsGuardLoad();
    EXPECT_TRUE(TlsGuardMatches("s0", "110")) << "the stored set is not the one held";
    EXPECT_FALSE(TlsGuardMatches("old.example", "110"));
}

/* A slow check of the server the user left ends after the new server's
 * offer was recorded: the stale report records nothing, and the new
 * server, stripped of its offer, still gets no password. */
TEST_F(PollTaskTest, StaleCheckOfTheOldServerLeavesTheNewServersGuard) {
    mailtest::TrustTestCa();
    /* The old server offers STLS and holds its STAT reply back. */
    std::vector<Step> slow = StlsOffer("+OK 1 1\r\n");
    // Puts the Hold right before the STAT reply, which is found by its text. The old server's
    // check thus gets through STLS and login and has seen the offer, but cannot report yet.
    slow.insert(std::find_if(slow.begin(), slow.end(), [](const Step& st) { return st.data == "+OK 1 1\r\n"; }),
                Hold());
    ScriptedServer oldServer(slow, &mailtest::Pki().good);
    SETTINGS rec = RecordFor(oldServer);
    Start(&rec);
    for (int i = 0; i < 500 && oldServer.Received().find("STAT") == std::string::npos; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // STAT has been received, so the check is past TLS and login and now waits for the held reply.
    // Only from this point is its later report a stale one.
    ASSERT_NE(oldServer.Received().find("STAT"), std::string::npos) << "the old server's check did not get far";

    USHORT usNewPort;
    {
        ScriptedServer newServer(StlsOffer("+OK 2 2\r\n"), &mailtest::Pki().good);
        usNewPort = newServer.Port();
        const std::string port = std::to_string(usNewPort);
        AnswerSettingsDialog([&port](HWND dlg) {
            // Only the port changes, as both servers are on 127.0.0.1. That is enough for the
            // guard to treat them as two servers.
            core::DlgSetText(dlg, IDC_PORT, port.c_str());
            core::DlgPushButton(dlg, DID_OK);
        });
        WinSendMsg(hwndClient, WM_COMMAND, MPFROMSHORT(IDM_SETTINGS), 0);
        platform::headless::SetIdleHook(nullptr);
        WinPostMsg(hwndClient, WM_COMMAND, MPFROMSHORT(IDM_POLLNOW), 0);
        ASSERT_TRUE(WaitReports(1));
        // Two checks are open at once. The count of 2 shows that the first report is the new
        // server's, as the old one would have reported 1.
        EXPECT_EQ(reports_[0].count, 2u);
        newServer.Finish();
    }
    const std::string guard = std::string("127.0.0.1") + '\0' + std::to_string(usNewPort) + '\0';
    EXPECT_EQ(GuardValue(profile_), guard);

    oldServer.Release();
    // Waits until the stale report has reached the window. Looking at the guard any earlier would
    // prove nothing about how that report is handled.
    ASSERT_TRUE(WaitReports(2));
    oldServer.Finish();
    EXPECT_EQ(GuardValue(profile_), guard) << "the stale report changed the guard";

    ScriptedServer strips(GoodScript("+OK 2 2\r\n"), nullptr, false, usNewPort);
    ASSERT_TRUE(strips.Listening());
    ::testing::internal::CaptureStderr();
    WinPostMsg(hwndClient, WM_COMMAND, MPFROMSHORT(IDM_POLLNOW), 0);
    ASSERT_TRUE(WaitReports(3));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(reports_[2].code, static_cast<ULONG>(ST_CONNECT_FAILED));
    strips.Finish();
    EXPECT_EQ(strips.Commands(), (std::vector<std::string>{"CAPA"})) << "the password went out in plain text";
}

/* `xmel --check` records an offer after the window started: the window's
 * next check of that server and port is guarded by it. */
TEST_F(PollTaskTest, OfferRecordedByTheCheckCommandGuardsTheRunningWindow) {
    // The window has already run its poll thread in this process when the child is forked from it,
    // hence the skip where the two do not go together.
    SKIP_FORK_BESIDE_THREADS();
    mailtest::TrustTestCa();
    SETTINGS rec;
    USHORT usPort;
    ASSERT_NO_FATAL_FAILURE(StartAfterAPlainCheck(&rec, &usPort));
    // The first check met no offer, so the window begins with no guard, neither in the file nor in
    // memory. Whatever guards it later must come from the command's run.
    EXPECT_EQ(GuardValue(profile_), "");
    {
        ScriptedServer offers(StlsOffer("+OK 7 7\r\n"), &mailtest::Pki().good, false, usPort);
        ASSERT_TRUE(offers.Listening());
        CheckRun r = RunCheckCommand(profile_, false, dir_.File("err.txt"));
        EXPECT_EQ(r.out, "7\n");
        offers.Finish();
    }
    ASSERT_NO_FATAL_FAILURE(ExpectGuardBesideTheRecord(profile_, rec));

    ScriptedServer strips(GoodScript("+OK 7 7\r\n"), nullptr, false, usPort);
    ASSERT_TRUE(strips.Listening());
    ::testing::internal::CaptureStderr();
    // The offer was recorded by a child that has since ended, so it exists only in the file. The
    // window passes this test only if it looks at the stored guard again and does not rely on what
    // it loaded at the start.
    WinPostMsg(hwndClient, WM_COMMAND, MPFROMSHORT(IDM_POLLNOW), 0);
    ASSERT_TRUE(WaitReports(2));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(reports_[1].code, static_cast<ULONG>(ST_CONNECT_FAILED));
    strips.Finish();
    EXPECT_EQ(strips.Commands(), (std::vector<std::string>{"CAPA"})) << "the password went out in plain text";
    EXPECT_NE(err.find("offered STLS before"), std::string::npos) << err;
}

/* The window saves at its close while `xmel --check` is in the middle of
 * recording a first STLS offer, stopped just before its rename: the
 * window's save waits for it, and each keeps its change. */
TEST_F(PollTaskTest, WindowsSaveAndTheCheckCommandsOfferKeepEachOther) {
    SKIP_FORK_BESIDE_THREADS();
    mailtest::TrustTestCa();
    SETTINGS rec;
    USHORT usPort;
    ASSERT_NO_FATAL_FAILURE(StartAfterAPlainCheck(&rec, &usPort));
    ScriptedServer offers(StlsOffer("+OK 7 7\r\n"), &mailtest::Pki().good, false, usPort);
    ASSERT_TRUE(offers.Listening());
    xmeltest::StayingChild check([&](int up, int go) {
        // Stops the child at its first rename only: it says 's' to the parent and waits to be let
        // go. Later renames pass freely, as nobody would answer a second stop.
        platform::SetProfileRenameHook([up, go, first = true]() mutable {
            if (!first) return;
            first = false;
            xmeltest::TellParent(up, 's');
            xmeltest::AwaitParent(go);
        });
        int fdNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(fdNull, 1), dup2(fdNull, 2);
        std::vector<std::string> storage{"xmel", "--check", profile_};
        std::vector<char*> argv;
        for (std::string& a : storage) argv.push_back(a.data());
        argv.push_back(nullptr);
        return XmelMain(static_cast<int>(storage.size()), argv.data());
    });
    ASSERT_EQ(check.Heard(), 's') << "the check did not come to record the offer";
    offers.Finish();

    // Gives the window a change of its own to save. The two numbers are looked for in the stored
    // record at the end.
    core::FrameMoved(hwndFrame, 300, 400);
    Idle();
    /* Lets the check go on once the window's save waits for it (or, with
     * no lock to wait for, once the save is over). */
    std::atomic<bool> saved{false};
    // A thread of its own is needed because Destroy below blocks in the save until the check lets
    // go of the lock. If the main thread had to release the check, the two would wait for each
    // other for ever.
    std::thread letGo([&] {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Three ways out: the save is over, this process is seen waiting for the record lock, or
        // 10 s have passed. The last one keeps a broken run from hanging the test.
        while (!saved && !xmeltest::WaitsForARecordLock(getpid()) && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        check.LetGo();
    });
    Destroy();
    // Ends the loop in the thread if the save never had to wait. The join comes next because the
    // thread uses check and saved by reference.
    saved = true;
    letGo.join();
    EXPECT_EQ(check.Finish(), 0);

    SETTINGS stored;
    // Had one side written back a profile it read before the other's change, either the position
    // or the guard would be missing here.
    ASSERT_TRUE(xmeltest::ReadRecord(profile_, &stored));
    EXPECT_EQ(stored.lXPos, 300) << "the window's save was lost";
    EXPECT_EQ(stored.lYPos, 400);
    EXPECT_EQ(GuardValue(profile_), std::string("127.0.0.1") + '\0' + rec.szPort + '\0') << "the offer was lost";
}

/* ---- xmel --check with IMAP ---------------------------------------------- */

TEST_F(PollTaskTest, CheckCommandCountsImapAndGuardsItsStarttls) {
    mailtest::TrustTestCa();
    const std::string profile = dir_.File("imap.ini");
    SETTINGS rec;
    USHORT usPort;
    {
        // The tags show the order: a1 is answered just before StartTls, a2 asks for the
        // capabilities again inside TLS, a3 is the login and a4 the STATUS, whose UNSEEN 5 is the
        // count printed below. LOGINDISABLED in the greeting rules out a plain text login from the
        // start.
        ScriptedServer offers(
            {Send("* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] hi\r\n"), ReadLine(), Send("a1 OK\r\n"),
             StartTls(), ReadLine(), Send("* CAPABILITY IMAP4rev1\r\na2 OK\r\n"), ReadLine(), Send("a3 OK\r\n"),
             ReadLine(), Send("* STATUS INBOX (UNSEEN 5)\r\na4 OK\r\n"), ReadLine(), Close()},
            &mailtest::Pki().good);
        rec = RecordFor(offers);
        std::snprintf(rec.szServer, sizeof rec.szServer, "imap://127.0.0.1");
        usPort = offers.Port();
        xmeltest::WriteRecord(profile, rec);
        CheckRun r = RunCheckCommand(profile, false, dir_.File("err.txt"));
        EXPECT_EQ(r.out, "5\n");
        offers.Finish();
    }
    EXPECT_EQ(GuardValue(profile), std::string("imap://127.0.0.1") + '\0' + rec.szPort + '\0');

    ScriptedServer strips({Send("* OK [CAPABILITY IMAP4rev1] hi\r\n"), Silence()}, nullptr, false, usPort);
    ASSERT_TRUE(strips.Listening());
    CheckRun r = RunCheckCommand(profile, false, dir_.File("err.txt"));
    EXPECT_EQ(r.outcome.code, ST_CONNECT_FAILED);
    EXPECT_EQ(r.out, "E2 connection failed\n");
    EXPECT_NE(r.err.find("offered STARTTLS before"), std::string::npos) << r.err;
    strips.Finish();
    // Not even a capability command, unlike the CAPA of the POP3 tests: the greeting already
    // carries the IMAP capability list, so the missing offer is noticed before anything is sent.
    EXPECT_EQ(strips.Commands(), std::vector<std::string>{}) << "a command went out in plain text";
}

TEST_F(PollTaskTest, CheckCommandPrintsTheImapServersWords) {
    // No STARTTLS in the greeting and no guard in this new profile, so the check goes on without
    // TLS and its first command, a1, is already the LOGIN.
    ScriptedServer srv({Send("* OK [CAPABILITY IMAP4rev1] hello\r\n"), ReadLine(),
                        Send("a1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"), Silence()});
    const std::string profile = dir_.File("imap.ini");
    SETTINGS rec = RecordFor(srv);
    std::snprintf(rec.szServer, sizeof rec.szServer, "imap://127.0.0.1");
    xmeltest::WriteRecord(profile, rec);
    CheckRun r = RunCheckCommand(profile, true, dir_.File("err.txt"));
    ASSERT_TRUE(r.outcome.exited) << xmeltest::Describe(r.outcome);
    EXPECT_EQ(r.outcome.code, ST_PASS_REJECTED);
    EXPECT_EQ(r.out, "E5 password rejected\n");
    EXPECT_NE(r.err.find("xmel: E5 password rejected: [AUTHENTICATIONFAILED] Authentication failed.\n"),
              std::string::npos)
        << r.err;
    // The trace leaves out the "* " of an untagged reply and the tag a1 of the answer below, so
    // IMAP and POP3 replies read alike: a label, then the server's status word and text.
    EXPECT_NE(r.err.find("greeting: OK [CAPABILITY IMAP4rev1] hello"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("LOGIN: NO [AUTHENTICATIONFAILED] Authentication failed."), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(rec.szPassword), std::string::npos) << "the password was printed";
    srv.Finish();
}

namespace {

/* What a reset of the process leaves of a poll: nothing.  The second run
 * numbers its poll afresh and shows none of the first run's words. */
TEST_F(PollTaskTest, ResetBetweenRunsLeavesNoPollNumberAndNoWords) {
    {
        ScriptedServer srv({Send("-ERR [IN-USE] first run's mailbox is busy\r\n"), Silence()});
        SETTINGS rec = RecordFor(srv);
        Start(&rec);
        ASSERT_TRUE(WaitReports(1));
        EXPECT_EQ(reports_[0].poll, 1u);
        EXPECT_STRNE(QueryServerWords(), "");
        srv.Finish();
    }
    // TearDown and SetUp are called by hand to get two runs in one process. The framework's own
    // TearDown, after the test, then belongs to the second run.
    TearDown();
    // reports_ is a member of the fixture, which is still the same object. Without the clear,
    // WaitReports(1) below could be satisfied by the first run's report.
    reports_.clear();
    SetUp();
    EXPECT_STREQ(QueryServerWords(), "") << "words of the run before the reset";
    EXPECT_EQ(ulChecksRunning, 0u);
    ScriptedServer srv(GoodScript("+OK 2 200\r\n"));
    SETTINGS rec = RecordFor(srv);
    Start(&rec);
    ASSERT_TRUE(WaitReports(1));
    // Numbered from 1 again: a counter that outlived the reset would give 2 here.
    EXPECT_EQ(reports_[0].poll, 1u) << "the poll number went on from the run before the reset";
    EXPECT_EQ(reports_[0].code, static_cast<ULONG>(ST_OK));
    EXPECT_EQ(ulMailCount, 2u);
    srv.Finish();
}

}  // namespace
