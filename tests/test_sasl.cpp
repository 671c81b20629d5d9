/*
 * test_sasl.cpp - XOAUTH2, OAUTHBEARER and PLAIN against scripted servers
 * on loopback, over TLS with the throwaway CA's certificates: the lines
 * as providers want them (IMAP with and without SASL-IR, POP3 always in
 * two lines), the failure challenges answered, a token over 8 KiB, the
 * mechanism chosen from what the server lists after TLS, and nothing of
 * it on a connection without TLS.
 *
 * The expected lines are made here with OpenSSL's base64, apart from the
 * program's own.  The lines the servers received are compared, never
 * printed: they hold the test's token.
 */
/* ctest: unit */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "mailcheck/check.h"
#include "mailcheck/sasl.h"
#include "support/mail_server.h"
#include "support/server_check.h"
#include "support/test_certs.h"

using namespace mailtest;

namespace {

// Each server test builds a ScriptedServer from a list of steps, runs one check through the
// fixture's Check(), then compares the report and the lines the server recorded. Most tests are
// tables of cases; where an expected line carries the server's port, it is made after that server
// exists. The token travels from here through Check() as the secret and through the helpers below
// into the expected lines, so both sides start from the same text. A last test calls the parsing
// and choosing functions directly, with no server.
const std::string kToken = "ya29.test-token-0123456789";

// Base64 on one line, without line breaks, as a protocol line needs it. Empty input gives an empty
// string.
std::string B64(const std::string& raw) {
    // Four characters for each three bytes begun, plus one because EVP_EncodeBlock also writes a
    // closing NUL. For 8 bytes that is 4 * 3 + 1 = 13.
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
    // The returned length leaves out the NUL, so this cuts it off: 13 becomes 12. Left in, it
    // would make every comparison fail.
    out.resize(static_cast<size_t>(n));
    return out;
}

// The separators are octal escapes, which end after three digits. A hex escape would take the "a"
// of "auth" as one more digit.
std::string XOAuth2(const std::string& token) { return B64("user=tester\001auth=Bearer " + token + "\001\001"); }
// Takes the port because the message names the server it is meant for, and that port is known once
// the ScriptedServer is up. The token is always kToken, so a case with another token can't use
// this helper.
std::string OAuthBearer(USHORT port) {
    return B64("n,a=tester,\001host=127.0.0.1\001port=" + std::to_string(port) + "\001auth=Bearer " + kToken +
               "\001\001");
}
// The status is a quoted number here and a word in the next challenge; the tests expect either one
// in parentheses after the server's own words.
const std::string kGmailChallenge =
    B64("{\"status\":\"400\",\"schemes\":\"Bearer\",\"scope\":\"https://mail.google.com/\"}");
const std::string kBearerChallenge = B64("{\"status\":\"invalid_token\",\"scope\":\"mail\"}");

class Sasl : public TlsCheckTest {
protected:
    /* One check with the token as the password and this auth setting. */
    CHECKREPORT Check(ScriptedServer& srv, const char* server, ULONG ulAuth, const std::string& token = kToken) {
        // The password field stays empty and the token goes in through pszSecret, which also has
        // room for the 9000-byte token of one case.
        CHECKFIELDS pf = srv.Fields("tester", "");
        snprintf(pf.szServer, sizeof pf.szServer, "%s", server);
        // A borrowed pointer: token must live until CheckServer returns, which it does here, since
        // the check ends within this call.
        pf.pszSecret = token.c_str();
        pf.ulAuth = ulAuth;
        return ExpectNothingLeft(srv, CheckServer(srv, pf)).cr;
    }
};

/* After the login: STATUS with the count, LOGOUT; the tags from n on. */
std::vector<Step> ImapTail(int n) {
    // The login has used up the tags before n. After a one-command login n is 2, so STATUS is
    // answered as a2 and LOGOUT as a3. The 4 is the count that the cases expect in ulCount.
    return {ReadLine(), Send("* STATUS INBOX (UNSEEN 4)\r\na" + std::to_string(n) + " OK\r\n"), ReadLine(),
            Send("a" + std::to_string(n + 1) + " OK\r\n"), Close()};
}

TEST_F(Sasl, ImapSendsTheMechanismsLinesAndCounts) {
    // The two greetings differ in SASL-IR, which decides whether the first message may share the
    // line with AUTHENTICATE. The first greeting also lists PLAIN.
    const std::string kCaps = "* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN AUTH=XOAUTH2 AUTH=OAUTHBEARER] hi\r\n";
    const std::string kNoIr = "* OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2 AUTH=OAUTHBEARER] hi\r\n";
    // With the 24 bytes before it and the 2 after, the message is 9026 bytes, or 12036 characters
    // of base64, all of which must arrive as one line.
    std::string big(9000, 'T'); /* over 8 KiB, as some tenants' tokens are */
    struct Case {
        const char* what;
        ULONG auth;
        std::vector<Step> script;
        // The token for both sides of the case: Check() sends it and lines() builds the expected
        // text from it.
        std::string token;
        /* the lines, with the port of the server in place of PORT */
        std::vector<std::string> (*lines)(USHORT port, const std::string& token);
    } cases[] = {
        {"XOAUTH2 with SASL-IR", AUTH_XOAUTH2, Join({Send(kCaps), ReadLine(), Send("a1 OK in\r\n")}, ImapTail(2)),
         kToken,
         [](USHORT, const std::string& t) {
             // SASL-IR was listed, so the message follows the mechanism's name and the login takes
             // a single line.
             return std::vector<std::string>{"a1 AUTHENTICATE XOAUTH2 " + XOAuth2(t), "a2 STATUS \"INBOX\" (UNSEEN)",
                                             "a3 LOGOUT"};
         }},
        {"OAUTHBEARER after the go-ahead", AUTH_OAUTHBEARER,
         Join({Send(kNoIr), ReadLine(), Send("+ \r\n"), ReadLine(), Send("a1 OK in\r\n")}, ImapTail(2)), kToken,
         [](USHORT port, const std::string&) {
             // Without SASL-IR the command goes out bare, and the message follows as a line of its
             // own, without a tag, after the server's "+".
             return std::vector<std::string>{"a1 AUTHENTICATE OAUTHBEARER", OAuthBearer(port),
                                             "a2 STATUS \"INBOX\" (UNSEEN)", "a3 LOGOUT"};
         }},
        {"auto takes OAUTHBEARER", AUTH_AUTO, Join({Send(kCaps), ReadLine(), Send("a1 OK in\r\n")}, ImapTail(2)),
         kToken,
         [](USHORT port, const std::string&) {
             // All three mechanisms are listed in this greeting, so the case also fixes the order:
             // auto prefers OAUTHBEARER to XOAUTH2 and PLAIN.
             return std::vector<std::string>{"a1 AUTHENTICATE OAUTHBEARER " + OAuthBearer(port),
                                             "a2 STATUS \"INBOX\" (UNSEEN)", "a3 LOGOUT"};
         }},
        {"PLAIN", AUTH_PLAIN, Join({Send(kCaps), ReadLine(), Send("a1 OK in\r\n")}, ImapTail(2)), kToken,
         [](USHORT, const std::string& t) {
             // The length 8 is needed because the text starts with a NUL: one NUL, six letters,
             // one NUL. Without it the string would be empty, and the user name would be missing.
             return std::vector<std::string>{"a1 AUTHENTICATE PLAIN " + B64(std::string("\0tester\0", 8) + t),
                                             "a2 STATUS \"INBOX\" (UNSEEN)", "a3 LOGOUT"};
         }},
        {"a token over 8 KiB on one line", AUTH_XOAUTH2,
         Join({Send(kCaps), ReadLine(), Send("a1 OK in\r\n")}, ImapTail(2)), big,
         [](USHORT, const std::string& t) {
             return std::vector<std::string>{"a1 AUTHENTICATE XOAUTH2 " + XOAuth2(t), "a2 STATUS \"INBOX\" (UNSEEN)",
                                             "a3 LOGOUT"};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer srv(c.script, &Pki().good);
        CHECKREPORT cr = Check(srv, "imaps://127.0.0.1", c.auth, c.token);
        EXPECT_EQ(cr.ulCode, ST_OK) << cr.szWords;
        EXPECT_EQ(cr.ulCount, 4u);
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both lists, token included,
        // when they differ.
        EXPECT_TRUE(srv.Commands() == c.lines(srv.Port(), c.token)) << "the lines differ (not shown: the token)";
    }
}

// The server refuses in two stages: a "+" line with the reason in base64, then, once the client
// has answered it, the tagged NO. The report must join both, the words of the NO followed by the
// challenge's status, as in "... (Failure) (400)".
TEST_F(Sasl, ImapFailureChallengesAreAnsweredAndTheTokenIsRejected) {
    const std::string kCaps = "* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2 AUTH=OAUTHBEARER] hi\r\n";
    struct Case {
        const char* what;
        ULONG auth;
        // In order: what the server sends after "+", the line the client must reply with, the
        // final refusal, and the text expected in the report. AQ== is base64 for the single byte
        // 1.
        std::string challenge, answer, no, words;
    } cases[] = {
        {"Gmail's XOAUTH2 challenge gets the empty answer", AUTH_XOAUTH2, kGmailChallenge, "",
         "a1 NO [AUTHENTICATIONFAILED] Invalid credentials (Failure)\r\n",
         "[AUTHENTICATIONFAILED] Invalid credentials (Failure) (400)"},
        {"OAUTHBEARER's challenge gets AQ==", AUTH_OAUTHBEARER, kBearerChallenge,
         "AQ==", "a1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n",
         "[AUTHENTICATIONFAILED] Authentication failed. (invalid_token)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer srv(
            {Send(kCaps), ReadLine(), Send("+ " + c.challenge + "\r\n"), ReadLine(), Send(c.no), Silence()},
            &Pki().good);
        CHECKREPORT cr = Check(srv, "imaps://127.0.0.1", c.auth);
        EXPECT_EQ(cr.ulCode, ST_PASS_REJECTED);
        EXPECT_STREQ(cr.szWords, c.words.c_str());
        std::vector<std::string> cmds = srv.Commands();
        // AUTHENTICATE and the answer, nothing after the NO. The count also tells an empty answer,
        // which is still a line, from no answer at all, and it guards the index below.
        ASSERT_EQ(cmds.size(), 2u);
        EXPECT_TRUE(cmds[1] == c.answer);
    }
}

// Four situations: a mechanism that vanishes after STARTTLS, the same script under auto, a named
// mechanism on a connection that stays clear, and POP3 in the clear.
TEST_F(Sasl, NoMechanismWithoutTlsAndOnlyWhatIsListedAfterIt) {
    /* Listed in the clear, gone inside TLS: the clear list counts for
     * nothing. */
    std::vector<Step> listedBefore = {Send("* OK [CAPABILITY IMAP4rev1 STARTTLS AUTH=XOAUTH2] hi\r\n"),
                                      ReadLine(),
                                      Send("a1 OK begin\r\n"),
                                      StartTls(),
                                      ReadLine(),
                                      Send("* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\na2 OK\r\n"),
                                      ReadLine(),
                                      Send("+ \r\n"),
                                      ReadLine(),
                                      Send("a3 OK in\r\n"),
                                      ReadLine(),
                                      Send("* STATUS INBOX (UNSEEN 2)\r\na4 OK\r\n"),
                                      ReadLine(),
                                      Send("a5 OK\r\n"),
                                      Close()};
    {
        SCOPED_TRACE("xoauth2 asked, listed only before STARTTLS");
        ScriptedServer srv(listedBefore, &Pki().good);
        CHECKREPORT cr = Check(srv, "imap://127.0.0.1", AUTH_XOAUTH2);
        EXPECT_EQ(cr.ulCode, ST_USER_REJECTED);
        // The check stops once the list inside TLS lacks the mechanism, so no AUTHENTICATE appears
        // and the rest of the script goes unused.
        EXPECT_TRUE(srv.Commands() == (std::vector<std::string>{"a1 STARTTLS", "a2 CAPABILITY"}));
    }
    {
        SCOPED_TRACE("auto, listed only before STARTTLS: PLAIN");
        ScriptedServer srv(listedBefore, &Pki().good);
        CHECKREPORT cr = Check(srv, "imap://127.0.0.1", AUTH_AUTO);
        EXPECT_EQ(cr.ulCode, ST_OK) << cr.szWords;
        std::vector<std::string> cmds = srv.Commands();
        // STARTTLS, CAPABILITY, AUTHENTICATE, its message, STATUS and LOGOUT. The message has its
        // own line because the list inside TLS has no SASL-IR.
        ASSERT_EQ(cmds.size(), 6u);
        EXPECT_EQ(cmds[2], "a3 AUTHENTICATE PLAIN");
    }
    // The greeting offers every one of these mechanisms, so what stops the login is the missing
    // TLS, not a missing entry in the list.
    for (ULONG auth : {AUTH_XOAUTH2, AUTH_OAUTHBEARER, AUTH_PLAIN}) {
        SCOPED_TRACE(MechanismName(auth));
        ScriptedServer srv(
            {Send("* OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2 AUTH=OAUTHBEARER AUTH=PLAIN] hi\r\n"), Silence()});
        CHECKREPORT cr = Check(srv, "imap://127.0.0.1", auth);
        EXPECT_EQ(cr.ulCode, ST_USER_REJECTED);
        // Looks at all the server received, so even a harmless command would fail the test.
        EXPECT_EQ(srv.Received(), "") << "something went out in the clear";
    }
    {
        SCOPED_TRACE("POP3 in the clear");
        ScriptedServer srv({Send("+OK hi\r\n"), ReadLine(), Silence()});
        CHECKREPORT cr = Check(srv, "pop3://127.0.0.1", AUTH_XOAUTH2);
        EXPECT_EQ(cr.ulCode, ST_USER_REJECTED);
        // CAPA may go out in the clear, as it carries neither user nor token; AUTH may not follow
        // it.
        EXPECT_TRUE(srv.Commands() == (std::vector<std::string>{"CAPA"}));
    }
}

/* After the login on POP3: STAT, QUIT. */
std::vector<Step> Pop3Tail() { return {ReadLine(), Send("+OK 6 600\r\n"), ReadLine(), Send("+OK bye\r\n"), Close()}; }

// The mechanism goes alone on the AUTH line and the message waits for the server's "+", which may
// come with or without a space behind it.
TEST_F(Sasl, Pop3SendsAuthInTwoLines) {
    struct Case {
        const char* what;
        ULONG auth;
        // The first two scripts have four ReadLine steps for five expected lines, because the
        // server answers CAPA by itself. OwnCapa() hands CAPA to the script, so the auto case has
        // a fifth ReadLine and its own capability list.
        std::vector<Step> script;
        std::vector<std::string> (*lines)(USHORT port);
    } cases[] = {
        {"Microsoft's XOAUTH2", AUTH_XOAUTH2,
         Join({Send("+OK The Microsoft Exchange POP3 service is ready.\r\n"), ReadLine(), Send("+ \r\n"), ReadLine(),
               Send("+OK User successfully authenticated.\r\n")},
              Pop3Tail()),
         [](USHORT) {
             return std::vector<std::string>{"CAPA", "AUTH XOAUTH2", XOAuth2(kToken), "STAT", "QUIT"};
         }},
        {"a bare + and OAUTHBEARER", AUTH_OAUTHBEARER,
         Join({Send("+OK hi\r\n"), ReadLine(), Send("+\r\n"), ReadLine(), Send("+OK in\r\n")}, Pop3Tail()),
         [](USHORT port) {
             return std::vector<std::string>{"CAPA", "AUTH OAUTHBEARER", OAuthBearer(port), "STAT", "QUIT"};
         }},
        {"auto reads CAPA inside TLS", AUTH_AUTO,
         Join({OwnCapa(), Send("+OK hi\r\n"), ReadLine(), Send("+OK\r\nUSER\r\nSASL PLAIN XOAUTH2\r\n.\r\n"),
               ReadLine(), Send("+ \r\n"), ReadLine(), Send("+OK in\r\n")},
              Pop3Tail()),
         [](USHORT) {
             // The scripted list offers PLAIN and XOAUTH2, and auto takes XOAUTH2.
             return std::vector<std::string>{"CAPA", "AUTH XOAUTH2", XOAuth2(kToken), "STAT", "QUIT"};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer srv(c.script, &Pki().good);
        CHECKREPORT cr = Check(srv, "pop3s://127.0.0.1", c.auth);
        EXPECT_EQ(cr.ulCode, ST_OK) << cr.szWords;
        // The first number of the STAT reply "+OK 6 600", not the second.
        EXPECT_EQ(cr.ulCount, 6u);
        EXPECT_TRUE(srv.Commands() == c.lines(srv.Port())) << "the lines differ (not shown: the token)";
    }
}

TEST_F(Sasl, Pop3RefusalsAndTheChallenge) {
    struct Case {
        const char* what;
        ULONG auth;
        std::vector<Step> script;
        // Lines from index 3 on: index 0 is CAPA, 1 is AUTH and 2 is the message with the token.
        std::vector<std::string> answers; /* what followed the first message */
        // The server's text without "-ERR ". A status in parentheses follows where a challenge
        // came first; the other two cases have none.
        std::string words;
    } cases[] = {
        {"OAUTHBEARER's challenge",
         AUTH_OAUTHBEARER,
         {Send("+OK hi\r\n"), ReadLine(), Send("+ \r\n"), ReadLine(), Send("+ " + kBearerChallenge + "\r\n"),
          ReadLine(), Send("-ERR [AUTH] Authentication failed.\r\n"), Silence()},
         {"AQ=="},
         "[AUTH] Authentication failed. (invalid_token)"},
        {"Microsoft's refusal",
         AUTH_XOAUTH2,
         {Send("+OK hi\r\n"), ReadLine(), Send("+ \r\n"), ReadLine(),
          Send("-ERR Authentication failure: unknown user name or bad password.\r\n"), Silence()},
         {},
         "Authentication failure: unknown user name or bad password."},
        {"the mechanism refused at once",
         AUTH_XOAUTH2,
         {Send("+OK hi\r\n"), ReadLine(), Send("-ERR unknown mechanism\r\n"), Silence()},
         {},
         "unknown mechanism"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer srv(c.script, &Pki().good);
        CHECKREPORT cr = Check(srv, "pop3s://127.0.0.1", c.auth);
        EXPECT_EQ(cr.ulCode, ST_PASS_REJECTED);
        EXPECT_STREQ(cr.szWords, c.words.c_str());
        std::vector<std::string> cmds = srv.Commands();
        // The shortest exchange is CAPA and AUTH, when the mechanism is refused at once. Fewer
        // lines must end the test here, before the indexing below.
        ASSERT_GE(cmds.size(), 2u);
        EXPECT_EQ(cmds[0], "CAPA");
        EXPECT_EQ(cmds[1], std::string("AUTH ") + MechanismName(c.auth));
        // The lists have four, three and two lines in the order of the cases; begin() + 3 would
        // lie past the end of the shortest.
        if (cmds.size() > 3) {
            EXPECT_TRUE(std::vector<std::string>(cmds.begin() + 3, cmds.end()) == c.answers);
        }
    }
}

TEST(SaslParts, SettingsAndChallenges) {
    EXPECT_EQ(AuthFromText(""), (ULONG)AUTH_PASSWORD);
    EXPECT_EQ(AuthFromText("xoauth2"), (ULONG)AUTH_XOAUTH2);
    EXPECT_EQ(AuthFromText("auto"), (ULONG)AUTH_AUTO);
    // The list is a set of flags, and auto takes the token mechanism over PLAIN when both are set.
    EXPECT_EQ(ChooseMechanism(AUTH_AUTO, SASL_LISTS_PLAIN | SASL_LISTS_XOAUTH2), (ULONG)AUTH_XOAUTH2);
    // With nothing listed, auto falls back to the same setting as an empty text.
    EXPECT_EQ(ChooseMechanism(AUTH_AUTO, 0), (ULONG)AUTH_PASSWORD);
    // A mechanism asked for by name is returned even if it isn't listed; refusing it is left to
    // the check, as the STARTTLS case above shows.
    EXPECT_EQ(ChooseMechanism(AUTH_PLAIN, 0), (ULONG)AUTH_PLAIN);
    CHAR sz[64];
    ChallengeStatus(kGmailChallenge.data(), kGmailChallenge.size(), sz, sizeof sz);
    EXPECT_STREQ(sz, "400");
    // Spaces around the colon and a bare number instead of a string: the digits must still come
    // out as text.
    std::string spaced = B64("{ \"status\" : 401 }");
    ChallengeStatus(spaced.data(), spaced.size(), sz, sizeof sz);
    EXPECT_STREQ(sz, "401");
    std::string none = B64("{\"error\":\"x\"}");
    // The buffer still holds "401" from the call before, so the empty result shows that a
    // challenge without a status clears it.
    ChallengeStatus(none.data(), none.size(), sz, sizeof sz);
    EXPECT_STREQ(sz, "");
}

}  // namespace
