/*
 * dovecot.h - the private Dovecot instance that scripts/dovecot.sh
 * starts, as the tests see it: its addresses and ports from the
 * environment, and its script for mailboxes and the login count.
 *
 * A test that needs it starts with XMEL_DOVECOT_OR_SKIP(env): without the
 * variables the test is skipped with the reason, unless
 * XMEL_REQUIRE_SERVICES=1 (CI), where it fails.  Test programs run side
 * by side against one instance, so each test keeps to a mailbox of its
 * own (MakeMailbox).
 */
#ifndef XMEL_TEST_DOVECOT_H
#define XMEL_TEST_DOVECOT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mailcheck/check.h"
#include "support/need_service.h"

namespace mailtest {

struct DovecotEnv {
    std::string dir, script;
    std::string host, host6; /* host6 empty without IPv6 loopback */
    std::string plainHost;   /* the address where the plain port offers no STLS */
    std::string port, tlsPort;
    std::string imapPort, imapsPort; /* empty without dovecot-imapd */
    std::string user, password;
    std::string caFile;
    std::string wrongNameHost, selfSignedHost, expiredHost;
    std::string token;      /* an OAuth2 access token of the user */
    std::string tokensFile; /* the tokens the server takes ("TOKEN USER" lines) */
};

/* false when the variables are not set (no instance running). */
bool LoadDovecotEnv(DovecotEnv* env);

/* A user of the instance with n messages and the instance's password
 * (made or refilled); false when the script failed. */
bool MakeMailbox(const DovecotEnv& env, const std::string& user, int n);
/* Delivers n more messages to user, keeping the ones there (subjects
 * "arrived 1" to "arrived n"); false when the script failed. */
bool AddMessages(const DovecotEnv& env, const std::string& user, int n);
/* Marks n of user's messages \Seen, as a mail program that read them
 * would; false when the script failed (fewer than n unread). */
bool MarkSeen(const DovecotEnv& env, const std::string& user, int n);
/* One new message for user, as a delivery agent leaves it; false when
 * the script failed. */
bool Deliver(const DovecotEnv& env, const std::string& user);
/* An instance of the test's own in dir (an empty folder) with user's
 * mailbox of n messages, and its variables in *out; false when it could
 * not start.  RestartInstance stops and starts it on the same ports,
 * StopInstance stops it. */
bool StartInstance(const DovecotEnv& env, const std::string& dir, int n, DovecotEnv* out);
bool RestartInstance(const DovecotEnv& env);
void StopInstance(const DovecotEnv& env);

/* Logins of user that the server logged so far. */
int Logins(const DovecotEnv& env, const std::string& user);

/* The server's log line of each login of user (", TLS" in it for a
 * login inside TLS), waiting up to 5 s for the n-th. */
std::vector<std::string> LoginLines(const DovecotEnv& env, const std::string& user, size_t n);
/* The server's log line of each session of user that ended with the
 * client's QUIT or LOGOUT ("Disconnected: Logged out"; service "pop3" or
 * "imap"), waiting up to 5 s for the n-th. */
std::vector<std::string> LoggedOutLines(const DovecotEnv& env, const std::string& service, const std::string& user,
                                        size_t n);

/* Fields for a check of the instance. */
CHECKFIELDS DovecotFields(const DovecotEnv& env, const std::string& server, const std::string& port,
                          const std::string& user, const std::string& password);

}  // namespace mailtest

#define XMEL_DOVECOT_OR_SKIP(env)                                                                   \
    do {                                                                                            \
        if (!mailtest::LoadDovecotEnv(&(env))) {                                                    \
            if (::xmeltest::ServicesRequired())                                                     \
                FAIL() << "XMEL_DOVECOT_* not set: run the tests under scripts/dovecot.sh run";     \
            GTEST_SKIP() << "no Dovecot instance (XMEL_DOVECOT_* not set; see scripts/dovecot.sh)"; \
        }                                                                                           \
    } while (0)

/* The same, and the instance must serve IMAP too (dovecot-imapd). */
#define XMEL_DOVECOT_IMAP_OR_SKIP(env)                                                                        \
    do {                                                                                                      \
        XMEL_DOVECOT_OR_SKIP(env);                                                                            \
        if ((env).imapPort.empty()) {                                                                         \
            if (::xmeltest::ServicesRequired()) FAIL() << "the Dovecot instance has no IMAP (dovecot-imapd)"; \
            GTEST_SKIP() << "the Dovecot instance has no IMAP (install dovecot-imapd)";                       \
        }                                                                                                     \
    } while (0)

#endif
