/*
 * test_pop3_exchange.cpp - the POP3 conversation against scripted servers
 * on loopback: what each step accepts, how replies are assembled from the
 * byte stream, and what hostile or broken servers get (garbage, endless
 * lines, silence, closes and resets at every step).
 *
 * Every check runs with small time limits and on a bounded thread: a check
 * that does not end stops the test program.  For each hostile server the
 * test also looks at what a user cannot see but would suffer from: the
 * socket is closed again and the server saw the client go away.
 */
/* ctest: unit */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "mailcheck/check.h"
#include "support/mail_server.h"

using namespace mailtest;

namespace {

class Pop3Exchange : public ::testing::Test {
protected:
    void SetUp() override {
        CHECKLIMITS pl = ShortLimits();
        SetCheckLimits(&pl);
    }
    void TearDown() override { SetCheckLimits(nullptr); }

    /* One check of srv; afterwards the server has ended and the client's
     * socket is closed again. */
    CheckOutcome Check(ScriptedServer& srv) {
        EXPECT_TRUE(srv.Listening());
        int fds = OpenFds();
        CheckOutcome o = RunCheck(srv.Fields());
        EXPECT_TRUE(srv.Finish()) << "the server did not end";
        EXPECT_EQ(OpenFds(), fds) << "a descriptor was left open";
        return o;
    }
};

/* The well-behaved replies up to step n (0 greeting, 1 USER, 2 PASS,
 * 3 STAT, 4 QUIT), each followed by reading the client's next line; then
 * the tail. */
std::vector<Step> Until(int n, std::vector<Step> tail) {
    return RepliesThen({"+OK ready\r\n", "+OK\r\n", "+OK logged in\r\n", "+OK 3 300\r\n"}, n, std::move(tail));
}

/* The code a failure at step n reports (at QUIT: the count goes out). */
ULONG CodeAt(int n) {
    static const ULONG codes[] = {ST_GREETING_REJECTED, ST_USER_REJECTED, ST_PASS_REJECTED, ST_STAT_REJECTED, ST_OK};
    return codes[n];
}

std::string Bin(const char* p, size_t n) { return std::string(p, n); }

/* ---- The good conversation ------------------------------------------ */

TEST_F(Pop3Exchange, GoodServerGivesTheCountAfterTheFourCommands) {
    ScriptedServer srv(GoodScript("+OK 3 4521\r\n"));
    CheckOutcome o = Check(srv);
    EXPECT_EQ(o.code, ST_OK);
    EXPECT_EQ(o.count, 3u);
    EXPECT_EQ(srv.Commands(), (std::vector<std::string>{"CAPA", "USER tester", "PASS *", "STAT", "QUIT"}));
    EXPECT_TRUE(srv.SawPassword("placeholder-pw"));
    EXPECT_TRUE(srv.ClientClosed());
}

TEST_F(Pop3Exchange, NegativeQuitReplyOrNoneStillReportsTheCount) {
    ScriptedServer neg(Until(4, {Send("-ERR not today\r\n"), Close()}));
    CheckOutcome a = Check(neg);
    EXPECT_EQ(a.code, ST_OK);
    EXPECT_EQ(a.count, 3u);

    ScriptedServer closes(Until(4, {Close()}));
    CheckOutcome b = Check(closes);
    EXPECT_EQ(b.code, ST_OK);
    EXPECT_EQ(b.count, 3u);
}

/* QUIT goes out behind the count, and the check ends without its reply:
 * the server here answers nothing until the check is over. */
TEST_F(Pop3Exchange, CheckEndsAfterQuitWithoutAwaitingItsReply) {
    /* Every reply may take a minute: a check that waited for this one
     * would not end within the test's bound. */
    CHECKLIMITS pl = ShortLimits(60000, 60000);
    SetCheckLimits(&pl);
    ScriptedServer srv(Until(4, {Hold(), Silence()}));
    int fds = OpenFds();
    CheckOutcome o = RunCheck(srv.Fields());
    srv.Release();
    EXPECT_TRUE(srv.Finish());
    EXPECT_EQ(o.code, ST_OK);
    EXPECT_EQ(o.count, 3u);
    EXPECT_EQ(OpenFds(), fds) << "a descriptor was left open";
    EXPECT_EQ(srv.Commands(), (std::vector<std::string>{"CAPA", "USER tester", "PASS *", "STAT", "QUIT"}));
    EXPECT_TRUE(srv.ClientClosed());
    EXPECT_TRUE(srv.ClosedInOrder()) << "the connection was not closed in order behind QUIT";
}

/* ---- Commands sent ahead where the server reads ahead ---------------- */

/* Greeting, the given capability list to the client's CAPA, then the
 * tail. */
std::vector<Step> Listed(const std::string& capa, std::vector<Step> tail) {
    return Join({OwnCapa(), Send("+OK ready\r\n"), ReadLine(), Send(capa)}, tail);
}

const char kCapaAhead[] = "+OK\r\nTOP\r\nUSER\r\nPIPELINING\r\n.\r\n";

/* The server reads USER, PASS and STAT before it answers any of them: a
 * client that waited for an answer would stall at USER. */
TEST_F(Pop3Exchange, UserPassAndStatGoOutTogetherWhereTheListNamesPipeliningAndUser) {
    const struct {
        const char* name;
        std::string capa;
    } cases[] = {
        {"as listed", kCapaAhead},
        {"lower case, with arguments", "+OK\r\nuser\r\npipelining \r\nSASL PLAIN\r\n.\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer srv(
            Listed(c.capa, {ReadLine(), ReadLine(), ReadLine(), Send("+OK\r\n"), Pause(20), Send("+OK logged in\r\n"),
                            Pause(20), Send("+OK 3 300\r\n"), ReadLine(), Silence()}));
        CheckOutcome o = Check(srv);
        EXPECT_EQ(o.code, ST_OK);
        EXPECT_EQ(o.count, 3u);
        EXPECT_EQ(srv.Commands(), (std::vector<std::string>{"CAPA", "USER tester", "PASS *", "STAT", "QUIT"}));
    }
}

/* The replies to commands sent together are read in order, and each
 * step keeps its code; nothing goes out behind a refusal. */
TEST_F(Pop3Exchange, StepSentAheadThatIsRefusedEndsWithItsCode) {
    const std::vector<std::string> sent = {"CAPA", "USER tester", "PASS *", "STAT"};
    const struct {
        const char* name;
        std::string replies;
        ULONG code;
    } cases[] = {
        {"user refused", "-ERR who?\r\n", ST_USER_REJECTED},
        {"password refused", "+OK\r\n-ERR [AUTH] no\r\n-ERR not logged in\r\n", ST_PASS_REJECTED},
        {"stat refused", "+OK\r\n+OK\r\n-ERR [IN-USE] busy\r\n", ST_STAT_REJECTED},
        {"stat reply too short", "+OK\r\n+OK\r\n+OK 3\r\n", ST_STAT_REJECTED},
        {"no reply to the password", "+OK\r\n", ST_PASS_REJECTED},
        {"no reply at all", "", ST_USER_REJECTED},
        {"garbage for the user", "\x01\x02 what\r\n+OK\r\n+OK 3 3\r\n", ST_USER_REJECTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer srv(Listed(kCapaAhead, {ReadLine(), ReadLine(), ReadLine(), Send(c.replies), Silence()}));
        CheckOutcome o = Check(srv);
        EXPECT_EQ(o.code, c.code);
        EXPECT_EQ(o.count, 0u);
        EXPECT_EQ(srv.Commands(), sent) << "QUIT went out after a refusal";
        EXPECT_TRUE(srv.ClientClosed());
    }
}

/* Where the list does not name USER, the password waits for USER's
 * answer (STAT still goes with it); without PIPELINING each command waits
 * for the reply before it. */
TEST_F(Pop3Exchange, PasswordWaitsForUsersAnswerUnlessTheListNamesPipeliningAndUser) {
    const char kNoUser[] = "+OK\r\nPIPELINING\r\nSASL PLAIN\r\n.\r\n";
    const char kNoPipelining[] = "+OK\r\nTOP\r\nUSER\r\n.\r\n";
    for (const char* capa : {kNoUser, kNoPipelining}) {
        SCOPED_TRACE(capa);
        ScriptedServer srv(Listed(capa, {ReadLine(), Send("-ERR [AUTH] plain text refused\r\n"), Silence()}));
        CheckOutcome o = Check(srv);
        EXPECT_EQ(o.code, ST_USER_REJECTED);
        EXPECT_EQ(srv.Commands(), (std::vector<std::string>{"CAPA", "USER tester"}));
        EXPECT_FALSE(srv.SawPassword("placeholder-pw"));
    }
    ScriptedServer srv(Listed(kNoUser, {ReadLine(), Send("+OK\r\n"), ReadLine(), ReadLine(),
                                        Send("+OK\r\n+OK 2 20\r\n"), ReadLine(), Silence()}));
    CheckOutcome o = Check(srv);
    EXPECT_EQ(o.code, ST_OK);
    EXPECT_EQ(o.count, 2u);
    EXPECT_EQ(srv.Commands(), (std::vector<std::string>{"CAPA", "USER tester", "PASS *", "STAT", "QUIT"}));
}

/* ---- What each step accepts, and what is sent after a refusal -------- */

struct RefusalCase {
    const char* name;
    int step; /* the step whose reply is negative */
    std::vector<std::string> commands;
};

TEST_F(Pop3Exchange, NothingIsSentAfterARefusedStep) {
    const RefusalCase cases[] = {
        {"greeting", 0, {}},
        {"user", 1, {"CAPA", "USER tester"}},
        {"pass", 2, {"CAPA", "USER tester", "PASS *"}},
        {"stat", 3, {"CAPA", "USER tester", "PASS *", "STAT"}},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer srv(Until(c.step, {Send("-ERR no\r\n"), Silence()}));
        CheckOutcome o = Check(srv);
        EXPECT_EQ(o.code, CodeAt(c.step));
        EXPECT_EQ(o.count, 0u);
        EXPECT_EQ(srv.Commands(), c.commands);
        EXPECT_TRUE(srv.ClientClosed());
    }
}

TEST_F(Pop3Exchange, ServerThatClosesAfterUserFailsAtThePassword) {
    ScriptedServer srv(Until(2, {Close()}));
    CheckOutcome o = Check(srv);
    EXPECT_EQ(o.code, ST_PASS_REJECTED);
    EXPECT_EQ(o.count, 0u);
}

/* ---- The STAT reply, as received ------------------------------------- */

struct StatCase {
    const char* name;
    std::vector<Step> tail; /* after the client's STAT line */
    ULONG code;
    ULONG count;
};

class StatReplies : public Pop3Exchange, public ::testing::WithParamInterface<StatCase> {};

TEST_P(StatReplies, GiveTheirReport) {
    const StatCase& c = GetParam();
    ScriptedServer srv(Until(3, c.tail));
    CheckOutcome o = Check(srv);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.count, c.count);
    EXPECT_TRUE(srv.ClientClosed());
}

std::vector<Step> Then(std::string stat) { return {Send(std::move(stat)), ReadLine(), Send("+OK\r\n"), Close()}; }

INSTANTIATE_TEST_SUITE_P(
    Table, StatReplies,
    ::testing::Values(StatCase{"Three", Then("+OK 3 4521\r\n"), ST_OK, 3},
                      StatCase{"Zero", Then("+OK 0 0\r\n"), ST_OK, 0},
                      StatCase{"MoreThan99", Then("+OK 123 99999\r\n"), ST_OK, 123},
                      StatCase{"Exactly99", Then("+OK 99 0\r\n"), ST_OK, 99},
                      StatCase{"OkAlone", {Send("+OK\r\n"), Silence()}, ST_STAT_REJECTED, 0},
                      StatCase{"SevenBytesThenClose", {Send("+OK 1 1"), Close()}, ST_STAT_REJECTED, 0},
                      StatCase{"SevenBytesThenSilence", {Send("+OK 1 1"), Silence()}, ST_STAT_REJECTED, 0},
                      StatCase{"EightBytesWithBareLf", Then("+OK 1 1\n"), ST_OK, 1},
                      StatCase{"EightBytesAtAnOrderlyClose", {Send("+OK 2 2\r"), Close()}, ST_OK, 2},
                      StatCase{"SplitAfterOk",
                               {Send("+OK"), Pause(40), Send(" 4 200\r\n"), ReadLine(), Send("+OK\r\n"), Close()},
                               ST_OK,
                               4},
                      StatCase{"TwoBlanksAfterOk", Then("+OK  3 100\r\n"), ST_OK, 0},
                      StatCase{"TabBetweenCountAndSize", Then("+OK 3\t100\r\n"), ST_OK, 3},
                      StatCase{"Negative", {Send("-ERR mailbox locked\r\n"), Silence()}, ST_STAT_REJECTED, 0},
                      StatCase{"MinusFive", Then("+OK -5 0\r\n"), ST_STAT_REJECTED, 0},
                      StatCase{"TwoToThe32", Then("+OK 4294967296 0\r\n"), ST_STAT_REJECTED, 0},
                      StatCase{"TwoToThe32PlusFive", Then("+OK 4294967301 0\r\n"), ST_STAT_REJECTED, 0},
                      StatCase{"Largest32Bit", Then("+OK 4294967295 0\r\n"), ST_OK, 0x7FFFFFFF}),
    [](const ::testing::TestParamInfo<StatCase>& tc) { return std::string(tc.param.name); });

/* ---- Reply assembly ---------------------------------------------------- */

TEST_F(Pop3Exchange, GreetingInTwoPiecesIsOneGreeting) {
    ScriptedServer srv({Send("+OK POP3 server"), Pause(40), Send(" ready\r\n"), ReadLine(), Send("+OK\r\n"), ReadLine(),
                        Send("+OK\r\n"), ReadLine(), Send("+OK 5 50\r\n"), ReadLine(), Send("+OK\r\n"), Close()});
    CheckOutcome o = Check(srv);
    EXPECT_EQ(o.code, ST_OK);
    EXPECT_EQ(o.count, 5u);
}

TEST_F(Pop3Exchange, BytesBehindALineAreTheNextReply) {
    /* Greeting, the answer to CAPA and the one to USER in one segment,
     * before CAPA. */
    ScriptedServer glued({OwnCapa(), Send("+OK hi\r\n-ERR no CAPA\r\n+OK user fine\r\n"), ReadLine(), ReadLine(),
                          ReadLine(), Send("+OK\r\n"), ReadLine(), Send("+OK 2 10\r\n"), ReadLine(), Send("+OK\r\n"),
                          Close()});
    CheckOutcome a = Check(glued);
    EXPECT_EQ(a.code, ST_OK);
    EXPECT_EQ(a.count, 2u);

    /* ...so what follows a greeting line is never lost, nor taken for
     * more than it is. */
    ScriptedServer tail({OwnCapa(), Send("+OK hi\r\n-ERR no CAPA\r\n-ERR not for you\r\n"), ReadLine(), Silence()});
    CheckOutcome b = Check(tail);
    EXPECT_EQ(b.code, ST_USER_REJECTED);
    EXPECT_EQ(tail.Commands(), (std::vector<std::string>{"CAPA", "USER tester"}));
}

TEST_F(Pop3Exchange, LineOfTheCapIsAReplyAndOneByteMoreIsNot) {
    std::string fits = "+OK " + std::string(1023 - 6, 'x') + "\r\n"; /* 1023 bytes */
    ScriptedServer a(Until(0, {Send(fits), ReadLine(), Send("+OK\r\n"), ReadLine(), Send("+OK\r\n"), ReadLine(),
                               Send("+OK 1 1\r\n"), ReadLine(), Send("+OK\r\n"), Close()}));
    CheckOutcome oa = Check(a);
    EXPECT_EQ(oa.code, ST_OK);
    EXPECT_EQ(oa.count, 1u);

    std::string tooLong = "+OK " + std::string(1024 - 6, 'x') + "\r\n"; /* 1024 bytes */
    ScriptedServer b({Send(tooLong), Silence()});
    CheckOutcome ob = Check(b);
    EXPECT_EQ(ob.code, ST_GREETING_REJECTED);
    EXPECT_TRUE(b.Commands().empty());
}

/* ---- Hostile and broken servers: one table --------------------------- */

struct HostileCase {
    std::string name;
    std::vector<Step> script;
    ULONG code;
    ULONG count;
    bool serverSeesClose; /* false where the server itself reset the connection */
};

class HostileServers : public Pop3Exchange, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileServers, EndWithTheRightCodeAndLeaveNothingBehind) {
    const HostileCase& c = GetParam();
    ScriptedServer srv(c.script);
    CheckOutcome o = Check(srv);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.count, c.count);
    if (c.serverSeesClose) {
        EXPECT_TRUE(srv.ClientClosed()) << "the client did not close its end";
    }
    /* Within the check's own limit (3 s here), with room for slow runs. */
    EXPECT_LT(o.ms, 3000u + 2000u);
}

std::vector<HostileCase> HostileTable() {
    std::vector<HostileCase> t;
    static const char* const stepName[] = {"Greeting", "User", "Pass", "Stat", "Quit"};
    for (int n = 0; n <= 4; n++) {
        ULONG count = n == 4 ? 3 : 0;
        t.push_back({std::string("SilenceAt") + stepName[n], Until(n, {Silence()}), CodeAt(n), count, true});
        t.push_back({std::string("CloseAt") + stepName[n], Until(n, {Close()}), CodeAt(n), count, true});
        t.push_back({std::string("ResetAt") + stepName[n], Until(n, {Reset()}), CodeAt(n), count, false});
    }
    const std::string endless(100000, 'A');
    t.push_back({"EndlessGreeting", Until(0, {Send(endless), Silence()}), ST_GREETING_REJECTED, 0, true});
    t.push_back({"EndlessUserReply", Until(1, {Send("+" + endless), Silence()}), ST_USER_REJECTED, 0, true});
    t.push_back({"EndlessStatReply", Until(3, {Send("+OK " + endless), Silence()}), ST_STAT_REJECTED, 0, true});
    t.push_back({"CarriageReturnsWithoutLf", Until(0, {Send(std::string(5000, '\r')), Silence()}), ST_GREETING_REJECTED,
                 0, true});
    t.push_back({"DrippedOneByteAtATime",
                 {Drip("+OK ready\r\n"), ReadLine(), Drip("+OK\r\n"), ReadLine(), Drip("+OK\r\n"), ReadLine(),
                  Drip("+OK 3 300\r\n"), ReadLine(), Drip("+OK bye\r\n"), Close()},
                 ST_OK,
                 3,
                 true});
    t.push_back({"DripSlowerThanTheReplyLimit",
                 {Drip("+OK ready and waiting\r\n", 50), Silence()},
                 ST_GREETING_REJECTED,
                 0,
                 true});
    t.push_back({"AllRepliesInOneSegment",
                 {OwnCapa(), Send("+OK\r\n-ERR no CAPA\r\n+OK\r\n+OK\r\n+OK 5 50\r\n+OK\r\n"), ReadLine(), ReadLine(),
                  ReadLine(), ReadLine(), ReadLine(), Close()},
                 ST_OK,
                 5,
                 true});
    t.push_back(
        {"EveryReplyCutIntoSegments",
         {Send("+O"),    Pause(20), Send("K rea"),  Pause(20),  Send("dy\r"),  Pause(20),  Send("\n"),      ReadLine(),
          Send("+"),     Pause(20), Send("OK\r\n"), ReadLine(), Send("+OK\r"), Pause(20),  Send("\n"),      ReadLine(),
          Send("+OK 6"), Pause(20), Send("6 1"),    Pause(20),  Send("\r\n"),  ReadLine(), Send("+OK\r\n"), Close()},
         ST_OK,
         66,
         true});
    t.push_back({"EmptyGreetingLine", Until(0, {Send("\r\n"), Silence()}), ST_GREETING_REJECTED, 0, true});
    t.push_back({"ZeroBytesInAGreeting",
                 {Send(Bin("+OK\0\0 hi\r\n", 10)), ReadLine(), Send("+OK\r\n"), ReadLine(), Send("+OK\r\n"), ReadLine(),
                  Send("+OK 2 2\r\n"), ReadLine(), Send("+OK\r\n"), Close()},
                 ST_OK,
                 2,
                 true});
    t.push_back(
        {"ZeroByteEndsTheCount", Until(3, {Send(Bin("+OK 4\0 9\r\n", 10)), ReadLine(), Close()}), ST_OK, 4, true});
    t.push_back({"ZeroByteFirst", Until(3, {Send(Bin("\0OK 1 1\r\n", 9)), Silence()}), ST_STAT_REJECTED, 0, true});
    t.push_back({"NonAsciiGreeting", Until(0, {Send("\xff\xfe+OK\r\n"), Silence()}), ST_GREETING_REJECTED, 0, true});
    t.push_back({"NonAsciiReplies",
                 {Send("+OK \xc3\xa9t\xc3\xa9\r\n"), ReadLine(), Send("+\x80\x81\r\n"), ReadLine(), Send("+OK\r\n"),
                  ReadLine(), Send("+OK 7\xe9 x\r\n"), ReadLine(), Send("+OK\r\n"), Close()},
                 ST_OK,
                 7,
                 true});
    t.push_back({"LargestCountIsLowered", Until(3, {Send("+OK 4294967295 1\r\n"), ReadLine(), Close()}), ST_OK,
                 0x7FFFFFFF, true});
    t.push_back({"CountBeyond32BitsIsABadReply",
                 Until(3, {Send("+OK 99999999999999999999 1\r\n"), ReadLine(), Close()}), ST_STAT_REJECTED, 0, true});
    t.push_back({"CountThatIsNoNumber", Until(3, {Send("+OK lots of mail\r\n"), ReadLine(), Close()}), ST_OK, 0, true});
    t.push_back({"PercentSequences",
                 {Send("+OK %s%s%s%n%n\r\n"), ReadLine(), Send("+OK %x%x%x\r\n"), ReadLine(), Send("+OK %p\r\n"),
                  ReadLine(), Send("+OK %d%s%n 1\r\n"), ReadLine(), Send("+OK %s\r\n"), Close()},
                 ST_OK,
                 0,
                 true});
    return t;
}

INSTANTIATE_TEST_SUITE_P(Table, HostileServers, ::testing::ValuesIn(HostileTable()),
                         [](const ::testing::TestParamInfo<HostileCase>& tc) { return tc.param.name; });

/* ---- The whole check's limit ------------------------------------------ */

TEST_F(Pop3Exchange, CheckThatRunsOutReportsTheStepItWasAt) {
    /* Each reply comes after 700 ms, within the 1 s reply limit; the whole
     * check may take 2.45 s, which ends it while it waits for STAT. */
    CHECKLIMITS pl = ShortLimits(1000, 2450);
    SetCheckLimits(&pl);
    ScriptedServer srv({Pause(700), Send("+OK\r\n"), ReadLine(), Pause(700), Send("+OK\r\n"), ReadLine(), Pause(700),
                        Send("+OK\r\n"), ReadLine(), Pause(700), Send("+OK 1 1\r\n"), Silence()});
    CheckOutcome o = Check(srv);
    EXPECT_EQ(o.code, ST_STAT_REJECTED);
    EXPECT_EQ(srv.Commands(), (std::vector<std::string>{"CAPA", "USER tester", "PASS *", "STAT"}));
}

}  // namespace
