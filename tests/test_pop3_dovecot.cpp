/*
 * test_pop3_dovecot.cpp - the mailbox check against a real POP3 server:
 * the private Dovecot instance of scripts/dovecot.sh on loopback: its
 * plain port with STLS (as stock Dovecot offers it), the same port where
 * ssl = no, and over TLS from the first byte (certificates of the
 * instance's throwaway CA, trusted through SSL_CERT_FILE; its TLS port is
 * made a TLS port through the platform layer's test-only setting, as 995 is).
 *
 * Each test uses a mailbox of its own, so that test programs running side
 * by side do not see each other's counts.
 */
/* ctest: services */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <thread>

#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "mailcheck/check.h"
#include "platform/sockets.h"
#include "platform/trace.h"
#include "support/dovecot.h"
#include "support/mail_server.h"

using namespace mailtest;

namespace {

/* A real server may take its time: a minute for one check. */
CheckOutcome RunDovecotCheck(const CHECKFIELDS& pf) { return RunCheck(pf, 60000); }

class Pop3Dovecot : public ::testing::Test {
protected:
    void SetUp() override {
        /* The plain port offers STLS: the instance's CA must be trusted. */
        DovecotEnv env;
        if (LoadDovecotEnv(&env)) {
            setenv("SSL_CERT_FILE", env.caFile.c_str(), 1);
            setenv("SSL_CERT_DIR", env.dir.c_str(), 1); /* no hashed roots there */
        }
    }
    void TearDown() override { sock_set_test_tls_port(0); }

    /* A user named after the running test. */
    std::string OwnUser() const {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("t-") + info->name();
        for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return name.substr(0, 32);
    }
};

TEST_F(Pop3Dovecot, MailboxOfNMessagesGivesN) {
    DovecotEnv env;
    XMEL_DOVECOT_OR_SKIP(env);
    const std::string user = OwnUser();
    for (int n : {7, 0, 120}) {
        SCOPED_TRACE(std::to_string(n) + " messages");
        ASSERT_TRUE(MakeMailbox(env, user, n));
        CheckOutcome o = RunDovecotCheck(DovecotFields(env, env.host, env.port, user, env.password));
        EXPECT_EQ(o.code, ST_OK);
        EXPECT_EQ(o.count, static_cast<ULONG>(n)) << "the whole count, also above 99";
    }
}

TEST_F(Pop3Dovecot, ByNameAndOverIPv6) {
    DovecotEnv env;
    XMEL_DOVECOT_OR_SKIP(env);
    const std::string user = OwnUser();
    ASSERT_TRUE(MakeMailbox(env, user, 4));
    CheckOutcome o = RunDovecotCheck(DovecotFields(env, "localhost", env.port, user, env.password));
    EXPECT_EQ(o.code, ST_OK);
    EXPECT_EQ(o.count, 4u);
    if (env.host6.empty()) GTEST_SKIP() << "the instance has no IPv6 loopback";
    o = RunDovecotCheck(DovecotFields(env, env.host6, env.port, user, env.password));
    EXPECT_EQ(o.code, ST_OK);
    EXPECT_EQ(o.count, 4u);
}

TEST_F(Pop3Dovecot, EachCheckIsOneLogin) {
    DovecotEnv env;
    XMEL_DOVECOT_OR_SKIP(env);
    const std::string user = OwnUser();
    ASSERT_TRUE(MakeMailbox(env, user, 1));
    int before = Logins(env, user);
    ASSERT_GE(before, 0);
    RunDovecotCheck(DovecotFields(env, env.host, env.port, user, env.password));
    RunDovecotCheck(DovecotFields(env, env.host, env.port, user, env.password));
    /* The server's log process writes the login lines a moment later. */
    int after = Logins(env, user);
    for (int i = 0; i < 250 && after < before + 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        after = Logins(env, user);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Logins(env, user), before + 2);
}

TEST_F(Pop3Dovecot, PlainPortLogsInInsideTlsWhereOfferedAndPlainWhereSslIsOff) {
    DovecotEnv env;
    XMEL_DOVECOT_OR_SKIP(env);
    if (env.plainHost.empty()) GTEST_FAIL() << "XMEL_DOVECOT_PLAINHOST not set";
    const std::string user = OwnUser();
    ASSERT_TRUE(MakeMailbox(env, user, 5));
    CHECKREPORT cr{};
    CHECKFIELDS pf = DovecotFields(env, env.host, env.port, user, env.password);
    RunBounded([&] { CheckMailboxEx(&pf, &cr); }, 60000);
    EXPECT_EQ(cr.ulCode, ST_OK);
    EXPECT_EQ(cr.ulCount, 5u);
    EXPECT_TRUE(cr.fTlsOffered);
    std::vector<std::string> lines = LoginLines(env, user, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(", TLS"), std::string::npos) << lines[0];

    pf = DovecotFields(env, env.plainHost, env.port, user, env.password);
    RunBounded([&] { CheckMailboxEx(&pf, &cr); }, 60000);
    EXPECT_EQ(cr.ulCode, ST_OK);
    EXPECT_EQ(cr.ulCount, 5u);
    EXPECT_FALSE(cr.fTlsOffered);
    lines = LoginLines(env, user, 2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].find(", TLS"), std::string::npos) << lines[1];
}

TEST_F(Pop3Dovecot, StlsToACertificateForAnotherHostGivesTwoWithoutALogin) {
    DovecotEnv env;
    XMEL_DOVECOT_OR_SKIP(env);
    const std::string user = OwnUser();
    ASSERT_TRUE(MakeMailbox(env, user, 1));
    for (const std::string& server : {env.wrongNameHost, env.selfSignedHost, env.expiredHost}) {
        SCOPED_TRACE(server);
        CheckOutcome o = RunDovecotCheck(DovecotFields(env, server, env.port, user, env.password));
        EXPECT_EQ(o.code, ST_CONNECT_FAILED);
    }
    EXPECT_EQ(Logins(env, user), 0) << "a login went through";
}

TEST_F(Pop3Dovecot, WrongPasswordGivesFive) {
    DovecotEnv env;
    XMEL_DOVECOT_OR_SKIP(env);
    const std::string user = OwnUser();
    ASSERT_TRUE(MakeMailbox(env, user, 2));
    CheckOutcome o = RunDovecotCheck(DovecotFields(env, env.host, env.port, user, "not-" + env.password.substr(0, 20)));
    EXPECT_EQ(o.code, ST_PASS_REJECTED);
    EXPECT_EQ(o.count, 0u);
    /* So does a user the server does not know. */
    o = RunDovecotCheck(DovecotFields(env, env.host, env.port, "nobody-here", env.password));
    EXPECT_EQ(o.code, ST_PASS_REJECTED);
    EXPECT_EQ(Logins(env, user), 0);
}

TEST_F(Pop3Dovecot, UnknownHostGivesOne) {
    DovecotEnv env;
    XMEL_DOVECOT_OR_SKIP(env);
    /* A label too long for DNS: the lookup fails without any traffic. */
    CheckOutcome o =
        RunDovecotCheck(DovecotFields(env, std::string(64, 'q') + ".invalid", env.port, env.user, env.password));
    EXPECT_EQ(o.code, ST_HOST_NOT_FOUND);
    EXPECT_EQ(o.count, 0u);
}

TEST_F(Pop3Dovecot, ClosedPortGivesTwo) {
    DovecotEnv env;
    XMEL_DOVECOT_OR_SKIP(env);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    CheckOutcome o =
        RunDovecotCheck(DovecotFields(env, env.host, std::to_string(ntohs(a.sin_port)), env.user, env.password));
    EXPECT_EQ(o.code, ST_CONNECT_FAILED);
}

TEST_F(Pop3Dovecot, EmptyPasswordGivesNineAndNoConnection) {
    DovecotEnv env;
    XMEL_DOVECOT_OR_SKIP(env);
    CheckOutcome o = RunDovecotCheck(DovecotFields(env, env.host, env.port, OwnUser(), ""));
    EXPECT_EQ(o.code, ST_SETTINGS_INCOMPLETE);
    EXPECT_EQ(o.count, 0u);
}

class Pop3DovecotTls : public Pop3Dovecot {
protected:
    void SetUp() override {
        Pop3Dovecot::SetUp();
        DovecotEnv env;
        if (LoadDovecotEnv(&env)) sock_set_test_tls_port(static_cast<USHORT>(atoi(env.tlsPort.c_str())));
    }
};

TEST_F(Pop3DovecotTls, MailboxOfNMessagesOverTls) {
    DovecotEnv env;
    XMEL_DOVECOT_OR_SKIP(env);
    const std::string user = OwnUser();
    ASSERT_TRUE(MakeMailbox(env, user, 11));
    for (const std::string& server : {std::string("localhost"), env.host, env.host6}) {
        if (server.empty()) continue;
        SCOPED_TRACE(server);
        CheckOutcome o = RunDovecotCheck(DovecotFields(env, server, env.tlsPort, user, env.password));
        EXPECT_EQ(o.code, ST_OK);
        EXPECT_EQ(o.count, 11u);
    }
    /* And a wrong password is still a refused password over TLS. */
    CheckOutcome o =
        RunDovecotCheck(DovecotFields(env, "localhost", env.tlsPort, user, "x" + env.password.substr(0, 10)));
    EXPECT_EQ(o.code, ST_PASS_REJECTED);
}

/* Dovecot lists PIPELINING and USER wherever it takes the login: USER,
 * PASS and STAT go out in one write, in plain text, after STLS and over
 * TLS from the first byte, and the count is right. */
TEST_F(Pop3DovecotTls, LoginAndStatGoOutInOneWriteEveryWayIn) {
    DovecotEnv env;
    XMEL_DOVECOT_OR_SKIP(env);
    if (env.plainHost.empty()) GTEST_FAIL() << "XMEL_DOVECOT_PLAINHOST not set";
    const std::string user = OwnUser();
    ASSERT_TRUE(MakeMailbox(env, user, 6));
    const struct {
        const char* name;
        std::string server, port;
    } ways[] = {
        {"plain", env.plainHost, env.port},
        {"STLS", env.host, env.port},
        {"TLS", "localhost", env.tlsPort},
    };
    for (const auto& w : ways) {
        SCOPED_TRACE(w.name);
        BOOL fWasVerbose = fVerboseTrace;
        fVerboseTrace = TRUE;
        ::testing::internal::CaptureStderr();
        CheckOutcome o = RunDovecotCheck(DovecotFields(env, w.server, w.port, user, env.password));
        std::string err = ::testing::internal::GetCapturedStderr();
        fVerboseTrace = fWasVerbose;
        EXPECT_EQ(o.code, ST_OK);
        EXPECT_EQ(o.count, 6u);
        EXPECT_NE(err.find("3 commands in one write"), std::string::npos) << err;
        EXPECT_NE(err.find("QUIT sent"), std::string::npos) << err;
        EXPECT_EQ(err.find(env.password), std::string::npos) << "the password is in the trace";
    }
    /* QUIT's reply is not awaited, yet every session ended by QUIT. */
    EXPECT_EQ(LoggedOutLines(env, "pop3", user, 3).size(), 3u);
}

TEST_F(Pop3DovecotTls, BadCertificateOrPlainServerGivesTwoWithoutALogin) {
    DovecotEnv env;
    XMEL_DOVECOT_OR_SKIP(env);
    const std::string user = OwnUser();
    ASSERT_TRUE(MakeMailbox(env, user, 3));
    struct Case {
        const char* name;
        std::string server;
        std::string port;
        bool plainOnTlsPort;
    } cases[] = {
        {"certificate for another host", env.wrongNameHost, env.tlsPort, false},
        {"self-signed certificate", env.selfSignedHost, env.tlsPort, false},
        {"expired certificate", env.expiredHost, env.tlsPort, false},
        {"plain text on the TLS port", env.host, env.port, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.server.empty());
        /* For the plain server, its plain port is the one that must speak
         * TLS now. */
        sock_set_test_tls_port(static_cast<USHORT>(atoi(c.port.c_str())));
        CheckOutcome o = RunDovecotCheck(DovecotFields(env, c.server, c.port, user, env.password));
        EXPECT_EQ(o.code, ST_CONNECT_FAILED);
        EXPECT_EQ(o.count, 0u);
    }
    EXPECT_EQ(Logins(env, user), 0) << "a login went through";
}

}  // namespace
