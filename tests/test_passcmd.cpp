/*
 * test_passcmd.cpp - the password command: real programs (sh, printf,
 * sleep) print the password for a check of a scripted POP3 server, or
 * fail in each way a helper can; what the server received, the code and
 * the words are looked at.
 */
/* ctest: unit */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

#include "mailcheck/check.h"
#include "support/app_harness.h"
#include "support/mail_server.h"
#include "support/server_check.h"

using namespace mailtest;

namespace {

class PasswordCommand : public ::testing::Test {
protected:
    void SetUp() override {
        CHECKLIMITS pl = ShortLimits(1000, 4000);
        SetCheckLimits(&pl);
    }
    void TearDown() override { SetCheckLimits(nullptr); }
    /* A check of a good server with the command; the field password is
     * empty, so only the command can supply one. */
    ServerCheck Check(ScriptedServer& srv, const std::string& command) {
        CHECKFIELDS pf = srv.Fields("tester", "");
        snprintf(pf.szPasswordCommand, sizeof pf.szPasswordCommand, "%s", command.c_str());
        return CheckServer(srv, pf);
    }
    /* A check with the command against a port where nothing listens: a
     * command that fails must end the check before any connect. */
    CHECKREPORT CheckNowhere(const std::string& command) {
        ScriptedServer closed({Close()});
        CHECKFIELDS pf = closed.Fields("tester", "field-pw");
        snprintf(pf.szPasswordCommand, sizeof pf.szPasswordCommand, "%s", command.c_str());
        snprintf(pf.szPort, sizeof pf.szPort, "1");
        CHECKREPORT cr{};
        EXPECT_TRUE(RunBounded([&] { CheckMailboxEx(&pf, &cr); }, 10000));
        return cr;
    }
    xmeltest::TempDir dir_;
};

TEST_F(PasswordCommand, ItsOneLineIsThePasswordWithoutAShell) {
    std::string big(20000, 'k'); /* a token far beyond the 32-byte field */
    std::string bigFile = dir_.File("big");
    std::ofstream(bigFile) << big << "\n";
    struct Case {
        const char* what;
        std::string command;
        std::string password;
    } cases[] = {
        {"a line end", "printf 's3cret\\n'", "s3cret"},
        {"none", "printf s3cret", "s3cret"},
        {"CR LF", "printf 's3cret\\r\\n'", "s3cret"},
        {"blanks inside", "printf '%s' 'two words '", "two words "},
        {"no shell: nothing expanded", "printf '%s' $HOME;ls`id`", "$HOME;ls`id`"},
        {"20000 bytes", "cat " + bigFile, big},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer srv(GoodScript("+OK 3 300\r\n"));
        ServerCheck sc = ExpectNothingLeft(srv, Check(srv, c.command));
        EXPECT_EQ(sc.cr.ulCode, ST_OK) << sc.cr.szWords;
        EXPECT_EQ(sc.cr.ulCount, 3u);
        EXPECT_TRUE(srv.SawPassword(c.password));
    }
}

TEST_F(PasswordCommand, EveryFailureIsItsOwnCodeWithItsReasonAndNothingSent) {
    struct Case {
        const char* what;
        std::string command;
        std::string words;
    } cases[] = {
        {"exit status and its own words", "sh -c 'echo \"gpg: decryption failed: No secret key\" >&2; exit 2'",
         "gpg: decryption failed: No secret key"},
        {"exit status alone", "sh -c 'exit 3'", "it ended with exit status 3"},
        {"a signal", "sh -c 'kill -TERM $$'", "a signal ended it (Terminated)"},
        {"nothing printed", "true", "it printed nothing"},
        {"only a line end", "printf '\\n'", "it printed nothing"},
        {"two lines", "printf 'a\\nb\\n'", "it printed more than one line"},
        {"a zero byte", "printf 'a\\000b'", "it printed more than one line"},
        {"too much", "head -c 40000 /dev/zero", "it printed more than 32 KiB"},
        {"no such program", "/nonexistent/helper --token", "/nonexistent/helper cannot be started: No such file"},
        {"blank words of its own", "sh -c 'echo >&2; echo \"  second\" >&2; exit 1'", "second"},
        {"control characters, the secret masked",
         "sh -c 'printf s3cret; printf \"bad\\033[31m s3cret\\n\" >&2; exit 1'", "bad?[31m *"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CHECKREPORT cr = CheckNowhere(c.command);
        EXPECT_EQ(cr.ulCode, ST_COMMAND_FAILED);
        EXPECT_EQ(std::string(cr.szWords).rfind(c.words, 0), 0u) << cr.szWords;
        EXPECT_EQ(std::string(StatusText(cr.ulCode)), "password command failed");
    }
}

TEST_F(PasswordCommand, ACommandThatHangsIsKilledWithItsChildrenAtTheCheckLimit) {
    CHECKLIMITS pl = ShortLimits(300, 600);
    SetCheckLimits(&pl);
    std::string pidFile = dir_.File("pid");
    uint64_t start = NowMs();
    CHECKREPORT cr = CheckNowhere("sh -c 'sleep 30 & echo $! > " + pidFile + "; wait'");
    EXPECT_LT(NowMs() - start, 3000u);
    EXPECT_EQ(cr.ulCode, ST_COMMAND_FAILED);
    EXPECT_EQ(std::string(cr.szWords).rfind("it did not end within", 0), 0u) << cr.szWords;
    pid_t pidSleep = 0;
    std::ifstream(pidFile) >> pidSleep;
    ASSERT_GT(pidSleep, 0);
    /* The whole group went, the shell's own child too. */
    for (int i = 0; i < 200 && kill(pidSleep, 0) == 0; i++) usleep(10000);
    EXPECT_EQ(kill(pidSleep, 0), -1);
}

TEST_F(PasswordCommand, AHelperThatLeavesAChildHoldingItsOutputStillCountsAtOnce) {
    /* An agent started by the helper keeps the output pipe open; the
     * check goes on when the helper itself has ended. */
    ScriptedServer srv(GoodScript("+OK 1 10\r\n"));
    std::string pidFile = dir_.File("pid");
    uint64_t start = NowMs();
    ServerCheck sc = Check(srv, "sh -c 'sleep 30 & echo $! > " + pidFile + "; printf tok'");
    EXPECT_LT(NowMs() - start, 2000u);
    EXPECT_EQ(sc.cr.ulCode, ST_OK) << sc.cr.szWords;
    EXPECT_TRUE(srv.SawPassword("tok"));
    pid_t pidSleep = 0;
    std::ifstream(pidFile) >> pidSleep;
    if (pidSleep > 0) kill(pidSleep, SIGKILL);
}

TEST_F(PasswordCommand, WithoutACommandAnEmptyPasswordIsStillIncomplete) {
    ScriptedServer closed({Close()});
    CHECKFIELDS pf = closed.Fields("tester", "");
    ULONG ulCount = 0;
    EXPECT_EQ(CheckMailbox(&pf, &ulCount), (ULONG)ST_SETTINGS_INCOMPLETE);
}

}  // namespace
