/*
 * test_e2e_notify.cpp - the notification of new mail with the real
 * program on a real X server: the built `xmel` with notify=on and
 * count=new checks an IMAP mailbox of the private Dovecot, the tests'
 * notification server on a private session bus gets the notification
 * and clicks it, and the program starts the mail program as its mail
 * button does; what the look left in the profile counts from then on.
 */
/* ctest: x11 serial */
#include "support/e2e_fixture.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "support/dovecot.h"
#include "support/notify_bus.h"

using namespace e2e;

namespace {

std::string FileText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class e2eNotify : public E2eTest {
protected:
    void SetUp() override {
        E2eTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        XMEL_DOVECOT_IMAP_OR_SKIP(env_);
        ASSERT_TRUE(bus_.StartBus(dir_.path()) && bus_.StartServer("plain", true))
            << "no private session bus with the notification server (dbus-daemon, python3-dbus)";
    }
    void TearDown() override {
        app_.Kill();
        bus_.Stop();
    }

    /* One line of `xmel --check` on the profile. */
    std::string CheckLine() {
        Process p;
        EXPECT_TRUE(p.Start({ProgramPath(), "--check", profile_}, Env(), dir_.path()));
        int code = -1;
        EXPECT_TRUE(p.Wait(20000, &code)) << "--check did not end";
        return p.Stdout();
    }

    EnvChanges Env() const { return {{"SSL_CERT_FILE", env_.caFile}, {"SSL_CERT_DIR", env_.dir}}; }

    mailtest::DovecotEnv env_;
    xmeltest::NotifyBus bus_;
};

TEST_F(e2eNotify, TheClickStartsTheMailProgramOnceAsTheButtonDoesAndTheLookIsKept) {
    user_ = UserName("notify");
    ASSERT_TRUE(mailtest::MakeMailbox(env_, user_, 2));
    ASSERT_TRUE(mailtest::MarkSeen(env_, user_, 1));
    const std::string log = dir_.File("started.txt");
    const std::string script = dir_.File("mailer.sh");
    std::ofstream(script) << "#!/bin/sh\n"
                          << "{ printf 'run %s\\n' \"$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done;"
                          << " printf 'in %s\\n' \"$(pwd)\"; } >>'" << log << "'\n";
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    const std::string started = "run 3\n[-a]\n[two words]\n[$HOME]\nin " + dir_.path() + "\n";
    rec_ = DovecotRecord(user_, 100, 200);
    CopyField(rec_.szServer, sizeof rec_.szServer, "imaps://localhost");
    CopyField(rec_.szPort, sizeof rec_.szPort, env_.imapsPort.c_str());
    CopyField(rec_.szMailProgram, sizeof rec_.szMailProgram, script.c_str());
    CopyField(rec_.szParameters, sizeof rec_.szParameters, "-a 'two words' \"$HOME\"");
    xmeltest::WriteRecord(profile_, rec_);
    ASSERT_EQ(RunCommand({ProgramPath(), "--set", "notify=on", "--set", "count=new", profile_}), 0);

    StartApp(Env());
    Rect r;
    ASSERT_NE(WaitIndicator(&r), 0u);
    ASSERT_TRUE(Dovecot::WaitLogins(user_, 1)) << app_.Stderr();

    /* The mail button first: the mail program, and the look's check. */
    ASSERT_TRUE(xdo::MoveTo(ScreenX(r, 40), ScreenY(r, 12)));
    ASSERT_TRUE(xdo::Click(1));
    ASSERT_TRUE(WaitUntil([&] { return FileText(log) == started; })) << FileText(log);
    ASSERT_TRUE(Dovecot::WaitLogins(user_, 2)) << "no check after the look";

    /* Three arrive; a double-click on the digits checks. */
    ASSERT_TRUE(mailtest::AddMessages(env_, user_, 3));
    WaitUntil([] { return false; }, 600); /* no double-click with the press before */
    ASSERT_TRUE(xdo::MoveTo(ScreenX(r, 10), ScreenY(r, 12)));
    ASSERT_TRUE(xdo::Click(1, 2, 80));
    ASSERT_TRUE(bus_.WaitLog("\"summary\": \"3 new messages\"")) << bus_.LogText() << app_.Stderr();
    EXPECT_NE(bus_.LogText().find("\"app\": \"xMEL\""), std::string::npos) << bus_.LogText();

    int logins = Dovecot::Logins(user_);
    ASSERT_TRUE(bus_.Click());
    ASSERT_TRUE(WaitUntil([&] { return FileText(log) == started + started; }, 10000))
        << "the click did not start the mail program: " << FileText(log);
    EXPECT_TRUE(Dovecot::WaitLogins(user_, logins + 1)) << "no check after the look";
    WaitUntil([] { return false; }, 700); /* time for a second start to show */
    EXPECT_EQ(FileText(log), started + started) << "the mail program ran more than once for the click";
    EXPECT_TRUE(app_.Running());

    /* What the look left in the profile: nothing is new since, and the
     * four unseen messages are unseen still. */
    SETTINGS saved;
    CloseFromMenu(r, &saved);
    EXPECT_EQ(CheckLine(), "0\n");
    ASSERT_EQ(RunCommand({ProgramPath(), "--set", "count=unseen", profile_}), 0);
    EXPECT_EQ(CheckLine(), "4\n");
}

}  // namespace
