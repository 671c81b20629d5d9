/*
 * test_tls_reuse.cpp - what TLS keeps from one check to the next: the
 * one context with its trusted roots, read once and again after a day,
 * and the session of the last server, resumed by its next check and by no
 * other.
 *
 * Scripted TLS servers on loopback, as in test_pop3_tls.cpp.  Servers
 * with shared tickets seal their tickets with one key, so each would
 * resume a session that another handed out: whether the client offers it
 * is what the tests look at.  The age of the context runs on a clock of
 * the test's own.
 */
/* ctest: unit */
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include "mailcheck/check.h"
#include "platform/sockets.h"
#include "support/mail_server.h"
#include "support/server_check.h"
#include "support/test_certs.h"

using namespace mailtest;

namespace {

constexpr uint64_t kDayMs = 24ull * 60 * 60 * 1000;

std::atomic<uint64_t> g_ms{1000};
uint64_t TestMs() { return g_ms.load(); }

class TlsReuse : public TlsCheckTest {
protected:
    void SetUp() override {
        TlsCheckTest::SetUp();
        g_ms.store(1000);
        sock_set_test_tls_clock(TestMs);
    }
    void TearDown() override {
        sock_set_test_tls_clock(nullptr);
        TrustTestCa();
        TlsCheckTest::TearDown();
    }

    /* A good check of a fresh server with shared tickets on port (0: a
     * free one); whether it was offered a session and resumed it. */
    struct Seen {
        USHORT port;
        bool offered;
        bool resumed;
    };
    Seen GoodCheck(const char* server, USHORT port, ULONG count) {
        TlsIdentity id = Pki().good;
        id.sharedTickets = true;
        ScriptedServer srv(GoodScript("+OK " + std::to_string(count) + " 100\r\n"), &id, false, port);
        CheckOutcome o = CheckOnTlsPort(srv, server);
        EXPECT_EQ(o.code, ST_OK);
        EXPECT_EQ(o.count, count);
        return {srv.Port(), srv.SessionOffered(), srv.Resumed()};
    }

    std::filesystem::path Folder(const char* name) {
        std::filesystem::path dir = std::filesystem::path(Pki().dir) / name;
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        return dir;
    }
};

TEST_F(TlsReuse, TheNextCheckOfTheSameServerResumesItsSession) {
    Seen first = GoodCheck("localhost", 0, 3);
    EXPECT_FALSE(first.offered) << "the first check has nothing to offer";
    Seen second = GoodCheck("localhost", first.port, 4);
    EXPECT_TRUE(second.offered);
    EXPECT_TRUE(second.resumed);
    Seen third = GoodCheck("localhost", first.port, 5);
    EXPECT_TRUE(third.resumed) << "the resumed check's own ticket is kept in turn";
}

TEST_F(TlsReuse, ASessionIsNeverOfferedToAnotherServerAndGoesWhenTheSettingsChange) {
    struct Case {
        const char* name;
        const char* server; /* the other check's server text */
        bool samePort;
    };
    const Case cases[] = {
        {"the same address and port under another name", "127.0.0.1", true},
        {"the same name on another port", "localhost", false},
        {"an address on another port", "127.0.0.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Seen kept = GoodCheck("localhost", 0, 1);
        Seen other = GoodCheck(c.server, c.samePort ? kept.port : 0, 2);
        EXPECT_FALSE(other.offered) << "a session went to another server";
        Seen back = GoodCheck("localhost", kept.port, 3);
        EXPECT_FALSE(back.offered) << "the old server's session outlived the change";
    }
}

TEST_F(TlsReuse, ASessionAcceptedByAPinIsNeverResumedWithoutIt) {
    /* A certificate by the trusted CA for another name: pinned it
     * passes; without the pin the name check refuses it, and a session
     * from the pinned check must not carry it past that check. */
    TlsIdentity id = Pki().wrongName;
    id.sharedTickets = true;
    const std::string pin = FingerprintOf(id.certFile, false);
    USHORT port;
    {
        ScriptedServer srv(GoodScript("+OK 2 20\r\n"), &id);
        port = srv.Port();
        EXPECT_EQ(CheckOnTlsPort(srv, "localhost", pin.c_str()).code, ST_OK);
    }
    {
        ScriptedServer srv(GoodScript("+OK 2 20\r\n"), &id, false, port);
        EXPECT_EQ(CheckOnTlsPort(srv, "localhost").code, ST_CONNECT_FAILED) << "resumed past the name check";
        EXPECT_FALSE(srv.SessionOffered());
    }
}

TEST_F(TlsReuse, RootsAreReadOncePerContextAndAgainWhenItIsADayOld) {
    /* A bundle of its own: the new file is a new setting, so the first
     * check makes a context of its own. */
    std::filesystem::path bundle = Folder("own-bundle") / "roots.pem";
    std::filesystem::copy_file(Pki().caFile, bundle);
    setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    const TlsIdentity& id = Pki().good;
    auto check = [&](ULONG expected) {
        ScriptedServer srv(GoodScript("+OK 7 70\r\n"), &id);
        return CheckOnTlsPort(srv, "localhost").code == expected;
    };
    EXPECT_TRUE(check(ST_OK));
    /* The trust store changes on disk: the test CA is gone. */
    std::FILE* f = std::fopen(bundle.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_TRUE(check(ST_OK)) << "the roots were read again within the day";
    g_ms.store(1000 + kDayMs - 1);
    EXPECT_TRUE(check(ST_OK));
    g_ms.store(1000 + kDayMs);
    EXPECT_TRUE(check(ST_CONNECT_FAILED)) << "a day-old context kept its roots";
    /* Another trust setting is a new context at once. */
    g_ms.store(1000 + kDayMs + 1);
    setenv("SSL_CERT_FILE", Pki().caFile.c_str(), 1);
    EXPECT_TRUE(check(ST_OK));
}

TEST_F(TlsReuse, RootsComeFromTheHashedDirectoryWithoutABundle) {
    /* The CA under its hashed name only, as c_rehash lays out
     * /etc/ssl/certs; nothing names a bundle file. */
    std::FILE* in = std::fopen(Pki().caFile.c_str(), "r");
    ASSERT_NE(in, nullptr);
    X509* ca = PEM_read_X509(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    ASSERT_NE(ca, nullptr);
    char name[16];
    snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca));
    X509_free(ca);
    std::filesystem::path hashed = Folder("hashed");
    std::filesystem::copy_file(Pki().caFile, hashed / name);
    unsetenv("SSL_CERT_FILE");
    setenv("SSL_CERT_DIR", hashed.c_str(), 1);

    const TestPki& pki = Pki();
    ScriptedServer good(GoodScript("+OK 8 80\r\n"), &pki.good);
    CheckOutcome o = CheckOnTlsPort(good, "localhost");
    EXPECT_EQ(o.code, ST_OK);
    EXPECT_EQ(o.count, 8u);
    ScriptedServer wrong(GoodScript("+OK 8 80\r\n"), &pki.wrongName);
    EXPECT_EQ(CheckOnTlsPort(wrong, "localhost").code, ST_CONNECT_FAILED) << "the name check still holds";
    ScriptedServer self(GoodScript("+OK 8 80\r\n"), &pki.selfSigned);
    EXPECT_EQ(CheckOnTlsPort(self, "localhost").code, ST_CONNECT_FAILED);
}

}  // namespace
