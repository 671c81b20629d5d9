/*
 * server_check.h - the expectations every check of a scripted server
 * shares (the server listened and ended, and the check left no
 * descriptor and no thread behind), and the fixture of the TLS checks.
 */
#ifndef XMEL_TEST_SERVER_CHECK_H
#define XMEL_TEST_SERVER_CHECK_H

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/sockets.h"
#include "support/mail_server.h"
#include "support/test_certs.h"

namespace mailtest {

inline ServerCheck ExpectNothingLeft(const ScriptedServer& srv, ServerCheck sc) {
    EXPECT_TRUE(srv.Listening());
    EXPECT_TRUE(sc.serverEnded) << "the server did not end";
    EXPECT_EQ(sc.fdsLeft, 0) << "a descriptor was left open";
    EXPECT_EQ(sc.threadsLeft, 0) << "a thread besides the server's was left behind";
    return sc;
}

/* The code, count and time of a check. */
inline CheckOutcome Outcome(const ServerCheck& sc) {
    CheckOutcome o;
    o.code = sc.cr.ulCode;
    o.count = sc.cr.ulCount;
    o.ms = sc.ms;
    return o;
}

/* The set-up of the TLS checks against a scripted server: the test CA is
 * trusted, a reply may take a second and a check four. */
class TlsCheckTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { TrustTestCa(); }
    void SetUp() override {
        CHECKLIMITS pl = ShortLimits(1000, 4000);
        SetCheckLimits(&pl);
    }
    void TearDown() override {
        sock_set_test_tls_port(0);
        SetCheckLimits(nullptr);
    }

    /* A check of srv under the given server text (and pinned
     * certificate), with srv's port as a TLS port; the client's socket is
     * closed again afterwards. */
    CheckOutcome CheckOnTlsPort(ScriptedServer& srv, const char* server, const char* pin = "") {
        EXPECT_TRUE(srv.Listening());
        sock_set_test_tls_port(srv.Port());
        CHECKFIELDS pf = srv.Fields();
        snprintf(pf.szServer, sizeof pf.szServer, "%s", server);
        snprintf(pf.szCertificate, sizeof pf.szCertificate, "%s", pin);
        int fds = OpenFds();
        CheckOutcome o = RunCheck(pf);
        EXPECT_TRUE(srv.Finish()) << "the server did not end";
        EXPECT_EQ(OpenFds(), fds) << "a descriptor was left open";
        return o;
    }

    /* One check of srv under the server text (the fixture's own when
     * none is given); afterwards the server has ended, the client's socket
     * is closed and no thread is left. */
    CHECKREPORT Check(ScriptedServer& srv, const char* server = nullptr, BOOL fTlsRequired = FALSE) {
        CHECKFIELDS pf = srv.Fields();
        snprintf(pf.szServer, sizeof pf.szServer, "%s", server != nullptr ? server : defaultServer_);
        pf.fTlsRequired = fTlsRequired;
        return ExpectNothingLeft(srv, CheckServer(srv, pf)).cr;
    }

    const char* defaultServer_ = "127.0.0.1";
};

}  // namespace mailtest

#endif
