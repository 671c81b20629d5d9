/*
 * test_notify_click.cpp - the notification of new mail from the check to
 * the mail program: the indicator's real window procedure (headless
 * backend, virtual clock) with notify=on and count=new from `xmel --set`
 * on an IMAP (and a POP3) mailbox of the private Dovecot; the tests' notification
 * server on a private session bus gets the notification and clicks it as
 * a user would, and the click goes through the window to the mail
 * program, a script that writes down how it was started.
 *
 * The click is the user's look, as the mail button is: the count of the
 * new mail falls to 0 while the unseen messages stay unseen.  A mail
 * program that does not start is E7 or E8 as from the button, and no
 * look.
 *
 * The notification module keeps its bus connection for the life of the
 * process: one bus and one server serve every test of the program.
 */
/* ctest: services */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "common/status.h"
#include "common/xmel.h"
#include "mailcheck/look.h"
#include "platform/pmshapi.h"
#include "settings/settings.h"
#include "support/app_harness.h"
#include "support/dovecot.h"
#include "support/e2e_support.h"
#include "support/notify_bus.h"

using namespace xmeltest;

namespace {

/* The bus and the server, started at the first use; they end with the
 * process (their parent-death signal), as the notification module keeps
 * its connection for the life of the process. */
NotifyBus* SharedBus() {
    static TempDir* dir = new TempDir();
    static NotifyBus* bus = new NotifyBus();
    static bool started = bus->StartBus(dir->path()) && bus->StartServer("plain", true);
    return started ? bus : nullptr;
}

std::string FileText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

class NotifyClick : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        XMEL_DOVECOT_IMAP_OR_SKIP(env_);
        setenv("SSL_CERT_FILE", env_.caFile.c_str(), 1);
        setenv("SSL_CERT_DIR", env_.dir.c_str(), 1); /* no hashed roots there */
        bus_ = SharedBus();
        ASSERT_TRUE(bus_) << "no private session bus with the notification server (dbus-daemon, python3-dbus)";
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        user_ = ("click-" + std::to_string(getpid()) + "-" + info->name()).substr(0, 32);
        for (char& c : user_) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        log_ = dir_.File("started.txt");
        script_ = dir_.File("mailer.sh");
        std::ofstream(script_) << "#!/bin/sh\n"
                               << "{ printf 'run %s\\n' \"$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done;"
                               << " printf 'in %s\\n' \"$(pwd)\"; } >>'" << log_ << "'\n";
        ASSERT_EQ(chmod(script_.c_str(), 0755), 0);
        char cwd[4096];
        ASSERT_TRUE(getcwd(cwd, sizeof cwd));
        started_ = std::string("run 3\n[-a]\n[two words]\n[$HOME]\nin ") + cwd + "\n";
    }

    /* The window on the mailbox (n messages, seen of them read), with
     * the mail program and notify=on, count=new from the command line. */
    void StartOn(int n, int seen, bool pop3 = false) {
        ASSERT_TRUE(mailtest::MakeMailbox(env_, user_, n));
        if (seen > 0) {
            ASSERT_TRUE(mailtest::MarkSeen(env_, user_, seen));
        }
        SETTINGS rec = DefaultRecord();
        CopyField(rec.szServer, sizeof rec.szServer, pop3 ? env_.host.c_str() : "imaps://localhost");
        CopyField(rec.szPort, sizeof rec.szPort, pop3 ? env_.port.c_str() : env_.imapsPort.c_str());
        CopyField(rec.szUser, sizeof rec.szUser, user_.c_str());
        CopyField(rec.szPassword, sizeof rec.szPassword, env_.password.c_str());
        CopyField(rec.szMailProgram, sizeof rec.szMailProgram, script_.c_str());
        CopyField(rec.szParameters, sizeof rec.szParameters, "-a 'two words' \"$HOME\"");
        WriteRecord(dir_.File("XMEL.INI"), rec);
        Set("notify=on");
        Set("count=new");
        Start(nullptr);
        ASSERT_TRUE(WaitReports(1, 30000)) << "the first check did not report";
    }

    void Set(const std::string& setting) {
        ASSERT_EQ(e2e::RunCommand({e2e::ProgramPath(), "--set", setting, dir_.File("XMEL.INI")}), 0) << setting;
    }

    /* The last report is (count, code). */
    void ExpectShown(ULONG count, ULONG code) {
        ASSERT_FALSE(reports_.empty());
        EXPECT_EQ(reports_.back().code, code);
        EXPECT_EQ(reports_.back().count, count);
        EXPECT_EQ(ulStatus, code);
        EXPECT_EQ(ulMailCount, count);
    }

    /* The timed poll, on the virtual clock: its report. */
    void Poll() {
        size_t n = reports_.size();
        Minutes(10);
        ASSERT_TRUE(WaitReports(n + 1, 30000)) << "no report of the timed poll";
    }

    /* The server has the notification with this summary (the n-th in the
     * log): a click on it, and the window gets it. */
    void ClickNotification(const std::string& summary, size_t nth) {
        ASSERT_TRUE(bus_->WaitLog("\"summary\": \"" + summary + "\"")) << bus_->LogText();
        ASSERT_EQ(Occurrences(bus_->LogText(), "\"summary\": "), nth) << bus_->LogText();
        size_t clicks = CountMessages(UM_NOTIFYCLICK);
        ASSERT_TRUE(bus_->Click());
        ASSERT_TRUE(e2e::WaitUntil(
            [&] {
                Idle();
                return CountMessages(UM_NOTIFYCLICK) > clicks;
            },
            10000))
            << "the click did not reach the window";
    }

    /* How many notifications the server got before this test. */
    size_t Before() const { return Occurrences(bus_->LogText(), "\"summary\": "); }

    mailtest::DovecotEnv env_;
    NotifyBus* bus_ = nullptr;
    std::string user_, log_, script_, started_;
};

TEST_F(NotifyClick, TheClickStartsTheMailProgramAsTheButtonDoesAndIsTheLook) {
    size_t before = Before();
    ASSERT_NO_FATAL_FAILURE(StartOn(2, 1));
    /* No look yet: the unseen message. */
    ASSERT_NO_FATAL_FAILURE(ExpectShown(1, ST_OK));

    /* The mail button: the mail program, and the look; the check that
     * follows at once counts nothing new. */
    Press(40, 12);
    Release(40, 12);
    ASSERT_TRUE(WaitReports(2, 30000));
    ASSERT_NO_FATAL_FAILURE(ExpectShown(0, ST_OK));
    ASSERT_TRUE(e2e::WaitUntil([&] { return FileText(log_) == started_; })) << FileText(log_);

    ASSERT_TRUE(mailtest::AddMessages(env_, user_, 3));
    ASSERT_NO_FATAL_FAILURE(Poll());
    ASSERT_NO_FATAL_FAILURE(ExpectShown(3, ST_OK));
    ASSERT_NO_FATAL_FAILURE(ClickNotification("3 new messages", before + 1));
    std::string got = bus_->LogText();
    EXPECT_NE(got.find("\"body\": \"sender3@localhost: arrived 3\\nsender2@localhost: arrived 2\\n"
                       "sender1@localhost: arrived 1\""),
              std::string::npos)
        << got;

    /* The mail program once more, started as from the button; the look's
     * check shows 0. */
    ASSERT_TRUE(e2e::WaitUntil([&] { return FileText(log_) == started_ + started_; })) << FileText(log_);
    ASSERT_TRUE(WaitReports(4, 30000)) << "no check after the look";
    ASSERT_NO_FATAL_FAILURE(ExpectShown(0, ST_OK));
    EXPECT_TRUE(NoMoreReportsThan(4));
    EXPECT_EQ(FileText(log_), started_ + started_) << "the mail program ran more than once for the click";
    /* The look is kept beside the record: IMAP, the next UID after the
     * five messages. */
    {
        HINI hini = PrfOpenProfile(hab, szProfilePath);
        CHAR szLook[64] = "";
        ULONG cb = sizeof szLook;
        PrfQueryProfileData(hini, LOOK_APP, "imap", szLook, &cb);
        PrfCloseProfile(hini);
        EXPECT_NE(std::strchr(szLook, ' '), nullptr) << szLook;
        EXPECT_STREQ(std::strchr(szLook, ' ') ? std::strchr(szLook, ' ') + 1 : "", "6") << szLook;
    }

    /* Nothing was read: the unseen count still has all four. */
    Set("count=unseen");
    ASSERT_NO_FATAL_FAILURE(Poll());
    ASSERT_NO_FATAL_FAILURE(ExpectShown(4, ST_OK));
    /* One notification in all: the look's check found nothing newer. */
    EXPECT_EQ(Occurrences(bus_->LogText(), "\"summary\": "), before + 1) << bus_->LogText();
}

/* Over POP3 the news is what the check before did not list by UIDL;
 * the notification names the new messages from TOP, and its click is
 * the look as over IMAP. */
TEST_F(NotifyClick, OverPop3TheNotificationNamesTheMessagesTheCheckBeforeDidNotListAndItsClickIsTheLook) {
    size_t before = Before();
    ASSERT_NO_FATAL_FAILURE(StartOn(2, 0, true));
    /* No look yet: every message (POP3 knows no seen). */
    ASSERT_NO_FATAL_FAILURE(ExpectShown(2, ST_OK));
    ASSERT_TRUE(mailtest::AddMessages(env_, user_, 2));
    ASSERT_NO_FATAL_FAILURE(Poll());
    ASSERT_NO_FATAL_FAILURE(ExpectShown(4, ST_OK));
    ASSERT_NO_FATAL_FAILURE(ClickNotification("2 new messages", before + 1));
    std::string got = bus_->LogText();
    EXPECT_NE(got.find("\"body\": \"sender2@localhost: arrived 2\\nsender1@localhost: arrived 1\""), std::string::npos)
        << got;
    ASSERT_TRUE(e2e::WaitUntil([&] { return FileText(log_) == started_; })) << FileText(log_);
    ASSERT_TRUE(WaitReports(3, 30000)) << "no check after the look";
    ASSERT_NO_FATAL_FAILURE(ExpectShown(0, ST_OK));
    /* One more message: new since the click, and a notification of it
     * alone. */
    ASSERT_TRUE(mailtest::AddMessages(env_, user_, 1));
    ASSERT_NO_FATAL_FAILURE(Poll());
    ASSERT_NO_FATAL_FAILURE(ExpectShown(1, ST_OK));
    ASSERT_TRUE(bus_->WaitLog("\"summary\": \"1 new message\"")) << bus_->LogText();
    EXPECT_EQ(Occurrences(bus_->LogText(), "\"summary\": "), before + 2) << bus_->LogText();
}

/* The click with a mail program that does not start: E8 for no absolute
 * path, E7 for a file that is not a program, exactly as the mail button
 * shows them, until the next check; nothing started, and no look: the
 * new mail stays new. */
TEST_F(NotifyClick, AMailProgramThatDoesNotStartIsE7OrE8AsFromTheButtonAndNoLook) {
    size_t notified = Before();
    ASSERT_NO_FATAL_FAILURE(StartOn(1, 0));
    Press(40, 12);
    Release(40, 12);
    ASSERT_TRUE(WaitReports(2, 30000));
    ASSERT_NO_FATAL_FAILURE(ExpectShown(0, ST_OK));
    ASSERT_TRUE(e2e::WaitUntil([&] { return FileText(log_) == started_; })) << FileText(log_);

    const std::string text = dir_.File("notes.txt");
    std::ofstream(text) << "not a program\n";
    struct Case {
        const char* what;
        std::string program;
        ULONG code;
    } cases[] = {
        {"no mail program", "", ST_NO_PROGRAM_PATH},
        {"a relative path", "mailer.sh", ST_NO_PROGRAM_PATH},
        {"no such file", dir_.File("missing"), ST_NOT_A_PROGRAM},
        {"a text file", text, ST_NOT_A_PROGRAM},
    };
    ULONG fresh = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LockSettings();
        CopyField(settings.szMailProgram, sizeof settings.szMailProgram, c.program.c_str());
        UnlockSettings();
        ASSERT_TRUE(mailtest::Deliver(env_, user_));
        fresh++;
        ASSERT_NO_FATAL_FAILURE(Poll());
        ASSERT_NO_FATAL_FAILURE(ExpectShown(fresh, ST_OK)) << "the new mail since the look";

        /* The click's code may come while the click is awaited. */
        size_t before = reports_.size();
        ASSERT_NO_FATAL_FAILURE(ClickNotification("1 new message", ++notified));
        ASSERT_TRUE(WaitReports(before + 1, 10000)) << "the click showed nothing";
        ASSERT_NO_FATAL_FAILURE(ExpectShown(0, c.code));
        size_t shown = reports_.size();
        EXPECT_TRUE(NoMoreReportsThan(shown)) << "E" << c.code << " did not stay until the next check";

        /* The same from the button. */
        Press(40, 12);
        Release(40, 12);
        ASSERT_TRUE(WaitReports(shown + 1, 10000)) << "the button showed nothing";
        ASSERT_NO_FATAL_FAILURE(ExpectShown(0, c.code));
        EXPECT_TRUE(NoMoreReportsThan(shown + 1));
        EXPECT_EQ(FileText(log_), started_) << "something was started";
    }
    /* No look was taken: the next check still counts every message since
     * the last start of the mail program. */
    ASSERT_NO_FATAL_FAILURE(Poll());
    ASSERT_NO_FATAL_FAILURE(ExpectShown(fresh, ST_OK));
}

}  // namespace
