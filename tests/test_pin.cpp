/*
 * test_pin.cpp - the pinned certificate: a scripted TLS server on
 * 127.0.0.1 with a self-signed certificate that names only the address,
 * as a local mail bridge has; pinned it counts, by the certificate's or
 * the public key's fingerprint, over TLS from the first byte and after
 * STARTTLS; another certificate on the same port is 2 with nothing sent;
 * unpinned it is 2 as always.  And xmel --show-certificate, which shows it
 * and sends nothing.
 */
/* ctest: unit */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mailcheck/check.h"
#include "settings/extras.h"
#include "settings/settings.h"
#include "shell/shell.h"
#include "support/app_harness.h"
#include "support/mail_server.h"
#include "support/profile_image.h"
#include "support/server_check.h"
#include "support/startup_child.h"
#include "support/test_certs.h"

using namespace mailtest;

namespace {

// Turns the hex digits of a fingerprint into capitals and keeps its prefix in lower case:
// "sha256:ab12" becomes "sha256:AB12". The whole string is raised first, then its first 7
// characters are replaced by the literal prefix. A string shorter than 7 characters makes substr
// throw.
std::string Upper(std::string s) {
    // toupper is undefined for negative values other than EOF, hence the step through unsigned
    // char.
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return "sha256:" + s.substr(7);
}

// The greeting already lists the capabilities, so the script expects no CAPABILITY command: a1 is
// the login and a2 the STATUS. The last line read gets no answer.
const std::vector<Step> kImapsCount = {Send("* OK [CAPABILITY IMAP4rev1] bridge\r\n"),
                                       ReadLine(),
                                       Send("a1 OK in\r\n"),
                                       ReadLine(),
                                       Send("* STATUS INBOX (UNSEEN 3)\r\na2 OK\r\n"),
                                       ReadLine(),
                                       Close()};

/* STARTTLS on the plain port, as the bridge offers it. */
std::vector<Step> StarttlsCount() {
    // The first list is in clear text, the second runs inside TLS. Capabilities heard before the
    // handshake no longer count, so the client asks again and the tags move on: a1 STARTTLS, a2
    // CAPABILITY, a3 login, a4 STATUS.
    return Join({Send("* OK [CAPABILITY IMAP4rev1 STARTTLS] bridge\r\n"), ReadLine(), Send("a1 OK go\r\n"), StartTls()},
                {ReadLine(), Send("* CAPABILITY IMAP4rev1\r\na2 OK\r\n"), ReadLine(), Send("a3 OK in\r\n"), ReadLine(),
                 Send("* STATUS INBOX (UNSEEN 3)\r\na4 OK\r\n"), ReadLine(), Close()});
}

class Pin : public TlsCheckTest {
protected:
    // Takes port and login from the scripted server, but lets the test choose scheme and host,
    // which decide between TLS from the first byte and STARTTLS. An empty pin leaves the
    // certificate field empty, which is the unpinned check.
    CHECKREPORT CheckPinned(ScriptedServer& srv, const char* server, const std::string& pin) {
        CHECKFIELDS pf = srv.Fields();
        snprintf(pf.szServer, sizeof pf.szServer, "%s", server);
        snprintf(pf.szCertificate, sizeof pf.szCertificate, "%s", pin.c_str());
        return ExpectNothingLeft(srv, CheckServer(srv, pf)).cr;
    }
};

TEST_F(Pin, ThePinnedCertificateCountsInPlaceOfTheRootsAndTheName) {
    const std::string cert = FingerprintOf(Pki().bridge.certFile, false);
    const std::string key = FingerprintOf(Pki().bridge.certFile, true);
    // 7 characters of "sha256:" and 64 hex digits for the 32 bytes of the hash; Upper relies on
    // that prefix length.
    ASSERT_EQ(cert.size(), 71u);
    struct Case {
        const char* what;
        std::vector<Step> script;
        const char* server;
        std::string pin;
    } cases[] = {
        {"TLS from the first byte, the certificate", kImapsCount, "imaps://127.0.0.1", cert},
        {"the public key, in capitals", kImapsCount, "imaps://127.0.0.1", Upper(key)},
        {"a name the certificate does not hold", kImapsCount, "imaps://localhost", cert},
        {"after STARTTLS", StarttlsCount(), "imap://127.0.0.1", cert},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a server of its own, because a script is played from its greeting to its
        // close by one check.
        ScriptedServer srv(c.script, &Pki().bridge);
        CHECKREPORT cr = CheckPinned(srv, c.server, c.pin);
        EXPECT_EQ(cr.ulCode, ST_OK) << cr.szWords;
        // The 3 comes from "UNSEEN 3" in the script, so the conversation got past the login to the
        // STATUS reply.
        EXPECT_EQ(cr.ulCount, 3u);
    }
}

TEST_F(Pin, AnyOtherCertificateIsTwoWithNothingSent) {
    const std::string pin = FingerprintOf(Pki().bridge.certFile, false);
    // The second case shows that a pin replaces the usual verification rather than adding to it: a
    // chain to a trusted root does not help when the fingerprint differs.
    struct Case {
        const char* what;
        const TlsIdentity* id;
        std::string pin;
    } cases[] = {
        {"another self-signed certificate on the port", &Pki().otherBridge, pin},
        {"a certificate the roots trust, not the pinned one", &Pki().good, pin},
        {"no pin: the self-signed one as always", &Pki().bridge, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer srv(kImapsCount, c.id);
        CHECKREPORT cr = CheckPinned(srv, "imaps://127.0.0.1", c.pin);
        EXPECT_EQ(cr.ulCode, ST_CONNECT_FAILED);
        EXPECT_EQ(srv.Received(), "") << "something went out";
    }
    /* After STARTTLS: only STARTTLS went out. */
    ScriptedServer srv(StarttlsCount(), &Pki().otherBridge);
    CHECKREPORT cr = CheckPinned(srv, "imap://127.0.0.1", pin);
    EXPECT_EQ(cr.ulCode, ST_CONNECT_FAILED);
    // The whole list is compared, so even the a2 CAPABILITY that follows an accepted handshake
    // would fail this.
    EXPECT_EQ(srv.Commands(), (std::vector<std::string>{"a1 STARTTLS"}));
}

TEST_F(Pin, ShowCertificatePrintsItAndThePinCommandAndSendsNothing) {
    ScriptedServer srv({Send("* OK [CAPABILITY IMAP4rev1 STARTTLS] bridge\r\n"), ReadLine(), Send("x1 OK go\r\n"),
                        StartTls(), Silence()},
                       &Pki().bridge);
    xmeltest::TempDir dir;
    std::string profile = dir.File("bridge.ini");
    SETTINGS rec{};
    snprintf(rec.szServer, sizeof rec.szServer, "imap://127.0.0.1");
    snprintf(rec.szPort, sizeof rec.szPort, "%u", static_cast<unsigned>(srv.Port()));
    snprintf(rec.szUser, sizeof rec.szUser, "me");
    const uint8_t* pb = reinterpret_cast<const uint8_t*>(&rec);
    // The profile holds the first 808 bytes of the record as they lie in memory; fields not set
    // above are zero.
    xmeltest::WriteBytes(profile, xmeltest::CompactProfile({{"XMELS", {{"XMELS", xmeltest::ByteVec(pb, pb + 808)}}}}));
    xmeltest::ByteVec before = xmeltest::ReadBytes(profile);

    xmeltest::ChildOutcome o = xmeltest::RunInChild([&](int fd) {
        // Standard output of the child goes to the harness's descriptor, so what XmelMain prints
        // ends up in o.data.
        dup2(fd, 1);
        std::vector<std::string> storage{"xmel", "--show-certificate", profile};
        std::vector<char*> argv;
        // argv points into the strings of storage, which must therefore not change or go away
        // before XmelMain returns. The closing null is not counted in argc, which is 3.
        for (std::string& a : storage) argv.push_back(a.data());
        argv.push_back(nullptr);
        return XmelMain(static_cast<int>(storage.size()), argv.data());
    });
    ASSERT_TRUE(o.exited) << xmeltest::Describe(o);
    EXPECT_EQ(o.code, 0);
    const std::string cert = FingerprintOf(Pki().bridge.certFile, false);
    // Each part is searched for on its own, so their order is not checked, and of the two dates
    // only the labels are.
    for (const std::string& part :
         {std::string("imap://127.0.0.1 port ") + rec.szPort + " shows this certificate:\n",
          std::string("subject: CN = 127.0.0.1\n"), std::string("issuer: CN = 127.0.0.1\n"),
          std::string("valid from: "), std::string("valid until: "), "certificate: " + cert + "\n",
          "public key: " + FingerprintOf(Pki().bridge.certFile, true) + "\n",
          "  xmel --set certificate=" + cert + " " + profile + "\n"})
        EXPECT_NE(o.data.find(part), std::string::npos) << part << " in:\n" << o.data;
    EXPECT_TRUE(srv.Finish());
    EXPECT_EQ(srv.Commands(), (std::vector<std::string>{"x1 STARTTLS"})) << "more than STARTTLS went out";
    // The pin command is only printed for the user to run; the profile must stay the same byte for
    // byte.
    EXPECT_EQ(xmeltest::ReadBytes(profile), before) << "the profile changed";
}

}  // namespace
