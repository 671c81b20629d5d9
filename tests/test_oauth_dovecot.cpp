/*
 * test_oauth_dovecot.cpp - XOAUTH2 and OAUTHBEARER against the real
 * Dovecot of scripts/dovecot.sh, whose oauth2 passdb asks the instance's
 * own token service about each token: the token comes from a password
 * command, as a user's sign-in helper would print it, over IMAP and POP3,
 * a long token, and a token the service does not know.  (Dovecot 2.3 takes
 * a SASL response of at most about 8 KiB, "Authentication response too
 * large"; longer tokens are tested against scripted servers.)
 */
/* ctest: services */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "mailcheck/check.h"
#include "mailcheck/sasl.h"
#include "support/app_harness.h"
#include "support/dovecot.h"
#include "support/mail_server.h"

using namespace mailtest;

namespace {

class OAuthDovecot : public ::testing::Test {
protected:
    void SetUp() override {
        if (!LoadDovecotEnv(&env_)) return;
        setenv("SSL_CERT_FILE", env_.caFile.c_str(), 1);
        setenv("SSL_CERT_DIR", env_.dir.c_str(), 1);
    }
    /* A check of the instance's user with the token a command prints (the
     * token sits in a file of the test's own, never on a command line). */
    CHECKREPORT Check(const std::string& server, const std::string& port, ULONG ulAuth, const std::string& token) {
        std::string file = dir_.File("token");
        std::ofstream(file) << token << "\n";
        CHECKFIELDS pf = DovecotFields(env_, server, port, env_.user, "");
        snprintf(pf.szPasswordCommand, sizeof pf.szPasswordCommand, "cat %s", file.c_str());
        pf.ulAuth = ulAuth;
        CHECKREPORT cr{};
        EXPECT_TRUE(RunBounded([&] { CheckMailboxEx(&pf, &cr); }, 60000));
        return cr;
    }
    DovecotEnv env_;
    xmeltest::TempDir dir_;
};

TEST_F(OAuthDovecot, TokenFromACommandCountsOverImapAndPop3) {
    XMEL_DOVECOT_OR_SKIP(env_);
    ASSERT_FALSE(env_.token.empty()) << "the instance has no token service";
    ASSERT_FALSE(env_.imapPort.empty()) << "the instance has no IMAP";
    /* A token of 5 KiB (6.8 KiB in base64), known to the service. */
    std::string big = "big-" + std::string(5000, 'Q');
    std::ofstream(env_.tokensFile, std::ios::app) << big << " " << env_.user << "\n";
    struct Case {
        const char* what;
        std::string server, port;
        ULONG auth;
        std::string token;
    } cases[] = {
        {"IMAP STARTTLS, XOAUTH2", "imap://" + env_.host, env_.imapPort, AUTH_XOAUTH2, env_.token},
        {"IMAP over TLS, OAUTHBEARER", "imaps://localhost", env_.imapsPort, AUTH_OAUTHBEARER, env_.token},
        {"IMAP over TLS, auto", "imaps://" + env_.host, env_.imapsPort, AUTH_AUTO, env_.token},
        {"IMAP, a token of 5 KiB", "imaps://" + env_.host, env_.imapsPort, AUTH_XOAUTH2, big},
        {"POP3 over TLS, XOAUTH2", "pop3s://" + env_.host, env_.tlsPort, AUTH_XOAUTH2, env_.token},
        {"POP3 STLS, OAUTHBEARER", env_.host, env_.port, AUTH_OAUTHBEARER, env_.token},
        {"POP3 over TLS, auto", "pop3s://localhost", env_.tlsPort, AUTH_AUTO, env_.token},
        {"POP3, a token of 5 KiB", "pop3s://" + env_.host, env_.tlsPort, AUTH_OAUTHBEARER, big},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CHECKREPORT cr = Check(c.server, c.port, c.auth, c.token);
        EXPECT_EQ(cr.ulCode, ST_OK) << cr.szWords;
    }
}

TEST_F(OAuthDovecot, AnUnknownTokenIsRejectedWithTheServersWords) {
    XMEL_DOVECOT_OR_SKIP(env_);
    ASSERT_FALSE(env_.imapPort.empty()) << "the instance has no IMAP";
    struct Case {
        const char* what;
        std::string server, port;
        ULONG auth;
        std::string words;
    } cases[] = {
        {"IMAP, OAUTHBEARER", "imaps://" + env_.host, env_.imapsPort, AUTH_OAUTHBEARER,
         "[AUTHENTICATIONFAILED] Authentication failed. (invalid_token)"},
        {"POP3, OAUTHBEARER", "pop3s://" + env_.host, env_.tlsPort, AUTH_OAUTHBEARER,
         "[AUTH] Authentication failed. (invalid_token)"},
        {"IMAP, XOAUTH2", "imaps://" + env_.host, env_.imapsPort, AUTH_XOAUTH2, "[AUTHENTICATIONFAILED]"},
        {"POP3, XOAUTH2", "pop3s://" + env_.host, env_.tlsPort, AUTH_XOAUTH2, "[AUTH]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CHECKREPORT cr = Check(c.server, c.port, c.auth, "not-a-token-the-service-knows");
        EXPECT_EQ(cr.ulCode, ST_PASS_REJECTED);
        EXPECT_EQ(std::string(cr.szWords).rfind(c.words, 0), 0u) << cr.szWords;
    }
}

}  // namespace
