/*
 * test_imap_dovecot.cpp - the IMAP check against a real IMAP server: the
 * private Dovecot instance of scripts/dovecot.sh (dovecot-imapd) on
 * loopback, with STARTTLS on its plain port and TLS from the first byte
 * on the other (certificates of the instance's throwaway CA, trusted
 * through SSL_CERT_FILE).  Its ports are reached under the schemes and
 * through the test-only ports that stand in for 143 and 993.
 *
 * The count is the unseen mail of the inbox: a mailbox with some
 * messages marked \Seen (as a mail program that read them leaves them)
 * gives the others.  Each test uses a mailbox of its own.
 */
/* ctest: services */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <string>
#include <vector>

#include "mailcheck/check.h"
#include "platform/trace.h"
#include "support/dovecot.h"
#include "support/mail_server.h"

using namespace mailtest;

namespace {

class ImapDovecot : public ::testing::Test {
protected:
    void SetUp() override {
        if (!LoadDovecotEnv(&env_)) return;
        setenv("SSL_CERT_FILE", env_.caFile.c_str(), 1);
        setenv("SSL_CERT_DIR", env_.dir.c_str(), 1); /* no hashed roots there */
    }
    void TearDown() override { SetTestImapPorts(0, 0); }

    /* A user named after the running test. */
    static std::string OwnUser() {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("i-") + info->name();
        for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return name.substr(0, 32);
    }
    /* A real server may take its time: a minute for one check. */
    CheckOutcome Check(const std::string& server, const std::string& port, const std::string& user,
                       const std::string& password) {
        return RunCheck(DovecotFields(env_, server, port, user, password), 60000);
    }
    USHORT Port(const std::string& text) const { return static_cast<USHORT>(atoi(text.c_str())); }

    DovecotEnv env_;
};

#define XMEL_IMAP_OR_SKIP() XMEL_DOVECOT_IMAP_OR_SKIP(env_)

struct WayCase {
    const char* name;
    std::string server;
    std::string port;
    USHORT testImaps, testImap; /* the stand-ins for 993 and 143 */
};

TEST_F(ImapDovecot, UnseenMessagesOfTheInboxEveryWayIn) {
    XMEL_IMAP_OR_SKIP();
    const std::string user = OwnUser();
    ASSERT_TRUE(MakeMailbox(env_, user, 7));
    ASSERT_TRUE(MarkSeen(env_, user, 3));
    const WayCase cases[] = {
        {"imap:// (STARTTLS) by address", "imap://" + env_.host, env_.imapPort, 0, 0},
        {"imap:// (STARTTLS) by name", "imap://localhost", env_.imapPort, 0, 0},
        {"imaps:// by name", "imaps://localhost", env_.imapsPort, 0, 0},
        {"port as 143", env_.host, env_.imapPort, 0, Port(env_.imapPort)},
        {"port as 993", "localhost", env_.imapsPort, Port(env_.imapsPort), 0},
        {"imaps:// over IPv6", env_.host6.empty() ? "" : "imaps://" + env_.host6, env_.imapsPort, 0, 0},
    };
    size_t ways = 0;
    for (const WayCase& c : cases) {
        if (c.server.empty()) continue;
        SCOPED_TRACE(c.name);
        SetTestImapPorts(c.testImaps, c.testImap);
        /* Dovecot takes STATUS sent behind LOGIN before LOGIN's reply. */
        BOOL fWasVerbose = fVerboseTrace;
        fVerboseTrace = TRUE;
        ::testing::internal::CaptureStderr();
        CheckOutcome o = Check(c.server, c.port, user, env_.password);
        std::string err = ::testing::internal::GetCapturedStderr();
        fVerboseTrace = fWasVerbose;
        EXPECT_EQ(o.code, ST_OK);
        EXPECT_EQ(o.count, 4u);
        EXPECT_NE(err.find("LOGIN and STATUS in one write"), std::string::npos) << err;
        EXPECT_NE(err.find("LOGOUT sent"), std::string::npos) << err;
        EXPECT_EQ(err.find(env_.password), std::string::npos) << "the password is in the trace";
        ways++;
    }
    /* LOGOUT's reply is not awaited, yet every session ended by LOGOUT. */
    EXPECT_EQ(LoggedOutLines(env_, "imap", user, ways).size(), ways);
    SetTestImapPorts(0, 0);
    /* Read the rest: nothing unseen.  The POP3 count of the same mailbox
     * stays all of it. */
    ASSERT_TRUE(MarkSeen(env_, user, 4));
    CheckOutcome o = Check("imaps://localhost", env_.imapsPort, user, env_.password);
    EXPECT_EQ(o.code, ST_OK);
    EXPECT_EQ(o.count, 0u);
    o = Check(env_.host, env_.port, user, env_.password);
    EXPECT_EQ(o.code, ST_OK);
    EXPECT_EQ(o.count, 7u);
}

TEST_F(ImapDovecot, PlainPortLogsInInsideTlsWhereOfferedAndPlainWhereSslIsOff) {
    XMEL_IMAP_OR_SKIP();
    if (env_.plainHost.empty()) GTEST_FAIL() << "XMEL_DOVECOT_PLAINHOST not set";
    const std::string user = OwnUser();
    ASSERT_TRUE(MakeMailbox(env_, user, 2));
    CHECKREPORT cr{};
    CHECKFIELDS pf = DovecotFields(env_, "imap://" + env_.host, env_.imapPort, user, env_.password);
    RunBounded([&] { CheckMailboxEx(&pf, &cr); }, 60000);
    EXPECT_EQ(cr.ulCode, ST_OK);
    EXPECT_EQ(cr.ulCount, 2u);
    EXPECT_TRUE(cr.fTlsOffered);
    std::vector<std::string> lines = LoginLines(env_, user, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(", TLS"), std::string::npos) << lines[0];

    pf = DovecotFields(env_, "imap://" + env_.plainHost, env_.imapPort, user, env_.password);
    RunBounded([&] { CheckMailboxEx(&pf, &cr); }, 60000);
    EXPECT_EQ(cr.ulCode, ST_OK);
    EXPECT_EQ(cr.ulCount, 2u);
    EXPECT_FALSE(cr.fTlsOffered);
    lines = LoginLines(env_, user, 2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].find(", TLS"), std::string::npos) << lines[1];
}

TEST_F(ImapDovecot, MoreThan99UnseenAreCountedWhole) {
    XMEL_IMAP_OR_SKIP();
    const std::string user = OwnUser();
    ASSERT_TRUE(MakeMailbox(env_, user, 120));
    CheckOutcome o = Check("imaps://localhost", env_.imapsPort, user, env_.password);
    EXPECT_EQ(o.code, ST_OK);
    EXPECT_EQ(o.count, 120u);
}

TEST_F(ImapDovecot, WrongPasswordGivesFiveOverStarttlsAndTls) {
    XMEL_IMAP_OR_SKIP();
    const std::string user = OwnUser();
    ASSERT_TRUE(MakeMailbox(env_, user, 1));
    const std::string wrong = "x" + env_.password.substr(0, 10);
    CHECKREPORT cr{};
    CHECKFIELDS pf = DovecotFields(env_, "imap://localhost", env_.imapPort, user, wrong);
    RunBounded([&] { CheckMailboxEx(&pf, &cr); }, 60000);
    EXPECT_EQ(cr.ulCode, ST_PASS_REJECTED);
    EXPECT_STREQ(cr.szWords, "[AUTHENTICATIONFAILED] Authentication failed.");
    EXPECT_EQ(Check("imaps://localhost", env_.imapsPort, user, wrong).code, ST_PASS_REJECTED);
    /* A password a quoted string cannot hold goes as a literal and is
     * still only a wrong password. */
    EXPECT_EQ(Check("imaps://localhost", env_.imapsPort, user, "p\xc3\xa4ss\"w\\rd").code, ST_PASS_REJECTED);
}

TEST_F(ImapDovecot, BadCertificateGivesTwoWithoutALogin) {
    XMEL_IMAP_OR_SKIP();
    const std::string user = OwnUser();
    ASSERT_TRUE(MakeMailbox(env_, user, 2));
    for (const std::string& host : {env_.wrongNameHost, env_.selfSignedHost, env_.expiredHost}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(Check("imap://" + host, env_.imapPort, user, env_.password).code, ST_CONNECT_FAILED);
        EXPECT_EQ(Check("imaps://" + host, env_.imapsPort, user, env_.password).code, ST_CONNECT_FAILED);
    }
    EXPECT_EQ(Logins(env_, user), 0);
}

TEST_F(ImapDovecot, ImapSchemeOnThePop3PortIsAGreetingRejected) {
    XMEL_IMAP_OR_SKIP();
    const std::string user = OwnUser();
    ASSERT_TRUE(MakeMailbox(env_, user, 2));
    EXPECT_EQ(Check("imap://" + env_.host, env_.port, user, env_.password).code, ST_GREETING_REJECTED);
    /* And the other way round: POP3 on the IMAP port. */
    EXPECT_EQ(Check("pop3://" + env_.host, env_.imapPort, user, env_.password).code, ST_GREETING_REJECTED);
    EXPECT_EQ(Logins(env_, user), 0);
}

}  // namespace
