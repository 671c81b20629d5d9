/*
 * test_pop3_tls.cpp - POP3 over TLS against scripted TLS servers on
 * loopback (OpenSSL on the server side too), with certificates of a
 * throwaway CA that the tests trust through SSL_CERT_FILE.
 *
 * The servers listen on free ports, which the platform layer's test-only
 * setting sock_set_test_tls_port turns into TLS ports as 995 is; one test
 * uses port 995 itself when it can bind it.  A failed handshake or
 * certificate check must end the check with code 2 before a single
 * command goes out, and nothing may fall back to plain text.
 */
/* ctest: unit */
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "mailcheck/check.h"
#include "platform/sockets.h"
#include "support/mail_server.h"
#include "support/server_check.h"
#include "support/test_certs.h"

using namespace mailtest;

namespace {

class Pop3Tls : public TlsCheckTest {
protected:
    CheckOutcome Check(ScriptedServer& srv, const char* server) { return CheckOnTlsPort(srv, server); }
};

TEST_F(Pop3Tls, GoodCertificateGivesTheCountByNameAndByAddress) {
    const TestPki& pki = Pki();
    {
        ScriptedServer srv(GoodScript("+OK 3 4521\r\n"), &pki.good);
        CheckOutcome o = Check(srv, "localhost");
        EXPECT_EQ(o.code, ST_OK);
        EXPECT_EQ(o.count, 3u);
        EXPECT_TRUE(srv.HandshakeDone());
        EXPECT_EQ(srv.Commands(), (std::vector<std::string>{"CAPA", "USER tester", "PASS *", "STAT", "QUIT"}));
        EXPECT_TRUE(srv.SawPassword("placeholder-pw"));
        EXPECT_EQ(srv.Sni(), "localhost");
    }
    {
        ScriptedServer srv(GoodScript("+OK 4 1\r\n"), &pki.good);
        CheckOutcome o = Check(srv, "127.0.0.1");
        EXPECT_EQ(o.code, ST_OK);
        EXPECT_EQ(o.count, 4u);
        EXPECT_EQ(srv.Sni(), "") << "an address literal sends no server name";
    }
}

TEST_F(Pop3Tls, GoodCertificateOverIPv6) {
    ScriptedServer srv(GoodScript("+OK 6 1\r\n"), &Pki().good, true);
    if (!srv.Listening()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    CheckOutcome o = Check(srv, "::1");
    EXPECT_EQ(o.code, ST_OK);
    EXPECT_EQ(o.count, 6u);
    EXPECT_EQ(srv.Sni(), "");
}

struct BadPeerCase {
    const char* name;
    const TlsIdentity* identity; /* null: a plain-text server on the TLS port */
    const char* server;
};

TEST_F(Pop3Tls, BadPeerGivesTwoBeforeAnyCommand) {
    const TestPki& pki = Pki();
    TlsIdentity oldTls = pki.good;
    oldTls.maxVersion = TLS1_1_VERSION;
    const BadPeerCase cases[] = {
        {"certificate for another name", &pki.wrongName, "localhost"},
        {"name only in the common name", &pki.cnOnly, "localhost"},
        {"certificate without the address", &pki.wrongName, "127.0.0.1"},
        {"self-signed certificate", &pki.selfSigned, "localhost"},
        {"expired certificate", &pki.expired, "localhost"},
        {"certificate not valid yet", &pki.notYet, "localhost"},
        {"server that speaks only TLS 1.1", &oldTls, "localhost"},
        {"plain text on the TLS port", nullptr, "localhost"},
    };
    for (const BadPeerCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer srv(GoodScript("+OK 3 3\r\n"), c.identity);
        CheckOutcome o = Check(srv, c.server);
        EXPECT_EQ(o.code, ST_CONNECT_FAILED);
        EXPECT_EQ(o.count, 0u);
        EXPECT_FALSE(srv.HandshakeDone());
        std::string got = srv.Received();
        EXPECT_EQ(got.find("USER"), std::string::npos) << "a command went out";
        EXPECT_EQ(got.find("PASS"), std::string::npos) << "a command went out";
        if (!c.identity) {
            /* The plain server read the client's first TLS record and
             * nothing after it. */
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(static_cast<unsigned char>(got[0]), 0x16u) << "not a TLS handshake record";
        } else {
            EXPECT_TRUE(got.empty());
        }
        EXPECT_TRUE(srv.ClientClosed());
    }
}

TEST_F(Pop3Tls, ServerThatNeverStartsTheHandshakeGivesTwoAtTheLimit) {
    /* A plain server that accepts and says nothing: the client's hello
     * goes unanswered. */
    ScriptedServer srv({Silence()});
    CheckOutcome o = Check(srv, "localhost");
    EXPECT_EQ(o.code, ST_CONNECT_FAILED);
}

TEST_F(Pop3Tls, RepliesSplitAndMergedAcrossRecords) {
    const TlsIdentity& id = Pki().good;
    {
        SCOPED_TRACE("split");
        ScriptedServer srv({Send("+OK"), Pause(30), Send(" ready\r"), Pause(30), Send("\n"), ReadLine(), Send("+"),
                            Pause(30), Send("OK\r\n"), ReadLine(), Send("+OK\r\n"), ReadLine(), Send("+OK"), Pause(30),
                            Send(" 12 1200\r\n"), ReadLine(), Send("+OK\r\n"), Close()},
                           &id);
        CheckOutcome o = Check(srv, "localhost");
        EXPECT_EQ(o.code, ST_OK);
        EXPECT_EQ(o.count, 12u);
    }
    {
        SCOPED_TRACE("merged");
        ScriptedServer srv({Send("+OK\r\n-ERR\r\n+OK\r\n+OK\r\n+OK 13 1\r\n+OK\r\n"), ReadLine(), ReadLine(),
                            ReadLine(), ReadLine(), Close()},
                           &id);
        CheckOutcome o = Check(srv, "localhost");
        EXPECT_EQ(o.code, ST_OK);
        EXPECT_EQ(o.count, 13u);
    }
    {
        SCOPED_TRACE("one byte per record, sent at once");
        ScriptedServer srv({Drip("+OK ready\r\n", 0), ReadLine(), Drip("+OK\r\n", 0), ReadLine(), Drip("+OK\r\n", 0),
                            ReadLine(), Drip("+OK 14 1\r\n", 0), ReadLine(), Drip("+OK\r\n", 0), Close()},
                           &id);
        CheckOutcome o = Check(srv, "localhost");
        EXPECT_EQ(o.code, ST_OK);
        EXPECT_EQ(o.count, 14u);
    }
}

struct TlsHostileCase {
    const char* name;
    std::vector<Step> script;
    ULONG code;
    ULONG count;
};

TEST_F(Pop3Tls, HostileServersBehindTls) {
    const std::string endless(50000, 'A');
    const TlsHostileCase cases[] = {
        {"silence after the handshake", {Silence()}, ST_GREETING_REJECTED, 0},
        {"silence at STAT",
         {Send("+OK\r\n"), ReadLine(), Send("+OK\r\n"), ReadLine(), Send("+OK\r\n"), ReadLine(), Silence()},
         ST_STAT_REJECTED,
         0},
        {"endless greeting", {Send(endless), Silence()}, ST_GREETING_REJECTED, 0},
        {"reset at USER", {Send("+OK\r\n"), ReadLine(), Reset()}, ST_USER_REJECTED, 0},
        {"closing alert at PASS",
         {Send("+OK\r\n"), ReadLine(), Send("+OK\r\n"), ReadLine(), Close()},
         ST_PASS_REJECTED,
         0},
        /* A partial line ends with an orderly close, which in TLS is the
         * closing alert; a stream cut without it may have been truncated
         * by anyone on the way, so it is an error. */
        {"partial STAT line, then the closing alert",
         {Send("+OK\r\n"), ReadLine(), Send("+OK\r\n"), ReadLine(), Send("+OK\r\n"), ReadLine(), Send("+OK 2 2\r"),
          Close()},
         ST_OK,
         2},
        {"partial STAT line, then the connection cut",
         {Send("+OK\r\n"), ReadLine(), Send("+OK\r\n"), ReadLine(), Send("+OK\r\n"), ReadLine(), Send("+OK 2 2\r"),
          Cut()},
         ST_STAT_REJECTED,
         0},
        {"cut at QUIT",
         {Send("+OK\r\n"), ReadLine(), Send("+OK\r\n"), ReadLine(), Send("+OK\r\n"), ReadLine(), Send("+OK 5 5\r\n"),
          ReadLine(), Cut()},
         ST_OK,
         5},
    };
    for (const TlsHostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer srv(c.script, &Pki().good);
        CheckOutcome o = Check(srv, "localhost");
        EXPECT_EQ(o.code, c.code);
        EXPECT_EQ(o.count, c.count);
    }
}

/* Inside TLS the list is asked there; the login and STAT go out in one
 * record where it names PIPELINING and USER, and behind QUIT the session
 * ends with the closing alert, without waiting for QUIT's reply (the
 * server here says nothing until the check is over). */
TEST_F(Pop3Tls, LoginSentAheadAndTheSessionClosedInOrderBehindQuit) {
    CHECKLIMITS pl = ShortLimits(60000, 60000);
    SetCheckLimits(&pl);
    ScriptedServer srv(
        {OwnCapa(), Send("+OK ready\r\n"), ReadLine(), Send("+OK\r\nUSER\r\nPIPELINING\r\n.\r\n"), ReadLine(),
         ReadLine(), ReadLine(), Send("+OK\r\n+OK\r\n+OK 4 40\r\n"), ReadLine(), Hold(), Silence()},
        &Pki().good);
    sock_set_test_tls_port(srv.Port());
    CHECKFIELDS pf = srv.Fields();
    snprintf(pf.szServer, sizeof pf.szServer, "localhost");
    CheckOutcome o = RunCheck(pf);
    srv.Release();
    EXPECT_TRUE(srv.Finish());
    EXPECT_EQ(o.code, ST_OK);
    EXPECT_EQ(o.count, 4u);
    EXPECT_EQ(srv.Commands(), (std::vector<std::string>{"CAPA", "USER tester", "PASS *", "STAT", "QUIT"}));
    EXPECT_TRUE(srv.ClosedInOrder()) << "no closing alert behind QUIT";
}

TEST_F(Pop3Tls, OtherPortsStayPlain) {
    /* Without the test setting a free port is plain: a TLS server there
     * sees a POP3 client that waits for a greeting, not a hello. */
    ScriptedServer srv(GoodScript("+OK 1 1\r\n"));
    CHECKFIELDS pf = srv.Fields();
    CheckOutcome o;
    RunBounded([&] { o.code = CheckMailbox(&pf, &o.count); }, 20000);
    EXPECT_EQ(o.code, ST_OK);
    EXPECT_EQ(o.count, 1u);
    srv.Finish();
    EXPECT_TRUE(sock_is_tls_port(995));
    EXPECT_FALSE(sock_is_tls_port(110));
}

TEST_F(Pop3Tls, PortNineNinetyFiveItselfSpeaksTls) {
    ScriptedServer srv(GoodScript("+OK 7 7\r\n"), &Pki().good, false, 995);
    if (!srv.Listening()) GTEST_SKIP() << "port 995 on 127.0.0.1 cannot be bound here (not root, or in use)";
    CHECKFIELDS pf = srv.Fields();
    snprintf(pf.szServer, sizeof pf.szServer, "localhost");
    CheckOutcome o;
    RunBounded([&] { o.code = CheckMailbox(&pf, &o.count); }, 20000);
    EXPECT_EQ(o.code, ST_OK);
    EXPECT_EQ(o.count, 7u);
    srv.Finish();
    EXPECT_TRUE(srv.HandshakeDone());
}

}  // namespace
