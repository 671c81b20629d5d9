/*
 * test_imap_tls.cpp - IMAP over TLS against scripted TLS servers on
 * loopback, with the certificates of a throwaway CA that the tests trust
 * through SSL_CERT_FILE: TLS from the first byte on a port that stands in
 * for 993 (and on 993 itself when the test can bind it), under imaps://,
 * and the certificate faults, which must end the check with 2 before a
 * single command goes out.
 */
/* ctest: unit */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mailcheck/check.h"
#include "support/mail_server.h"
#include "support/server_check.h"
#include "support/test_certs.h"

using namespace mailtest;

namespace {

const std::vector<Step> kGoodImap = {
    Send("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n"), ReadLine(), Send("a1 OK in\r\n"),       ReadLine(),
    Send("* STATUS INBOX (UNSEEN 5)\r\na2 OK\r\n"),           ReadLine(), Send("* BYE\r\na3 OK\r\n"), Close()};

class ImapTls : public TlsCheckTest {
protected:
    void TearDown() override {
        SetTestImapPorts(0, 0);
        TlsCheckTest::TearDown();
    }

    CheckOutcome Check(ScriptedServer& srv, const char* server) {
        CHECKFIELDS pf = srv.Fields();
        snprintf(pf.szServer, sizeof pf.szServer, "%s", server);
        return Outcome(ExpectNothingLeft(srv, CheckServer(srv, pf)));
    }
};

TEST_F(ImapTls, ImplicitTlsByPortAndByScheme) {
    {
        ScriptedServer srv(kGoodImap, &Pki().good);
        SetTestImapPorts(srv.Port(), 0);
        CheckOutcome o = Check(srv, "localhost");
        EXPECT_EQ(o.code, ST_OK);
        EXPECT_EQ(o.count, 5u);
        EXPECT_TRUE(srv.HandshakeDone());
        EXPECT_EQ(srv.Sni(), "localhost");
        EXPECT_EQ(srv.Commands(), (std::vector<std::string>{"a1 LOGIN \"tester\" \"placeholder-pw\"",
                                                            "a2 STATUS \"INBOX\" (UNSEEN)", "a3 LOGOUT"}));
    }
    SetTestImapPorts(0, 0);
    {
        ScriptedServer srv(kGoodImap, &Pki().good);
        CheckOutcome o = Check(srv, "imaps://127.0.0.1");
        EXPECT_EQ(o.code, ST_OK);
        EXPECT_EQ(o.count, 5u);
        EXPECT_EQ(srv.Sni(), "") << "an address sends no server name";
    }
}

TEST_F(ImapTls, BadCertificateOrPlainServerGivesTwoBeforeAnyCommand) {
    const TestPki& pki = Pki();
    const struct {
        const char* name;
        const TlsIdentity* id;
    } cases[] = {
        {"wrong name", &pki.wrongName}, {"self-signed", &pki.selfSigned}, {"expired", &pki.expired},
        {"not yet valid", &pki.notYet}, {"plain IMAP", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer srv(c.id ? kGoodImap : std::vector<Step>{Send("* OK ready\r\n"), Silence()}, c.id);
        CheckOutcome o = Check(srv, "imaps://localhost");
        EXPECT_EQ(o.code, ST_CONNECT_FAILED);
        EXPECT_EQ(srv.Received().find("placeholder-pw"), std::string::npos) << "the password went out";
    }
}

TEST_F(ImapTls, PortNineNinetyThreeItselfSpeaksImapOverTls) {
    ScriptedServer srv(kGoodImap, &Pki().good, false, 993);
    if (!srv.Listening()) GTEST_SKIP() << "port 993 on 127.0.0.1 cannot be bound here (not root, or in use)";
    CheckOutcome o = Check(srv, "localhost");
    EXPECT_EQ(o.code, ST_OK);
    EXPECT_EQ(o.count, 5u);
    EXPECT_TRUE(srv.HandshakeDone());
}

}  // namespace
