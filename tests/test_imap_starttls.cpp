/*
 * test_imap_starttls.cpp - STARTTLS on IMAP's plain port against scripted
 * servers that start TLS in the middle of the conversation (certificates
 * of a throwaway CA trusted through SSL_CERT_FILE), the downgrade guard,
 * and the server's words kept with a failed check's code.
 *
 * Once STARTTLS was offered nothing but STARTTLS goes out in plain text,
 * and a server that offered it before and does not now (the guard holds)
 * gets no password.  Every check leaves no descriptor and no thread
 * behind.
 */
/* ctest: unit */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mailcheck/check.h"
#include "support/mail_server.h"
#include "support/server_check.h"
#include "support/test_certs.h"

using namespace mailtest;

namespace {

// Plays the server's side of an IMAP conversation from a list of steps while a whole mail check
// runs as the client, then compares the CHECKREPORT with the lines the server took in, those in
// plain text and those received altogether. kOffer and InsideTls are the shared ends of the
// scripts, joined around the STARTTLS step. The client numbers its commands a1, a2 and so on while
// the scripted replies carry fixed tags, so a command added to or dropped from the client's
// sequence means renumbering the scripts.
const char kOffer[] = "* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] ready\r\n";

/* Inside TLS, from the client's CAPABILITY (tag n) on: the list, LOGIN,
 * STATUS with the count, LOGOUT. */
std::vector<Step> InsideTls(int n, const std::string& caps, int unseen) {
    auto tag = [&](int i) { return "a" + std::to_string(n + i); };
    // With n = 2 the tags are a2 for CAPABILITY, a3 for LOGIN, a4 for STATUS and a5 for LOGOUT, so
    // n must be one past the tag STARTTLS used. ReadLine names no expected text; what the client
    // really sent is for the tests to compare afterwards.
    return {ReadLine(), Send("* CAPABILITY " + caps + "\r\n" + tag(0) + " OK\r\n"),
            ReadLine(), Send(tag(1) + " OK logged in\r\n"),
            ReadLine(), Send("* STATUS INBOX (UNSEEN " + std::to_string(unseen) + ")\r\n" + tag(2) + " OK\r\n"),
            ReadLine(), Send("* BYE\r\n" + tag(3) + " OK\r\n"),
            Close()};
}

class ImapStarttls : public TlsCheckTest {
protected:
    // Tests that call Check with the server alone give no address of their own; this one has the
    // imap scheme, so the conversation starts in plain text.
    ImapStarttls() { defaultServer_ = "imap://127.0.0.1"; }
};

TEST_F(ImapStarttls, OfferedStarttlsCarriesTheLoginInsideTls) {
    // The two cases differ in when the offer is learnt. In the greeting it saves a command: a1 is
    // STARTTLS and the TLS part starts at a2. Otherwise a1 asks for the list, a2 is STARTTLS and
    // the TLS part starts at a3. The lower-case starttls in the second list must count as an offer
    // too.
    const struct {
        const char* name;
        std::vector<Step> script;
        const char* server;
        std::vector<std::string> plain;
    } cases[] = {
        {"offer in the greeting, LOGINDISABLED until TLS",
         Join({Send(kOffer), ReadLine(), Send("a1 OK begin TLS\r\n"), StartTls()}, InsideTls(2, "IMAP4rev1", 6)),
         "imap://127.0.0.1",
         {"a1 STARTTLS"}},
        {"offer in the CAPABILITY reply, by name",
         Join({Send("* OK ready\r\n"), ReadLine(), Send("* CAPABILITY IMAP4rev1 starttls\r\na1 OK\r\n"), ReadLine(),
               Send("a2 OK\r\n"), StartTls()},
              InsideTls(3, "IMAP4rev1 AUTH=PLAIN", 6)),
         "imap://localhost",
         {"a1 CAPABILITY", "a2 STARTTLS"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer srv(c.script, &Pki().good);
        CHECKREPORT cr = Check(srv, c.server);
        EXPECT_EQ(cr.ulCode, ST_OK);
        EXPECT_EQ(cr.ulCount, 6u);
        EXPECT_TRUE(cr.fTlsOffered);
        EXPECT_STREQ(cr.szWords, "");
        EXPECT_TRUE(srv.HandshakeDone());
        // An exact list, so any extra command in plain text fails the case. Together with the
        // LOGIN found in Received, it shows that the login travelled inside TLS.
        EXPECT_EQ(srv.PlainCommands(), c.plain);
        EXPECT_EQ(srv.PlainReceived().find("placeholder-pw"), std::string::npos);
        EXPECT_NE(srv.Received().find("LOGIN \"tester\" \"placeholder-pw\""), std::string::npos);
    }
}

TEST_F(ImapStarttls, FailureAfterTheOfferGivesTwoAndNoLogin) {
    const TestPki& pki = Pki();
    // Each script goes on to a full, successful conversation after StartTls, so a client that
    // ignored the fault would come back with a count of 1. The failure must therefore come from
    // the client's own check of the certificate or of the second capability list.
    const struct {
        const char* name;
        const TlsIdentity* id;
        std::vector<Step> script;
        ULONG code;
    } cases[] = {
        {"certificate for another name", &pki.wrongName,
         Join({Send(kOffer), ReadLine(), Send("a1 OK\r\n"), StartTls()}, InsideTls(2, "IMAP4rev1", 1)),
         ST_CONNECT_FAILED},
        {"expired certificate", &pki.expired,
         Join({Send(kOffer), ReadLine(), Send("a1 OK\r\n"), StartTls()}, InsideTls(2, "IMAP4rev1", 1)),
         ST_CONNECT_FAILED},
        {"LOGINDISABLED inside TLS too", &pki.good,
         Join({Send(kOffer), ReadLine(), Send("a1 OK\r\n"), StartTls()}, InsideTls(2, "IMAP4rev1 LOGINDISABLED", 1)),
         ST_USER_REJECTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer srv(c.script, c.id);
        CHECKREPORT cr = Check(srv);
        // The code tells the two kinds apart: a refused certificate is a failed connection, while
        // LOGINDISABLED inside a good TLS session is reported as a rejected user.
        EXPECT_EQ(cr.ulCode, c.code);
        EXPECT_TRUE(cr.fTlsOffered);
        EXPECT_EQ(srv.PlainCommands(), (std::vector<std::string>{"a1 STARTTLS"}));
        // Received holds only what the client sent, so the LOGINDISABLED in the server's lists
        // cannot match here.
        EXPECT_EQ(srv.Received().find("LOGIN"), std::string::npos) << "LOGIN went out";
    }
}

TEST_F(ImapStarttls, GuardedServerThatNoLongerOffersStarttlsGetsNoPassword) {
    // The commands column is all the client may say before it gives up. It is empty where the
    // greeting already settles the matter, by a list without STARTTLS or by PREAUTH, and holds the
    // one CAPABILITY where the client had to ask. A refused or cut-off list counts as no offer.
    const struct {
        const char* name;
        std::vector<Step> script;
        std::vector<std::string> commands;
    } cases[] = {
        {"offer gone from the greeting", {Send("* OK [CAPABILITY IMAP4rev1] ready\r\n"), Silence()}, {}},
        {"offer gone from the list",
         {Send("* OK ready\r\n"), ReadLine(), Send("* CAPABILITY IMAP4rev1\r\na1 OK\r\n"), Silence()},
         {"a1 CAPABILITY"}},
        {"PREAUTH in the clear", {Send("* PREAUTH ready\r\n"), Silence()}, {}},
        {"the list refused",
         {Send("* OK ready\r\n"), ReadLine(), Send("a1 NO [ALERT] not now\r\n"), Silence()},
         {"a1 CAPABILITY"}},
        {"the list refused as a bad command",
         {Send("* OK ready\r\n"), ReadLine(), Send("a1 BAD unknown command\r\n"), Silence()},
         {"a1 CAPABILITY"}},
        {"the list cut off", {Send("* OK ready\r\n"), ReadLine(), Close()}, {"a1 CAPABILITY"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer srv(c.script);
        ::testing::internal::CaptureStderr();
        // TRUE tells the check that the server is known to have offered STARTTLS before.
        CHECKREPORT cr = Check(srv, "imap://127.0.0.1", TRUE);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(cr.ulCode, ST_CONNECT_FAILED);
        EXPECT_FALSE(cr.fTlsOffered);
        EXPECT_STREQ(cr.szWords, "") << "the guard ended the check, not the server";
        EXPECT_EQ(srv.Commands(), c.commands);
        // One newline means one line on stderr: the guard must explain itself, and do so once.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find("offered STARTTLS before"), std::string::npos) << err;
    }
    /* The same server with its offer back is checked as before. */
    ScriptedServer srv(Join({Send(kOffer), ReadLine(), Send("a1 OK\r\n"), StartTls()}, InsideTls(2, "IMAP4rev1", 3)),
                       &Pki().good);
    // The guard is still on here, so it has to block only a missing offer and let a server with
    // the offer through.
    CHECKREPORT cr = Check(srv, "imap://127.0.0.1", TRUE);
    EXPECT_EQ(cr.ulCode, ST_OK);
    EXPECT_EQ(cr.ulCount, 3u);
}

TEST_F(ImapStarttls, ImplicitTlsSendsNoStarttlsEvenWhenListed) {
    // TLS is up before the greeting, so the listed STARTTLS must be ignored: a1 is LOGIN and a2 is
    // STATUS. The server closes after the LOGOUT without a reply, which must not spoil the count
    // already received.
    ScriptedServer srv({Send("* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n"), ReadLine(), Send("a1 OK\r\n"),
                        ReadLine(), Send("* STATUS INBOX (UNSEEN 2)\r\na2 OK\r\n"), ReadLine(), Close()},
                       &Pki().good);
    CHECKREPORT cr = Check(srv, "imaps://localhost", TRUE);
    EXPECT_EQ(cr.ulCode, ST_OK);
    EXPECT_EQ(cr.ulCount, 2u);
    // The flag stays down although the greeting lists STARTTLS, since it speaks of an offer on the
    // plain port. The guard passed as TRUE must not end the check either.
    EXPECT_FALSE(cr.fTlsOffered);
}

/* A server that echoes the login back, in whatever form, shows no form of
 * the password in the words: the quoted string with its escapes, the
 * literal's bytes, another letter case, the base64 of SASL PLAIN. */
TEST_F(ImapStarttls, EchoedLoginShowsNoFormOfThePassword) {
    // The quote and the backslash both need escaping in an IMAP quoted string, so the form sent
    // differs from the password itself. The umlaut in the next one is outside ASCII, which makes
    // the client send a literal and wait for the server's go-ahead.
    const std::string pw = R"(pw"se\cret)";
    const std::string literal = "p\xC3\xA4sswort";
    const std::string sasl = "AHRlc3RlcgBwdyJzZVxjcmV0"; /* base64 of "\0tester\0" and pw */
    // The text around the password must survive: the quoted case keeps its outer quotes and loses
    // only what stands between them. In the base64 case the words keep AHRlc3RlcgB, the part that
    // encodes the user name and its zero bytes, and the mask starts at the following w, the first
    // character made of password bits alone.
    const struct {
        const char* name;
        std::string password;
        std::vector<Step> login; /* from the greeting on */
        std::string words;
    } cases[] = {
        {"the quoted line",
         pw,
         {ReadLine(), Send("a1 NO [AUTHENTICATIONFAILED] you sent a1 LOGIN \"tester\" \"pw\\\"se\\\\cret\"\r\n")},
         "[AUTHENTICATIONFAILED] you sent a1 LOGIN \"tester\" \"*\""},
        {"upper case", pw, {ReadLine(), Send("a1 NO PW\"SE\\CRET IS WRONG\r\n")}, "* IS WRONG"},
        {"base64 as SASL sends it", pw, {ReadLine(), Send("a1 NO no: " + sasl + "\r\n")}, "no: AHRlc3RlcgB*"},
        {"the literal",
         literal,
         {ReadLine(), Send("+ go on\r\n"), ReadLine(), Send("a1 NO " + literal + " is wrong\r\n")},
         "* is wrong"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer srv(Join({Send("* OK [CAPABILITY IMAP4rev1] hi\r\n")}, Join(c.login, {Silence()})));
        // The fields are filled by hand because each case brings its own password; the server's
        // address then has to be set here as well.
        CHECKFIELDS pf = srv.Fields("tester", c.password.c_str());
        snprintf(pf.szServer, sizeof pf.szServer, "imap://127.0.0.1");
        CHECKREPORT cr = ExpectNothingLeft(srv, CheckServer(srv, pf)).cr;
        EXPECT_EQ(cr.ulCode, ST_PASS_REJECTED);
        EXPECT_EQ(std::string(cr.szWords), c.words);
    }
}

TEST_F(ImapStarttls, FailedCheckKeepsTheServersOwnWords) {
    // The words are the reply without its tag and its NO or BYE, but with the bracketed response
    // code. The password is masked, and the escape character becomes a question mark while the
    // harmless [31m after it stays. In the last case the earlier "OK fine" must not turn up as the
    // reason: only the failing step may supply words, and it got no answer.
    const struct {
        const char* name;
        std::vector<Step> script;
        ULONG code;
        const char* words;
    } cases[] = {
        {"greeting BYE",
         {Send("* BYE [UNAVAILABLE] Too many connections\r\n"), Silence()},
         ST_GREETING_REJECTED,
         "[UNAVAILABLE] Too many connections"},
        {"LOGIN NO",
         {Send("* OK [CAPABILITY IMAP4rev1] hi\r\n"), ReadLine(),
          Send("a1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"), Silence()},
         ST_PASS_REJECTED,
         "[AUTHENTICATIONFAILED] Authentication failed."},
        {"LOGIN NO that repeats the password",
         {Send("* OK [CAPABILITY IMAP4rev1] hi\r\n"), ReadLine(), Send("a1 NO bad password placeholder-pw\r\n"),
          Silence()},
         ST_PASS_REJECTED,
         "bad password *"},
        {"STATUS NO with control characters",
         {Send("* OK [CAPABILITY IMAP4rev1] hi\r\n"), ReadLine(), Send("a1 OK\r\n"), ReadLine(),
          Send("a2 NO [INUSE] Mailbox\x1b[31m locked\r\n"), Silence()},
         ST_STAT_REJECTED,
         "[INUSE] Mailbox?[31m locked"},
        {"silence: no words",
         {Send("* OK [CAPABILITY IMAP4rev1] hi\r\n"), ReadLine(), Send("a1 OK fine\r\n"), ReadLine(), Silence()},
         ST_STAT_REJECTED,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer srv(c.script);
        CHECKREPORT cr = Check(srv);
        EXPECT_EQ(cr.ulCode, c.code);
        EXPECT_STREQ(cr.szWords, c.words);
    }
}

}  // namespace
