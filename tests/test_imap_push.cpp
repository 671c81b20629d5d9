/*
 * test_imap_push.cpp - the push link against scripted IMAP servers on
 * loopback: what a server says in IDLE and how the link reads it, the
 * re-issue and the back-off on the virtual clock, BYE at each step, a
 * server that never answers DONE, a rejected login, a server without
 * IDLE, the asks of the window (Poll now, a resume, push off) and the one
 * connection it holds.
 *
 * Each scripted server takes one connection; a reconnect is met by the
 * next server on the same port.
 */
/* ctest: unit */
#include <gtest/gtest.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "common/xmel.h"
#include "indicator/indicator.h"
#include "mailcheck/push.h"
#include "support/push_fixture.h"
#include "support/tcp_proxy.h"

using namespace mailtest;
using xmeltest::IdleScript;
using xmeltest::StatusReply;

namespace {

// Checks how single IDLE and ESEARCH responses are read, then drives the push link of a window
// against servers that play a fixed script. The link connects through a proxy, so a test can put
// the next server behind the same port before the current connection breaks. Time moves when a
// test advances the virtual clock, and the results are read from the window's reports, the lines
// the server received and the number of open connections. Tags count up from a1 within a
// connection, so a scripted reply has to carry the tag of the command it answers. A script stops
// at Hold() until the test calls Release().
TEST(ImapIdleReader, WhatEachResponseMeans) {
    struct Case {
        const char* text;
        LONG event;
    } cases[] = {
        {"* 4 EXISTS\r\n", IDLE_CHANGE},
        {"* 3 EXPUNGE\r\n", IDLE_CHANGE},
        {"* 2 FETCH (FLAGS (\\Seen))\r\n", IDLE_CHANGE},
        {"* 1 recent\r\n", IDLE_CHANGE},
        {"* OK Still here\r\n", IDLE_KEEP},
        {"* FLAGS (\\Seen \\Answered)\r\n", IDLE_KEEP},
        {"* 7 XUNKNOWN\r\n", IDLE_KEEP},
        {"+ idling\r\n", IDLE_GO},
        {"+\r\n", IDLE_GO},
        {"* BYE Server shutting down.\r\n", IDLE_BYE},
        {"* bye\r\n", IDLE_BYE},
        {"a4 OK Idle completed.\r\n", IDLE_DONE},
        {"a4 NO not now\r\n", IDLE_REFUSED},
        {"a4 BAD what\r\n", IDLE_REFUSED},
        {"a3 OK old tag\r\n", IDLE_BROKEN},
        {"a44 OK longer tag\r\n", IDLE_BROKEN},
        {"a4OK\r\n", IDLE_BROKEN},
        {"a4 MAYBE\r\n", IDLE_BROKEN},
        {"* 12\r\n", IDLE_BROKEN},
        {"* \r\n", IDLE_BROKEN},
        {"garbage\r\n", IDLE_BROKEN},
        {"", IDLE_BROKEN},
    };
    // The open IDLE has the tag a4, and it must match as a whole word: a3 is an old tag, while a44
    // and a4OK merely begin with the same characters.
    for (const Case& c : cases) EXPECT_EQ(ImapIdleEvent(c.text, (ULONG)strlen(c.text), "a4"), c.event) << c.text;
}

// Three outcomes besides a count are kept apart: -1 for a response that is no ESEARCH, -2 for one
// that is malformed, and 0 for a well-formed one that has no COUNT item. As with STATUS, 466766
// stops at 99999.
TEST(ImapIdleReader, EsearchCount) {
    struct Case {
        const char* text;
        LONG count;
    } cases[] = {
        {"* ESEARCH (TAG \"a5\") COUNT 3\r\n", 3},
        {"* ESEARCH (TAG \"a5\") COUNT 0\r\n", 0},
        {"* ESEARCH (TAG \"a5\")\r\n", 0},
        {"* esearch (tag \"a5\") count 250\r\n", 250},
        {"* ESEARCH (TAG \"a5\") MIN 2 COUNT 4 ALL 2:4,9\r\n", 4},
        {"* ESEARCH COUNT 7\r\n", 7},
        {"* ESEARCH COUNT 466766\r\n", 99999},
        {"* ESEARCH (TAG \"a5\") COUNT\r\n", -2},
        {"* ESEARCH (TAG \"a5\") COUNT 1:3\r\n", -2},
        {"* ESEARCH (TAG \"a5\" COUNT 3\r\n", -2},
        {"* SEARCH 1 2 3\r\n", -1},
        {"* STATUS INBOX (UNSEEN 3)\r\n", -1},
        {"a5 OK done\r\n", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(ImapEsearchCount(c.text, (ULONG)strlen(c.text)), c.count) << c.text;
}

TEST(ImapIdleReader, BackOffIsOneFiveThirtySecondsThenFiveMinutes) {
    // The last two entries repeat 300000 to show that the wait stays at five minutes for later
    // tries.
    const ULONG expected[] = {1000, 5000, 30000, 300000, 300000, 300000};
    for (ULONG i = 0; i < sizeof expected / sizeof expected[0]; i++) EXPECT_EQ(PushBackoffMs(i), expected[i]) << i;
}

// Fixture for the tests with a whole window. It keeps the proxy for the length of a test, while
// the scripted servers belong to the test body and can be replaced one after another.
class PushLink : public xmeltest::PushFixture {
protected:
    /* The window with push on, connecting to srv through the proxy (or
     * straight to srv's port); the first count reported. */
    void StartOn(ScriptedServer& srv, int unseen = 2, bool pushOff = false, bool direct = false) {
        // A failed ASSERT in a helper leaves the helper, not the test that called it, so later
        // failures in the same test may just follow from this one.
        ASSERT_TRUE(srv.Listening());
        proxy_ = std::make_unique<xmeltest::TcpProxy>(srv.Port());
        ASSERT_TRUE(proxy_->Listening());
        // A direct link is for tests in which the port must refuse connections once the server is
        // gone; a proxy would go on accepting them.
        port_ = std::to_string(direct ? srv.Port() : proxy_->Port());
        StartImap("imap://127.0.0.1", port_, "tester", "placeholder-pw", pushOff);
        // With push off there is no link to wait for, so the caller waits for the poll's report
        // itself.
        if (!pushOff) {
            ASSERT_TRUE(WaitPushCount((ULONG)unseen));
            // The count comes before IDLE starts. Waiting for both means that the script steps
            // behind IDLE are the next to run when the test goes on.
            ASSERT_TRUE(WaitState(PUSH_IDLING));
        }
    }
    /* Starts without waiting for anything. */
    void StartQuietOn(ScriptedServer& srv) {
        ASSERT_TRUE(srv.Listening());
        // For scripts that fail or end before IDLE, where the waits of StartOn would never be met.
        proxy_ = std::make_unique<xmeltest::TcpProxy>(srv.Port());
        port_ = std::to_string(proxy_->Port());
        StartImap("imap://127.0.0.1", port_, "tester", "placeholder-pw");
    }
    /* The next server, behind the same port. */
    std::unique_ptr<ScriptedServer> Next(std::vector<Step> script) {
        auto srv = std::make_unique<ScriptedServer>(std::move(script));
        EXPECT_TRUE(srv->Listening());
        // Affects new connections; the one already open stays with its old server. That is why
        // tests call this before they break the link, so the reconnect finds the new script.
        proxy_->SetTarget(srv->Port());
        return srv;
    }
    std::unique_ptr<xmeltest::TcpProxy> proxy_;
    std::string port_;
};

TEST_F(PushLink, FirstCountComesOverTheLinkAndIdleWaits) {
    ScriptedServer srv(IdleScript(2, {Hold()}));
    StartOn(srv);
    EXPECT_EQ(ulMailCount, 2u);
    EXPECT_EQ(PushConnections(), 1u);
    std::vector<std::string> lines = Untagged(srv);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[1], "EXAMINE \"INBOX\"");
    EXPECT_EQ(lines[2], "STATUS \"INBOX\" (UNSEEN)");
    EXPECT_EQ(lines[3], "IDLE");
    /* Nothing from the link while nothing happens, and no poll ends. */
    EXPECT_TRUE(NoMoreReportsThan(1));
    // No separate check runs beside the link, which would need a second connection.
    EXPECT_EQ(ulChecksRunning, 0u);
    srv.Release();
}

/* The kernel's view of the link's socket (ss -o): its keepalive timer. */
std::string SocketTimers(USHORT port) {
    // The proxy's port is the destination as seen from the client, so dport selects the client's
    // end and not the proxy's. If ss is missing, its complaint is dropped and the result is empty.
    std::string cmd = "ss -Htno state established '( dport = :" + std::to_string(port) + " )' 2>/dev/null";
    std::string out;
    if (FILE* f = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, f)) out += buf;
        pclose(f);
    }
    return out;
}

TEST_F(PushLink, TheLinkHasTcpKeepalive) {
    ScriptedServer srv(IdleScript(2, {Hold()}));
    StartOn(srv);
    std::string timers = SocketTimers(proxy_->Port());
    // An empty answer tells nothing about keepalive, so the test is skipped rather than failed.
    if (timers.empty()) GTEST_SKIP() << "ss (iproute2) shows no sockets here";
    EXPECT_NE(timers.find("timer:(keepalive"), std::string::npos) << timers;
    srv.Release();
}

TEST_F(PushLink, NewMailIsCountedAtOnceAndIdleStartsAgain) {
    // LOGIN, EXAMINE, STATUS and IDLE took a1 to a4. DONE has no tag of its own; its completion
    // carries that of the IDLE it ends, a4, and the recount is a5.
    ScriptedServer srv(
        IdleScript(2, {Pause(50), Send("* 6 EXISTS\r\n* 1 RECENT\r\n"), ReadLine(), Send("a4 OK Idle completed.\r\n"),
                       ReadLine(), Send(StatusReply("a5", 3)), ReadLine(), Send("+ idling\r\n"), Hold()}));
    StartOn(srv);
    // The second argument skips reports that were there before: report 0 is the first count of 2,
    // so the wait starts at report 1.
    ASSERT_TRUE(WaitPushCount(3, 1));
    EXPECT_EQ(ulMailCount, 3u);
    // The count is reported before the next IDLE goes out, so the lines are read after that IDLE
    // has arrived.
    ASSERT_TRUE(WaitLine(srv, "IDLE", 2));
    std::vector<std::string> lines = Untagged(srv);
    ASSERT_GE(lines.size(), 7u);
    // EXISTS and RECENT came together and led to one DONE and one recount, not two.
    EXPECT_EQ(lines[4], "DONE");
    EXPECT_EQ(lines[5], "STATUS \"INBOX\" (UNSEEN)");
    EXPECT_EQ(lines[6], "IDLE");
    srv.Release();
}

TEST_F(PushLink, ServerWithEsearchIsCountedBySearchOnTheSelectedInbox) {
    // ESEARCH in the greeting's capabilities is what makes the link count by SEARCH. The count
    // still has the tag a3, as STATUS would.
    ScriptedServer srv({Send("* OK [CAPABILITY IMAP4rev1 IDLE ESEARCH] ready\r\n"), ReadLine(), Send("a1 OK in\r\n"),
                        ReadLine(), Send("a2 OK [READ-ONLY] examined\r\n"), ReadLine(),
                        Send("* ESEARCH (TAG \"a3\") COUNT 6\r\na3 OK searched\r\n"), ReadLine(), Send("+ idling\r\n"),
                        Hold()});
    StartOn(srv, 6);
    std::vector<std::string> lines = Untagged(srv);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], "SEARCH RETURN (COUNT) UNSEEN");
    srv.Release();
}

TEST_F(PushLink, SeenElsewhereLowersTheCount) {
    // A FETCH says that flags changed, not how many messages are unseen, so the link has to end
    // IDLE and ask for the new number.
    ScriptedServer srv(
        IdleScript(2, {Send("* 1 FETCH (FLAGS (\\Seen))\r\n"), ReadLine(), Send("a4 OK done\r\n"), ReadLine(),
                       Send(StatusReply("a5", 1)), ReadLine(), Send("+ idling\r\n"), Hold()}));
    StartOn(srv);
    ASSERT_TRUE(WaitPushCount(1, 1));
    EXPECT_EQ(ulMailCount, 1u);
    srv.Release();
}

TEST_F(PushLink, IdleIsIssuedAgainAfterNineMinutesOfTheWindowClock) {
    // The second IDLE is answered with a5, directly behind a4: a STATUS in between would have
    // taken that tag.
    ScriptedServer srv(
        IdleScript(2, {ReadLine(), Send("a4 OK Idle completed.\r\n"), ReadLine(), Send("+ idling\r\n"), ReadLine(),
                       Send("a5 OK Idle completed.\r\n"), ReadLine(), Send("+ idling\r\n"), Hold()}));
    StartOn(srv);
    AdvanceMs(PUSH_REISSUE_MS - 1);
    // Waits 300 ms of real time for a line that must not come. One virtual millisecond later it is
    // due.
    EXPECT_FALSE(WaitLine(srv, "DONE", 1, 300));
    AdvanceMs(1);
    ASSERT_TRUE(WaitLine(srv, "DONE", 1));
    ASSERT_TRUE(WaitLine(srv, "IDLE", 2));
    ASSERT_TRUE(WaitState(PUSH_IDLING));
    /* The round starts the nine minutes afresh; a re-issue counts nothing. */
    AdvanceMs(PUSH_REISSUE_MS - 1);
    EXPECT_FALSE(WaitLine(srv, "DONE", 2, 300));
    AdvanceMs(1);
    ASSERT_TRUE(WaitLine(srv, "IDLE", 3));
    // Three IDLEs ran on one connection, and the report is still the one from the start.
    EXPECT_EQ(PushReports(), 1u);
    EXPECT_EQ(srv.Accepted(), 1);
    srv.Release();
}

TEST_F(PushLink, PasswordCommandGetsAFreshTokenOnANewConnectionBeforeTheHourEnds) {
    std::vector<Step> rounds;
    // Round k ends the IDLE with the tag a(3+k), so the first is a4. The last round gets no new
    // IDLE, because the link is to leave this connection there.
    for (int k = 1; k <= PUSH_TOKEN_ROUNDS; k++) {
        rounds.push_back(ReadLine());
        rounds.push_back(Send("a" + std::to_string(3 + k) + " OK done\r\n"));
        if (k < PUSH_TOKEN_ROUNDS) {
            rounds.push_back(ReadLine());
            rounds.push_back(Send("+ idling\r\n"));
        }
    }
    rounds.push_back(Silence());
    ScriptedServer srv(IdleScript(2, rounds));
    proxy_ = std::make_unique<xmeltest::TcpProxy>(srv.Port());
    // Starts the window itself, since StartOn always passes a password and no command.
    StartImap("imap://127.0.0.1", std::to_string(proxy_->Port()), "tester", "", false, 10, "echo token-1");
    ASSERT_TRUE(WaitPushCount(2));
    ASSERT_TRUE(WaitState(PUSH_IDLING));
    // The command's output, without its line end, is what LOGIN sends as the password.
    EXPECT_NE(Untagged(srv)[0].find("\"token-1\""), std::string::npos);
    // Counts 7 instead of 2, so the later report can come from the new connection alone.
    auto next = Next(IdleScript(7, {Hold()}));
    // One round fewer than the limit: these must all stay on the first connection.
    for (int k = 1; k < PUSH_TOKEN_ROUNDS; k++) {
        AdvanceMs(PUSH_REISSUE_MS);
        ASSERT_TRUE(WaitLine(srv, "IDLE", k + 1)) << k;
        ASSERT_TRUE(WaitState(PUSH_IDLING));
    }
    EXPECT_EQ(proxy_->Accepted(), 1);
    /* The sixth, 54 minutes in: a new connection at once, with its own
     * run of the command, and a full count. */
    AdvanceMs(PUSH_REISSUE_MS);
    ASSERT_TRUE(WaitPushCount(7, 1));
    EXPECT_EQ(proxy_->Accepted(), 2);
    // The client has to close the old connection itself; the script never sends a BYE.
    EXPECT_TRUE(srv.Finish());
    EXPECT_TRUE(srv.ClientClosed());
    next->Release();
}

TEST_F(PushLink, NoReplyToDoneIsADeadLinkAndItIsBuiltAgain) {
    // Reads DONE and then holds without a reply, as a peer would that vanished while the
    // connection still looks open.
    ScriptedServer srv(IdleScript(2, {ReadLine(), Hold()}));
    StartOn(srv);
    auto next = Next(IdleScript(4, {Hold()}));
    AdvanceMs(PUSH_REISSUE_MS);
    ASSERT_TRUE(WaitLine(srv, "DONE"));
    /* The reply limit (3 s here) passes: lost, and nothing shown for it. */
    ASSERT_TRUE(WaitState(PUSH_LOST));
    // The window keeps its last count of 2 and shows no error, because a link that had worked gets
    // a chance to come back first.
    EXPECT_EQ(PushConnections(), 0u);
    EXPECT_EQ(ulStatus, 0u);
    EXPECT_EQ(ulMailCount, 2u);
    // The link had been idling, so the first back-off of 1000 ms applies: nothing at 999, a
    // connection at 1000.
    AdvanceMs(999);
    EXPECT_FALSE(WaitConnections(1, 200));
    AdvanceMs(1);
    /* A full count after the reconnect. */
    ASSERT_TRUE(WaitPushCount(4, 1));
    ASSERT_TRUE(WaitState(PUSH_IDLING));
    srv.Release();
    next->Release();
}

/* BYE at each step of the conversation: the link is lost, the next try
 * comes after the back-off, and only a first try's failure shows. */
TEST_F(PushLink, ByeAtEachStep) {
    const std::string bye = "* BYE Server shutting down.\r\n";
    struct Case {
        const char* step;
        std::vector<Step> script;
        ULONG wait; /* the back-off before the next try */
    } cases[] = {
        {"in IDLE", IdleScript(2, {Hold(), Send(bye), Close()}), 1000},
        {"after DONE", IdleScript(2, {ReadLine(), Send(bye), Close()}), 1000},
    };
    // Not const, because the script is moved out of the case into its server.
    for (Case& c : cases) {
        SCOPED_TRACE(c.step);
        ScriptedServer srv(std::move(c.script));
        StartOn(srv);
        auto next = Next(IdleScript(5, {Hold()}));
        // In this case the link must send DONE before the server says BYE, so the re-issue has to
        // fall due. Its script has no Hold, and the release below changes nothing for it.
        if (std::string(c.step) == "after DONE") AdvanceMs(PUSH_REISSUE_MS);
        srv.Release(); /* the BYE in IDLE goes now */
        ASSERT_TRUE(WaitState(PUSH_LOST));
        EXPECT_EQ(ulStatus, 0u);
        AdvanceMs(c.wait - 1);
        EXPECT_FALSE(WaitConnections(1, 200));
        AdvanceMs(1);
        ASSERT_TRUE(WaitPushCount(5, 1));
        next->Release();
        // The next case starts a new window and again expects its first count as report 0, so the
        // old reports must be gone.
        Destroy();
        reports_.clear();
        messages_.clear();
    }
}

TEST_F(PushLink, ByeBeforeIdleIsAFailedTryThatWaitsLonger) {
    const std::string bye = "* BYE Server shutting down.\r\n";
    // The code also picks the branch below: ST_OK stands for a link that had delivered its count
    // before the BYE.
    struct Case {
        const char* step;
        std::vector<Step> script;
        ULONG code;
    } cases[] = {
        {"greeting", {Send(bye), Close()}, ST_GREETING_REJECTED},
        {"login",
         {Send("* OK [CAPABILITY IMAP4rev1 IDLE] ready\r\n"), ReadLine(), Send(bye), Close()},
         ST_PASS_REJECTED},
        {"examine",
         {Send("* OK [CAPABILITY IMAP4rev1 IDLE] ready\r\n"), ReadLine(), Send("a1 OK in\r\n"), ReadLine(), Send(bye),
          Close()},
         ST_STAT_REJECTED},
        {"count",
         {Send("* OK [CAPABILITY IMAP4rev1 IDLE] ready\r\n"), ReadLine(), Send("a1 OK in\r\n"), ReadLine(),
          Send("a2 OK examined\r\n"), ReadLine(), Send(bye), Close()},
         ST_STAT_REJECTED},
        {"IDLE",
         {Send("* OK [CAPABILITY IMAP4rev1 IDLE] ready\r\n"), ReadLine(), Send("a1 OK in\r\n"), ReadLine(),
          Send("a2 OK examined\r\n"), ReadLine(), Send(StatusReply("a3", 2)), ReadLine(), Send(bye), Close()},
         ST_OK},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.step);
        ScriptedServer srv(std::move(c.script));
        // In four of the five cases no count arrives, and in none does the link reach IDLE.
        StartQuietOn(srv);
        if (c.code == ST_PASS_REJECTED) {
            /* A BYE to LOGIN is a rejected login: an hour. */
            ASSERT_TRUE(WaitState(PUSH_REJECTED));
            EXPECT_EQ(ulStatus, ST_PASS_REJECTED);
        } else if (c.code != ST_OK) {
            /* The first try's failure shows, as a poll's would. */
            ASSERT_TRUE(WaitState(PUSH_LOST));
            EXPECT_EQ(ulStatus, c.code);
            // The failed first try already uses up the 1 s step, so the next one comes after 5000
            // ms, PushBackoffMs(1).
            auto next = Next(IdleScript(1, {Hold()}));
            AdvanceMs(4999);
            EXPECT_FALSE(WaitConnections(1, 200));
            AdvanceMs(1);
            ASSERT_TRUE(WaitPushCount(1));
            // The first successful count takes the error away again.
            EXPECT_EQ(ulStatus, 0u);
            next->Release();
        } else {
            /* Counted, then lost before IDLE: a lost link, 1 s. */
            ASSERT_TRUE(WaitPushCount(2));
            ASSERT_TRUE(WaitState(PUSH_LOST));
            // The new server counts 1 and the old one counted 2, so the wait below cannot be met
            // by the earlier report.
            auto next = Next(IdleScript(1, {Hold()}));
            AdvanceMs(1000);
            ASSERT_TRUE(WaitPushCount(1));
            next->Release();
        }
        Destroy();
        reports_.clear();
        messages_.clear();
    }
}

TEST_F(PushLink, ThreeFailedReconnectsShowTheCodeThenEveryFiveMinutes) {
    // Outlives the block so that the server at the end can listen on the port the window knows.
    USHORT port;
    {
        ScriptedServer srv(IdleScript(2, {Hold(), Send("* BYE going away\r\n"), Close()}));
        // Direct, without the proxy in between: a listening proxy would accept the connection, and
        // the code would not be ST_CONNECT_FAILED.
        StartOn(srv, 2, false, true);
        port = srv.Port();
        srv.Release();
        ASSERT_TRUE(WaitState(PUSH_LOST));
    }
    /* Nothing listens now: each try is refused. */
    const ULONG waits[] = {1000, 5000, 30000};
    for (ULONG i = 0; i < 3; i++) {
        // Taken before the clock moves. The state is PUSH_LOST already from the try before, so a
        // new state message is the sign that this try has ended.
        size_t states = StateMessages();
        AdvanceMs(waits[i] - 1);
        EXPECT_EQ(StateMessages(), states) << i;
        AdvanceMs(1);
        ASSERT_TRUE(WaitState(PUSH_LOST));
        while (StateMessages() == states) Idle();
        // The first two refusals stay hidden and the third shows its code.
        EXPECT_EQ(ulStatus, i < 2 ? 0u : (ULONG)ST_CONNECT_FAILED) << i;
    }
    // Back before the next try is due; with three failures behind it, that is PushBackoffMs(3) =
    // 300000 ms away.
    ScriptedServer back(IdleScript(3, {Hold()}), nullptr, false, port);
    AdvanceMs(PushBackoffMs(3) - 1);
    EXPECT_FALSE(WaitConnections(1, 200));
    AdvanceMs(1);
    ASSERT_TRUE(WaitPushCount(3, 1));
    EXPECT_EQ(ulStatus, 0u);
    back.Release();
}

TEST_F(PushLink, RejectedLoginShowsItsCodeAndWaitsAnHour) {
    ScriptedServer srv({Send("* OK [CAPABILITY IMAP4rev1 IDLE] ready\r\n"), ReadLine(),
                        Send("a1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"), Close()});
    // No count ever comes from this script, so StartOn would wait in vain.
    StartQuietOn(srv);
    ASSERT_TRUE(WaitState(PUSH_REJECTED));
    EXPECT_EQ(ulStatus, ST_PASS_REJECTED);
    auto next = Next(IdleScript(1, {Hold()}));
    /* A resume does not cut the hour short. */
    clock_.Suspend(2 * 3600 * 1000);
    // The two suspended hours do not count toward the wait: the whole hour still has to pass on
    // the running clock.
    AdvanceMs(PUSH_REJECTED_MS - 1);
    EXPECT_FALSE(WaitConnections(1, 200));
    AdvanceMs(1);
    ASSERT_TRUE(WaitPushCount(1));
    EXPECT_EQ(ulStatus, 0u);
    next->Release();
}

TEST_F(PushLink, ServerWithoutIdleIsPolledAsBefore) {
    // Without IDLE among the capabilities the link sends no EXAMINE, so STATUS has the tag a2 here
    // and not a3.
    ScriptedServer srv({Send("* OK [CAPABILITY IMAP4rev1] ready\r\n"), ReadLine(), Send("a1 OK in\r\n"), ReadLine(),
                        Send(StatusReply("a2", 2)), ReadLine(), Send("a3 OK bye\r\n"), Close()});
    StartQuietOn(srv);
    ASSERT_TRUE(WaitPushCount(2));
    ASSERT_TRUE(WaitReports(1));
    EXPECT_TRUE(srv.Finish());
    Idle();
    // The push link has ended itself; from here on the poll timer does the work.
    EXPECT_FALSE(PushRunning());
    EXPECT_EQ(Untagged(srv)[1], "STATUS \"INBOX\" (UNSEEN)");
    /* Poll now: a check of its own, as for any server without push. */
    auto poll = Next({Send("* OK [CAPABILITY IMAP4rev1] ready\r\n"), ReadLine(), Send("a1 OK in\r\n"), ReadLine(),
                      Send(StatusReply("a2", 4)), ReadLine(), Send("a3 OK bye\r\n"), Close()});
    WinPostMsg(hwndClient, WM_COMMAND, MPFROMSHORT(IDM_POLLNOW), 0);
    ASSERT_TRUE(WaitReports(2));
    EXPECT_EQ(reports_.back().code, 0u);
    EXPECT_EQ(reports_.back().count, 4u);
    // A poll does not try push again with this server.
    EXPECT_FALSE(PushRunning());
}

TEST_F(PushLink, PollNowCountsOnTheOpenConnection) {
    // The recount answers 2 as before, so the report below cannot be explained by a changed
    // number.
    ScriptedServer srv(IdleScript(2, {ReadLine(), Send("a4 OK done\r\n"), ReadLine(), Send(StatusReply("a5", 2)),
                                      ReadLine(), Send("+ idling\r\n"), Hold()}));
    StartOn(srv);
    WinPostMsg(hwndClient, WM_COMMAND, MPFROMSHORT(IDM_POLLNOW), 0);
    /* Reported even though it did not change: the user asked. */
    ASSERT_TRUE(WaitPushCount(2, 1));
    ASSERT_TRUE(WaitLine(srv, "IDLE", 2));
    // The request went over the link's own connection, which ended IDLE for it and then took it up
    // again.
    EXPECT_EQ(srv.Accepted(), 1);
    EXPECT_EQ(PushConnections(), 1u);
    srv.Release();
}

TEST_F(PushLink, SafetyNetPollWaitsWhileTheLinkProvedAlive) {
    // Holds no second count: a check on this connection would find no reply for it.
    ScriptedServer srv(IdleScript(2, {ReadLine(), Send("a4 OK done\r\n"), ReadLine(), Send("+ idling\r\n"), Hold()}));
    StartOn(srv);
    Minutes(9); /* the re-issue: proof of life */
    ASSERT_TRUE(WaitLine(srv, "IDLE", 2));
    ASSERT_TRUE(WaitState(PUSH_IDLING));
    Minutes(1); /* the poll interval is over: no check, the link spoke */
    EXPECT_TRUE(NoMoreReportsThan(1));
    EXPECT_EQ(srv.Accepted(), 1);
    srv.Release();
}

TEST_F(PushLink, ResumeTearsTheConnectionDownAndBuildsItAtOnce) {
    // The old server just holds and never says BYE, so the link has to give the connection up by
    // itself.
    ScriptedServer srv(IdleScript(2, {Hold()}));
    StartOn(srv);
    auto next = Next(IdleScript(3, {Hold()}));
    clock_.Suspend(2 * 3600 * 1000);
    AdvanceMs(500); /* the next timer tick sees the resume */
    // Half a second is less than the shortest back-off of 1000 ms, so this count shows that a
    // resume does not wait for it.
    ASSERT_TRUE(WaitPushCount(3, 1));
    EXPECT_EQ(PushConnections(), 1u);
    // Ends the Hold so that the script can finish; then the server can tell that the client had
    // closed.
    srv.Release();
    EXPECT_TRUE(srv.Finish());
    EXPECT_TRUE(srv.ClientClosed());
    next->Release();
}

TEST_F(PushLink, PushOffPollsAsBefore) {
    // The server offers IDLE, yet the script expects a plain poll: login, STATUS as a2, and the
    // goodbye as a3.
    ScriptedServer srv({Send("* OK [CAPABILITY IMAP4rev1 IDLE] ready\r\n"), ReadLine(), Send("a1 OK in\r\n"),
                        ReadLine(), Send(StatusReply("a2", 2)), ReadLine(), Send("a3 OK bye\r\n"), Close()});
    StartOn(srv, 2, true);
    ASSERT_TRUE(WaitReports(1));
    EXPECT_EQ(reports_[0].code, 0u); /* a poll's report */
    EXPECT_EQ(reports_[0].count, 2u);
    // The setting decides, not the server's capabilities.
    EXPECT_FALSE(PushRunning());
    EXPECT_TRUE(srv.Finish());
}

TEST_F(PushLink, TooltipSaysHowTheCountCame) {
    ScriptedServer srv(IdleScript(2, {Hold()}));
    StartOn(srv);
    CHAR sz[200];
    QueryIndicatorTip(hwndClient, sz, sizeof sz);
    // Checked in two parts, because the time of the check stands between them and differs from run
    // to run.
    EXPECT_NE(std::string(sz).find("2 messages - checked "), std::string::npos) << sz;
    EXPECT_NE(std::string(sz).find(" (push)"), std::string::npos) << sz;
    srv.Release();
}

TEST_F(PushLink, OneConnectionAfterTwentyForcedDisconnects) {
    /* Each server holds its BYE until the link waits in IDLE. */
    const std::vector<Step> cut = {Hold(), Send("* BYE cut\r\n"), Close()};
    std::unique_ptr<ScriptedServer> srv = std::make_unique<ScriptedServer>(IdleScript(1, cut));
    StartOn(*srv, 1);
    for (int i = 0; i < 20; i++) {
        SCOPED_TRACE(i);
        // Put in place before the cut, so the reconnect meets a server that is ready.
        auto next = Next(IdleScript(1, cut));
        srv->Release();
        ASSERT_TRUE(WaitState(PUSH_LOST));
        EXPECT_LE(PushConnections(), 1u);
        // Drops the old server after its loss has been seen, so the disconnect comes from the
        // scripted BYE and not from the server's destruction.
        srv = std::move(next);
        // Each server counts 1, so without skipping the earlier reports the wait below would be
        // met by an old one.
        size_t before = reports_.size();
        // One second is enough in each of the twenty rounds: a link that worked in between starts
        // the back-off from its first step again.
        AdvanceMs(1000);
        ASSERT_TRUE(WaitPushCount(1, before));
        ASSERT_TRUE(WaitState(PUSH_IDLING));
        EXPECT_EQ(PushConnections(), 1u);
        /* The proxy sees what the client holds open. */
        EXPECT_EQ(proxy_->Open(), 1);
    }
    srv->Release();
    ASSERT_TRUE(WaitState(PUSH_LOST));
    EXPECT_EQ(PushConnections(), 0u);
    // The first connection and twenty reconnects. The clock stands still after the last cut, so no
    // further try follows and nothing stays open.
    EXPECT_EQ(proxy_->Accepted(), 21);
    EXPECT_EQ(proxy_->Open(), 0);
}

}  // namespace
