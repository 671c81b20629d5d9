/*
 * test_imap_exchange.cpp - the IMAP check against scripted servers on
 * loopback: the good conversations (greeting with and without its
 * capability list, PREAUTH, literals in the answer, noise between the
 * replies, LOGIN with quoted strings and with literals), and a table of
 * hostile servers, each of which must end the check with the code of the
 * step it broke, within the limits, with the socket closed and the
 * check's thread ended.
 *
 * The servers are reached as "imap://127.0.0.1" on their free port, one
 * through the test-only port that stands in for 143.
 */
/* ctest: unit */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mailcheck/check.h"
#include "support/mail_server.h"
#include "support/server_check.h"

using namespace mailtest;

namespace {

class ImapExchangeTest : public ::testing::Test {
protected:
    void SetUp() override { Limits(400, 3000); }
    void TearDown() override {
        SetTestImapPorts(0, 0);
        SetCheckLimits(nullptr);
    }
    static void Limits(ULONG msReply, ULONG msCheck) {
        CHECKLIMITS pl = ShortLimits(msReply, msCheck);
        SetCheckLimits(&pl);
    }

    /* One check of srv under "imap://127.0.0.1" (server: another text);
     * afterwards the server has ended and the client's socket is closed
     * again. */
    CheckOutcome Check(ScriptedServer& srv, const char* server = "imap://127.0.0.1", const char* user = "tester",
                       const char* password = "placeholder-pw") {
        CHECKFIELDS pf = srv.Fields(user, password);
        snprintf(pf.szServer, sizeof pf.szServer, "%s", server);
        return Outcome(ExpectNothingLeft(srv, CheckServer(srv, pf)));
    }
};

/* The well-behaved replies of a server whose greeting has no capability
 * list, up to step n (0 greeting, 1 CAPABILITY, 2 LOGIN, 3 STATUS,
 * 4 LOGOUT), each followed by reading the client's next line; then the
 * tail. */
std::vector<Step> Until(int n, std::vector<Step> tail) {
    return RepliesThen({"* OK IMAP ready\r\n", "* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\na1 OK done\r\n",
                        "a2 OK logged in\r\n", "* STATUS INBOX (UNSEEN 3)\r\na3 OK done\r\n"},
                       n, std::move(tail));
}

ULONG CodeAt(int n) {
    static const ULONG codes[] = {ST_GREETING_REJECTED, ST_USER_REJECTED, ST_PASS_REJECTED, ST_STAT_REJECTED, ST_OK};
    return codes[n];
}

const std::vector<std::string> kAllCommands = {"a1 CAPABILITY", "a2 LOGIN \"tester\" \"placeholder-pw\"",
                                               "a3 STATUS \"INBOX\" (UNSEEN)", "a4 LOGOUT"};

/* ---- Good conversations ----------------------------------------------- */

struct GoodCase {
    const char* name;
    std::vector<Step> script;
    ULONG count;
    std::vector<std::string> commands;
};

TEST_F(ImapExchangeTest, GoodServersGiveTheUnseenCount) {
    const GoodCase cases[] = {
        {"capabilities asked for", Until(4, {Send("* BYE\r\na4 OK\r\n"), Close()}), 3, kAllCommands},
        {"capabilities in the greeting",
         {Send("* OK [CAPABILITY IMAP4rev1 LITERAL+] ready\r\n"), ReadLine(),
          Send("a1 OK [CAPABILITY IMAP4rev1] in\r\n"), ReadLine(), Send("* STATUS \"INBOX\" (UNSEEN 12)\r\na2 OK\r\n"),
          ReadLine(), Send("* BYE\r\na3 OK\r\n"), Close()},
         12,
         {"a1 LOGIN \"tester\" \"placeholder-pw\"", "a2 STATUS \"INBOX\" (UNSEEN)", "a3 LOGOUT"}},
        {"PREAUTH: no login",
         {Send("* PREAUTH [CAPABILITY IMAP4rev1] welcome\r\n"), ReadLine(),
          Send("* STATUS INBOX (UNSEEN 1)\r\na1 OK\r\n"), ReadLine(), Close()},
         1,
         {"a1 STATUS \"INBOX\" (UNSEEN)", "a2 LOGOUT"}},
        {"literal mailbox name, split across packets",
         Until(3, {Send("* STATUS {5}\r\n"), Pause(30), Send("INB"), Pause(30), Send("OX (MESSAGES 7 UNSEEN 4)\r\n"),
                   Send("a3 OK\r\n"), ReadLine(), Close()}),
         4, kAllCommands},
        {"untagged noise before the tagged replies",
         {Send("* OK ready\r\n"), ReadLine(),
          Send("* OK [ALERT] maintenance tonight\r\n* CAPABILITY IMAP4rev1\r\n* 5 EXISTS\r\na1 OK\r\n"), ReadLine(),
          Send("* 2 RECENT\r\n* FLAGS (\\Seen \\Answered)\r\n* OK [UIDVALIDITY {3}\r\nabc] x\r\na2 OK\r\n"), ReadLine(),
          Send("* STATUS Archive (UNSEEN 40)\r\n* 6 EXISTS\r\n* STATUS INBOX (UNSEEN 2)\r\na3 OK\r\n"), ReadLine(),
          Close()},
         2,
         kAllCommands},
        {"more than 99 unseen", Until(3, {Send("* STATUS INBOX (UNSEEN 150)\r\na3 OK\r\n"), ReadLine(), Close()}), 150,
         kAllCommands},
        {"LOGOUT unanswered", Until(4, {Silence()}), 3, kAllCommands},
    };
    for (const GoodCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer srv(c.script);
        CheckOutcome o = Check(srv);
        EXPECT_EQ(o.code, ST_OK);
        EXPECT_EQ(o.count, c.count);
        EXPECT_EQ(srv.Commands(), c.commands);
        EXPECT_TRUE(srv.ClientClosed());
    }
}

TEST_F(ImapExchangeTest, PortThatStandsInFor143SpeaksImapWithoutAScheme) {
    ScriptedServer srv(Until(4, {Close()}));
    SetTestImapPorts(0, srv.Port());
    CheckOutcome o = Check(srv, "127.0.0.1");
    EXPECT_EQ(o.code, ST_OK);
    EXPECT_EQ(o.count, 3u);
}

/* ---- LOGIN: quoted strings and literals ---------------------------------- */

struct LoginCase {
    const char* name;
    const char* user;
    const char* password;
    std::vector<Step> login; /* the server's part from the first LOGIN line on */
    ULONG code;
    std::string sent; /* everything the client sent for LOGIN */
};

TEST_F(ImapExchangeTest, LoginQuotesWhatAQuotedStringHoldsAndSendsTheRestAsLiterals) {
    const std::vector<Step> tail = {Send("a2 OK\r\n"), ReadLine(), Close()};
    auto then = [&](std::vector<Step> s) {
        s.insert(s.end(), tail.begin(), tail.end());
        return s;
    };
    const LoginCase cases[] = {
        {"quotes and backslashes escaped", "te\"st", "pl\\ace", then({ReadLine()}), ST_STAT_REJECTED,
         "a2 LOGIN \"te\\\"st\" \"pl\\\\ace\"\r\n"},
        {"8-bit password as a literal", "tester", "p\xc3\xa4ss", then({ReadLine(), Send("+ go ahead\r\n"), ReadLine()}),
         ST_STAT_REJECTED, "a2 LOGIN \"tester\" {5}\r\np\xc3\xa4ss\r\n"},
        {"both as literals", "\xc3\xbc", "p\xc3\xa4ss",
         then({ReadLine(), Send("+ go\r\n"), ReadLine(), Send("+ go\r\n"), ReadLine()}), ST_STAT_REJECTED,
         "a2 LOGIN {2}\r\n\xc3\xbc {5}\r\np\xc3\xa4ss\r\n"},
        {"literal refused",
         "tester",
         "p\xc3\xa4ss",
         {ReadLine(), Send("a2 NO too long\r\n"), Silence()},
         ST_PASS_REJECTED,
         "a2 LOGIN \"tester\" {5}\r\n"},
        {"no go-ahead for the literal",
         "tester",
         "p\xc3\xa4ss",
         {ReadLine(), Silence()},
         ST_PASS_REJECTED,
         "a2 LOGIN \"tester\" {5}\r\n"},
    };
    for (const LoginCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Step> script = Until(2, {});
        script.pop_back(); /* the server reads the LOGIN lines itself */
        script.insert(script.end(), c.login.begin(), c.login.end());
        ScriptedServer srv(script);
        CheckOutcome o = Check(srv, "imap://127.0.0.1", c.user, c.password);
        /* The scripts answer LOGIN and then nothing of STATUS. */
        EXPECT_EQ(o.code, c.code);
        std::string all = srv.Received();
        size_t at = all.find("a2 LOGIN");
        ASSERT_NE(at, std::string::npos);
        size_t end = all.find("a3 ", at);
        EXPECT_EQ(all.substr(at, end == std::string::npos ? std::string::npos : end - at), c.sent);
    }
}

/* The server reads the whole LOGIN command and STATUS before it answers
 * either: a client that waited for LOGIN's reply, or for a go-ahead to
 * its literals, would stall. */
TEST_F(ImapExchangeTest, LoginAndStatusGoOutTogetherWhereNoGoAheadIsNeeded) {
    const struct {
        const char* name;
        const char* caps;
        const char* user;
        const char* password;
        int lines; /* the lines of LOGIN and STATUS together */
        std::string sent;
    } cases[] = {
        {"quoted strings", "IMAP4rev1", "tester", "placeholder-pw", 2,
         "a1 LOGIN \"tester\" \"placeholder-pw\"\r\na2 STATUS \"INBOX\" (UNSEEN)\r\n"},
        {"literals without a go-ahead (LITERAL+)", "IMAP4rev1 LITERAL+", "\xc3\xbc", "p\xc3\xa4ss", 4,
         "a1 LOGIN {2+}\r\n\xc3\xbc {5+}\r\np\xc3\xa4ss\r\na2 STATUS \"INBOX\" (UNSEEN)\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Step> script = {Send(std::string("* OK [CAPABILITY ") + c.caps + "] hi\r\n")};
        for (int i = 0; i < c.lines; i++) script.push_back(ReadLine());
        script = Join(script, {Send("a1 OK in\r\n* STATUS INBOX (UNSEEN 5)\r\na2 OK\r\n"), ReadLine(), Silence()});
        ScriptedServer srv(script);
        CheckOutcome o = Check(srv, "imap://127.0.0.1", c.user, c.password);
        EXPECT_EQ(o.code, ST_OK);
        EXPECT_EQ(o.count, 5u);
        std::string all = srv.Received();
        EXPECT_EQ(all.substr(0, all.find("a3 ")), c.sent);
        EXPECT_EQ(all.substr(all.find("a3 ")), "a3 LOGOUT\r\n");
    }
}

/* LOGOUT goes out behind the count, and the check ends without its
 * reply: the server here answers nothing until the check is over. */
TEST_F(ImapExchangeTest, CheckEndsAfterLogoutWithoutAwaitingItsReply) {
    /* Every reply may take a minute: a check that waited for this one
     * would not end within the test's bound. */
    CHECKLIMITS pl = ShortLimits(60000, 60000);
    SetCheckLimits(&pl);
    ScriptedServer srv(Until(4, {Hold(), Silence()}));
    CHECKFIELDS pf = srv.Fields();
    snprintf(pf.szServer, sizeof pf.szServer, "imap://127.0.0.1");
    CheckOutcome o = RunCheck(pf);
    srv.Release();
    EXPECT_TRUE(srv.Finish());
    EXPECT_EQ(o.code, ST_OK);
    EXPECT_EQ(o.count, 3u);
    EXPECT_EQ(srv.Commands(), kAllCommands);
    EXPECT_TRUE(srv.ClientClosed());
    EXPECT_TRUE(srv.ClosedInOrder()) << "the connection was not closed in order behind LOGOUT";
}

TEST_F(ImapExchangeTest, LineBreakInAFieldIsCode9WithNothingSent) {
    const struct {
        const char* user;
        const char* password;
    } cases[] = {{"te\r\nster", "pw"}, {"tester", "p\nw"}};
    for (const auto& c : cases) {
        ScriptedServer srv({Send("* OK ready\r\n"), Silence()});
        CHECKFIELDS pf = srv.Fields(c.user, c.password);
        snprintf(pf.szServer, sizeof pf.szServer, "imap://127.0.0.1");
        CheckOutcome o = RunCheck(pf);
        EXPECT_EQ(o.code, ST_SETTINGS_INCOMPLETE);
        EXPECT_EQ(srv.Accepted(), 0) << "a check that cannot log in must not connect";
    }
}

/* ---- Refusals ------------------------------------------------------------ */

struct RefusalCase {
    const char* name;
    std::vector<Step> script;
    ULONG code;
    std::vector<std::string> commands;
};

TEST_F(ImapExchangeTest, RefusedStepEndsTheCheckWithItsCodeAndNothingMoreIsSent) {
    const RefusalCase cases[] = {
        {"greeting BYE", {Send("* BYE too busy\r\n"), Silence()}, ST_GREETING_REJECTED, {}},
        {"greeting NO", {Send("* NO not now\r\n"), Silence()}, ST_GREETING_REJECTED, {}},
        {"POP3 greeting", {Send("+OK POP3 ready\r\n"), Silence()}, ST_GREETING_REJECTED, {}},
        {"CAPABILITY NO", Until(1, {Send("a1 NO no\r\n"), Silence()}), ST_USER_REJECTED, {"a1 CAPABILITY"}},
        {"CAPABILITY BAD", Until(1, {Send("a1 BAD what\r\n"), Silence()}), ST_USER_REJECTED, {"a1 CAPABILITY"}},
        {"LOGINDISABLED without STARTTLS",
         Until(1, {Send("* CAPABILITY IMAP4rev1 LOGINDISABLED\r\na1 OK\r\n"), Silence()}),
         ST_USER_REJECTED,
         {"a1 CAPABILITY"}},
        {"LOGINDISABLED in the greeting",
         {Send("* OK [CAPABILITY IMAP4rev1 LOGINDISABLED] hi\r\n"), Silence()},
         ST_USER_REJECTED,
         {}},
        /* STATUS goes out behind LOGIN, before its reply: after the
         * refusal nothing more does. */
        {"LOGIN NO", Until(2, {Send("a2 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"), Silence()}),
         ST_PASS_REJECTED, std::vector<std::string>(kAllCommands.begin(), kAllCommands.begin() + 3)},
        {"LOGIN BAD", Until(2, {Send("a2 BAD syntax\r\n"), Silence()}), ST_PASS_REJECTED,
         std::vector<std::string>(kAllCommands.begin(), kAllCommands.begin() + 3)},
        {"STATUS NO", Until(3, {Send("a3 NO [NONEXISTENT] no INBOX\r\n"), Silence()}), ST_STAT_REJECTED,
         std::vector<std::string>(kAllCommands.begin(), kAllCommands.begin() + 3)},
        {"STATUS OK without the count", Until(3, {Send("a3 OK\r\n"), Silence()}), ST_STAT_REJECTED,
         std::vector<std::string>(kAllCommands.begin(), kAllCommands.begin() + 3)},
        {"STATUS of another mailbox only", Until(3, {Send("* STATUS Sent (UNSEEN 1)\r\na3 OK\r\n"), Silence()}),
         ST_STAT_REJECTED, std::vector<std::string>(kAllCommands.begin(), kAllCommands.begin() + 3)},
        {"malformed STATUS", Until(3, {Send("* STATUS INBOX (UNSEEN lots)\r\na3 OK\r\n"), Silence()}), ST_STAT_REJECTED,
         std::vector<std::string>(kAllCommands.begin(), kAllCommands.begin() + 3)},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer srv(c.script);
        CheckOutcome o = Check(srv);
        EXPECT_EQ(o.code, c.code);
        EXPECT_EQ(o.count, 0u);
        EXPECT_EQ(srv.Commands(), c.commands);
        EXPECT_TRUE(srv.ClientClosed());
    }
}

/* ---- Hostile servers at every step --------------------------------------- */

struct HostileCase {
    std::string name;
    std::vector<Step> script;
    ULONG code;
    bool atOnce; /* ends without waiting for a limit */
};

std::vector<HostileCase> HostileTable() {
    static const char* const stepName[] = {"Greeting", "Capability", "Login", "Status"};
    const std::string endless(5000, 'x');
    std::vector<HostileCase> t;
    for (int n = 0; n < 4; n++) {
        const std::string at = std::string("At") + stepName[n];
        const std::string tag = "a" + std::to_string(n);
        t.push_back({"Bye" + at, Until(n, {Send("* BYE shutting down\r\n"), Silence()}), CodeAt(n), true});
        t.push_back({"ByeAndClose" + at, Until(n, {Send("* BYE shutting down\r\n"), Close()}), CodeAt(n), true});
        t.push_back({"Silence" + at, Until(n, {Silence()}), CodeAt(n), false});
        t.push_back({"Close" + at, Until(n, {Close()}), CodeAt(n), true});
        t.push_back({"Reset" + at, Until(n, {Reset()}), CodeAt(n), true});
        t.push_back({"EndlessLine" + at, Until(n, {Send("* OK " + endless), Silence()}), CodeAt(n), true});
        t.push_back({"Literal2To31" + at, Until(n, {Send("* STATUS {2147483648}\r\n"), Silence()}), CodeAt(n), true});
        t.push_back({"LiteralNeverSent" + at, Until(n, {Send("* STATUS {20}\r\nINBOX"), Silence()}), CodeAt(n), false});
        t.push_back({"HalfLine" + at, Until(n, {Send("* OK [CAPABILITY IMAP4rev1"), Close()}), CodeAt(n), true});
        if (n > 0) {
            t.push_back({"WrongTag" + at, Until(n, {Send("zz9 OK fine\r\n"), Silence()}), CodeAt(n), true});
            t.push_back({"EarlierTag" + at, Until(n, {Send("a0 OK fine\r\n"), Silence()}), CodeAt(n), true});
            t.push_back({"GoAheadNotAskedFor" + at, Until(n, {Send("+ go on\r\n"), Silence()}), CodeAt(n), true});
            t.push_back({"NulLine" + at, Until(n, {Send(std::string(2000, '\0') + "* 1 EXISTS\r\n"), Silence()}),
                         CodeAt(n), true});
            t.push_back({"StatusWordMissing" + at, Until(n, {Send(tag + "\r\n"), Silence()}), CodeAt(n), true});
        }
    }
    t.push_back({"NoiseUntilTheLimit",
                 Until(1, {Drip(std::string(400, ' ') + "\r\n* 1 EXISTS\r\n* 2 EXISTS\r\n", 5), Silence()}),
                 ST_USER_REJECTED, false});
    t.push_back(
        {"CarriageReturnsWithoutLf", Until(0, {Send(std::string(5000, '\r')), Silence()}), ST_GREETING_REJECTED, true});
    return t;
}

TEST_F(ImapExchangeTest, HostileServerEndsWithTheCodeOfItsStep) {
    for (const HostileCase& c : HostileTable()) {
        SCOPED_TRACE(c.name);
        /* Long limits for the cases that must not wait for one, short for
         * those that must. */
        if (c.atOnce)
            Limits(5000, 15000);
        else
            Limits(400, 3000);
        ScriptedServer srv(c.script);
        CheckOutcome o = Check(srv);
        EXPECT_EQ(o.code, c.code);
        EXPECT_EQ(o.count, 0u);
        if (c.name.rfind("Reset", 0) != 0) {
            EXPECT_TRUE(srv.ClientClosed());
        }
        EXPECT_LT(o.ms, c.atOnce ? 2500u : 3000u + 1500u) << (c.atOnce ? "waited for a limit" : "");
        if (c.code == ST_GREETING_REJECTED || c.code == ST_USER_REJECTED) {
            EXPECT_EQ(srv.Received().find("placeholder-pw"), std::string::npos) << "the password went out";
        }
    }
}

TEST_F(ImapExchangeTest, WholeCheckLimitHoldsAgainstASlowServer) {
    /* Every reply within its own limit, together over the check's. */
    Limits(800, 1200);
    ScriptedServer srv({Pause(300), Send("* OK ready\r\n"), ReadLine(), Pause(300), Send("* CAPABILITY IMAP4rev1\r\n"),
                        Send("a1 OK\r\n"), ReadLine(), Pause(700), Send("a2 OK\r\n"), Silence()});
    CheckOutcome o = Check(srv);
    EXPECT_EQ(o.code, ST_PASS_REJECTED);
    EXPECT_LT(o.ms, 1200u + 800u);
}

/* ---- STARTTLS faults that need no handshake ------------------------------ */

TEST_F(ImapExchangeTest, StarttlsRefusedOrInjectedEndsWith2AndNothingGoesOutInTheClear) {
    const std::string caps = "* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n";
    const RefusalCase cases[] = {
        {"STARTTLS NO",
         {Send(caps), ReadLine(), Send("a1 NO not today\r\n"), Silence()},
         ST_CONNECT_FAILED,
         {"a1 STARTTLS"}},
        {"STARTTLS BAD", {Send(caps), ReadLine(), Send("a1 BAD\r\n"), Silence()}, ST_CONNECT_FAILED, {"a1 STARTTLS"}},
        {"STARTTLS unanswered", {Send(caps), ReadLine(), Silence()}, ST_CONNECT_FAILED, {"a1 STARTTLS"}},
        {"BYE to STARTTLS", {Send(caps), ReadLine(), Send("* BYE\r\n"), Silence()}, ST_CONNECT_FAILED, {"a1 STARTTLS"}},
        {"OK with plain bytes glued to it",
         {Send(caps), ReadLine(), Send("a1 OK begin TLS\r\n* OK [CAPABILITY IMAP4rev1] injected\r\n"), Silence()},
         ST_CONNECT_FAILED,
         {"a1 STARTTLS"}},
        {"OK then plain bytes",
         {Send(caps), ReadLine(), Send("a1 OK begin TLS\r\n"), Send("a2 OK\r\n"), Silence()},
         ST_CONNECT_FAILED,
         {"a1 STARTTLS"}},
        {"OK then plain text instead of a handshake",
         {Send(caps), ReadLine(), Send("a1 OK begin TLS\r\n"), ReadLine(), Send("* OK plain\r\n"), Silence()},
         ST_CONNECT_FAILED,
         {"a1 STARTTLS"}},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer srv(c.script);
        CheckOutcome o = Check(srv);
        EXPECT_EQ(o.code, c.code);
        std::vector<std::string> lines = srv.Commands();
        /* A TLS hello after the go-ahead is no command line; everything
         * else is. */
        if (lines.size() > 1 && lines[1].find("LOGIN") == std::string::npos) lines.resize(1);
        EXPECT_EQ(lines, c.commands);
        EXPECT_EQ(srv.Received().find("placeholder-pw"), std::string::npos) << "the password went out";
        EXPECT_TRUE(srv.ClientClosed());
    }
}

}  // namespace
