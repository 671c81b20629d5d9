/*
 * test_newmail.cpp - the "new since I looked" count beside the server:
 * the IMAP responses it reads (hostile ones too), the POP3 server that
 * lists no UIDL or breaks its listing off (scripted: Dovecot always lists
 * them), and the look kept in the profile beside the record.
 */
/* ctest: unit */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/xmel.h"
#include "mailcheck/check.h"
#include "mailcheck/look.h"
#include "mailcheck/newmail.h"
#include "platform/pmshapi.h"
#include "platform/pmwin.h"
#include "platform/trace.h"
#include "support/app_harness.h"
#include "support/mail_server.h"
#include "support/profile_image.h"
#include "support/startup_child.h"

using namespace mailtest;
using namespace xmeltest;

namespace {

TEST(NewMailScan, UntaggedResponsesOfExamineAndUidFetch) {
    struct Case {
        const char* line;
        ULONG from;
        ULONG validity, next, exists, above;
        bool fExists;
    } cases[] = {
        {"* OK [UIDVALIDITY 3857529045] UIDs valid\r\n", 0, 3857529045u, 0, 0, 0, false},
        {"* ok [uidnext 4392] Predicted next UID\r\n", 0, 0, 4392, 0, 0, false},
        {"* OK [UIDVALIDITY 99999999999] too big\r\n", 0, 0, 0, 0, 0, false},
        {"* OK [UIDVALIDITY 4294967296]\r\n", 0, 0, 0, 0, 0, false},
        {"* OK [UIDNEXT 12 more]\r\n", 0, 0, 0, 0, 0, false},
        {"* 172 EXISTS\r\n", 0, 0, 0, 172, 0, true},
        {"* 172 EXISTSX\r\n", 0, 0, 0, 0, 0, false},
        {"* 3 FETCH (UID 5)\r\n", 5, 0, 0, 0, 1, false},
        /* UID 6:* names the newest message too when none is from 6 on. */
        {"* 3 FETCH (UID 5)\r\n", 6, 0, 0, 0, 0, false},
        {"* 3 FETCH (FLAGS (\\Seen) UID 7)\r\n", 6, 0, 0, 0, 1, false},
        {"* 3 FETCH (XUID 7)\r\n", 6, 0, 0, 0, 0, false},
        {"* 3 FETCH (UID 99999999999)\r\n", 6, 0, 0, 0, 0, false},
        {"* 3 FETCH UID 7\r\n", 6, 0, 0, 0, 0, false},
        {"+ FETCH (UID 7)\r\n", 6, 0, 0, 0, 0, false},
        {"*", 0, 0, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        IMAPNEWSCAN scan{};
        scan.ulFrom = c.from;
        ScanImapUntagged(&scan, c.line, (ULONG)strlen(c.line));
        EXPECT_EQ(scan.ulValidity, c.validity);
        EXPECT_EQ(scan.ulNext, c.next);
        EXPECT_EQ(scan.ulExists, c.exists);
        EXPECT_EQ(scan.fExists != FALSE, c.fExists);
        EXPECT_EQ(scan.cAbove, c.above);
    }
}

TEST(NewMailScan, UidlLinesAndTheCountOfThoseNotInTheLook) {
    MAILMARK look, now;
    UIDLLISTING before, after;
    for (PCSZ line : {"1 000000a1\r\n", "2  000000a2\r\n", "3 000000a3 trailing\r\n"})
        EXPECT_TRUE(AddListingLine(&before, line)) << line;
    for (PCSZ line : {"x 000000a4\r\n", "4 \r\n", "4\r\n", " 4 a\r\n", "1234567890 a\r\n"})
        EXPECT_FALSE(AddListingLine(&before, line)) << line;
    MarkListing(&look, &before);
    EXPECT_EQ(look.uidls.size(), 3u);
    /* One deleted, one kept, two arrived (one listed twice). */
    for (PCSZ line : {"1 000000a2\r\n", "2 000000b1\r\n", "3 000000b2\r\n", "4 000000b2\r\n"})
        AddListingLine(&after, line);
    MarkListing(&now, &after);
    std::vector<ULONG> newest;
    EXPECT_EQ(ListedNotIn(&look, &after, &newest), 3u);
    EXPECT_EQ(newest, (std::vector<ULONG>{2, 3, 4}));
    EXPECT_EQ(ListedNotIn(&now, &after, NULL), 0u);
    EXPECT_EQ(CountModeFromText("new"), (ULONG)COUNT_NEW);
    EXPECT_EQ(CountModeFromText("all"), (ULONG)COUNT_ALL);
    EXPECT_EQ(CountModeFromText(""), (ULONG)COUNT_UNSEEN);
    EXPECT_EQ(CountModeFromText("NEW"), (ULONG)COUNT_UNSEEN);
}

/* A mailbox beyond the mark's bound is marked by its newest messages,
 * where new mail arrives: the old ones that did not fit are not new, and
 * of many new ones the newest five are named. */
TEST(NewMailScan, BigMailboxIsMarkedByItsNewestMessages) {
    const ULONG cOld = 3 * MARK_MAX_UIDLS + 5;
    auto list = [](ULONG cMessages, UIDLLISTING* pl) {
        for (ULONG n = 1; n <= cMessages; n++) {
            std::string line = std::to_string(n) + " uidl-" + std::to_string(n) + "\r\n";
            ASSERT_TRUE(AddListingLine(pl, line.c_str()));
        }
    };
    UIDLLISTING before, after;
    MAILMARK look, now;
    list(cOld, &before);
    MarkListing(&look, &before);
    EXPECT_EQ(look.uidls.size(), (size_t)MARK_MAX_UIDLS);
    EXPECT_EQ(before.lines.front().first, cOld - MARK_MAX_UIDLS + 1);
    list(cOld + 12, &after);
    MarkListing(&now, &after);
    std::vector<ULONG> newest;
    EXPECT_EQ(ListedNotIn(&look, &after, &newest), 12u);
    EXPECT_EQ(newest, (std::vector<ULONG>{cOld + 8, cOld + 9, cOld + 10, cOld + 11, cOld + 12}));
}

TEST(NewMailScan, HeadersOfAFetchResponseFoldedCutAndKeptNewestFive) {
    MAILMARK pm;
    IMAPNEWSCAN scan{};
    scan.ulSince = 10;
    scan.pFresh = &pm;
    std::string long_subject(400, 'x');
    std::vector<std::string> blocks = {
        "From: Ann\r\n <ann@example.org>\r\nSubject: =?UTF-8?Q?Tea?=\r\n\tand cake\r\n\r\n",
        "SUBJECT: " + long_subject + "\r\n\r\n",
        "\r\n",
    };
    ULONG uid = 9; /* below the one since: not kept */
    for (int round = 0; round < 3; round++) {
        for (const std::string& b : blocks) {
            std::string r = "* 1 FETCH (UID " + std::to_string(uid++) + " BODY[HEADER.FIELDS (FROM SUBJECT)]<0> {" +
                            std::to_string(b.size()) + "}\r\n" + b + ")\r\n";
            ScanImapUntagged(&scan, r.data(), (ULONG)r.size());
        }
    }
    EXPECT_EQ(pm.cFresh, 8u);
    ASSERT_EQ(pm.fresh.size(), (size_t)MARK_MAX_FRESH);
    /* UIDs 13 to 17: the long subject, the empty block, Ann's, ... */
    EXPECT_EQ(pm.fresh[0].second, long_subject.substr(0, FRESH_FIELD_MAX));
    EXPECT_EQ(pm.fresh[1].first, "");
    EXPECT_EQ(pm.fresh[1].second, "");
    EXPECT_EQ(pm.fresh[2].first, "Ann <ann@example.org>");
    EXPECT_EQ(pm.fresh[2].second, "=?UTF-8?Q?Tea?=\tand cake");
    EXPECT_EQ(scan.cAbove, 0u) << "header responses are not the count's";
    /* A literal longer than what came is no header block. */
    std::string cut = "* 1 FETCH (UID 50 BODY[HEADER.FIELDS (FROM SUBJECT)] {99}\r\nFrom: x\r\n)\r\n";
    ScanImapUntagged(&scan, cut.data(), (ULONG)cut.size());
    EXPECT_EQ(pm.cFresh, 8u);
}

/* ---- POP3 servers beside Dovecot ---- */

class NewMailPop3 : public ::testing::Test {
protected:
    void SetUp() override {
        CHECKLIMITS pl = ShortLimits();
        SetCheckLimits(&pl);
    }
    void TearDown() override { SetCheckLimits(nullptr); }
};

TEST_F(NewMailPop3, NoUidlFallsBackToTheUsualCountWithOneTraceLineAndABrokenListingIsRejected) {
    MAILMARK look; /* a POP3 look of an empty mailbox: all would be new */
    struct Case {
        const char* name;
        std::vector<Step> tail; /* after STAT's reply, with UIDL read */
        ULONG code, count;
        bool mark;
        const char* trace;
    } cases[] = {
        {"no UIDL",
         {Send("-ERR unknown command\r\n"), ReadLine(), Close()},
         ST_OK,
         3,
         false,
         "the server lists no UIDL: counting all messages"},
        {"listing",
         {Send("+OK\r\n1 a\r\n2 b\r\n3 c\r\n.\r\n"), ReadLine(), Close()},
         ST_OK,
         3,
         true,
         "3 new since the look"},
        {"listing broken off", {Send("+OK\r\n1 a\r\n2 b"), Close()}, ST_STAT_REJECTED, 0, false, "UIDL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer srv(RepliesThen({"+OK ready\r\n", "+OK\r\n", "+OK logged in\r\n", "+OK 3 300\r\n"}, 4, c.tail));
        CHECKFIELDS pf = srv.Fields();
        pf.ulCountMode = COUNT_NEW;
        pf.pLook = &look;
        CHECKREPORT cr{};
        BOOL fWasVerbose = fVerboseTrace;
        fVerboseTrace = TRUE;
        ::testing::internal::CaptureStderr();
        RunBounded([&] { CheckMailboxEx(&pf, &cr); }, 20000);
        std::string err = ::testing::internal::GetCapturedStderr();
        fVerboseTrace = fWasVerbose;
        EXPECT_TRUE(srv.Finish());
        EXPECT_EQ(cr.ulCode, c.code) << err;
        EXPECT_EQ(cr.ulCount, c.count);
        EXPECT_EQ(cr.pMark != nullptr, c.mark);
        EXPECT_NE(err.find(c.trace), std::string::npos) << err;
        if (c.code == ST_OK) {
            std::vector<std::string> sent = srv.Commands();
            EXPECT_EQ(sent, (std::vector<std::string>{"CAPA", "USER tester", "PASS *", "STAT", "UIDL", "QUIT"}));
        }
        delete cr.pMark;
    }
}

/* Notifications over POP3: the UIDLs the check before did not see are
 * new, and TOP n 0 of each brings its sender and subject.  What a
 * hostile or failing server sends costs at most those headers: the
 * count stands. */
TEST_F(NewMailPop3, HeadersOfTheNewMessagesComeByTopAndWhatBreaksCostsOnlyTheHeaders) {
    MAILMARK since; /* the check before saw message "a" */
    since.uidls = {UidlHash("a", 1)};
    const std::string listing = "+OK\r\n1 a\r\n2 b\r\n3 c\r\n.\r\n";
    const std::string third = "+OK\r\nSubject: third\r\nFrom: carol\r\n\r\n.\r\n";
    std::string endless = "+OK\r\n";
    for (int i = 0; i < 2100; i++) endless += "X-Line: " + std::to_string(i) + "\r\n";
    using Fresh = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        std::vector<Step> tops; /* after the listing, with TOP 2 0 read */
        Fresh fresh;
        std::vector<std::string> after; /* the commands after UIDL */
    } cases[] = {
        {"folded, stuffed and encoded",
         {Send("+OK\r\nFrom: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?= <g@example.org>\r\nSubject: two\r\n lines\r\n"
               "..X-Dot: y\r\n\r\nFrom: not-a-header\r\n.\r\n"),
          ReadLine(), Send(third), ReadLine(), Close()},
         {{"Grüße <g@example.org>", "two lines"}, {"carol", "third"}},
         {"TOP 2 0", "TOP 3 0", "QUIT"}},
        {"the password echoed",
         {Send("+OK\r\nFrom: placeholder-pw\r\nSubject: =?UTF-8?B?cGxhY2Vob2xkZXItcHc=?=\r\n\r\n.\r\n"), ReadLine(),
          Send(third), ReadLine(), Close()},
         {{"*", "*"}, {"carol", "third"}},
         {"TOP 2 0", "TOP 3 0", "QUIT"}},
        {"one refused",
         {Send("-ERR no such message\r\n"), ReadLine(), Send(third), ReadLine(), Close()},
         {{"carol", "third"}},
         {"TOP 2 0", "TOP 3 0", "QUIT"}},
        {"headers that never end", {Send(endless), ReadLine(), Close()}, {}, {"TOP 2 0", "QUIT"}},
        {"a line beyond any header's",
         {Send("+OK\r\nSubject: " + std::string(2000, 'x') + "\r\n.\r\n"), ReadLine(), Close()},
         {},
         {"TOP 2 0", "QUIT"}},
        {"closed in the headers", {Send("+OK\r\nFrom: x\r\n"), Close()}, {}, {"TOP 2 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Step> tail = {Send(listing), ReadLine()};
        tail.insert(tail.end(), c.tops.begin(), c.tops.end());
        ScriptedServer srv(RepliesThen({"+OK ready\r\n", "+OK\r\n", "+OK logged in\r\n", "+OK 3 300\r\n"}, 4, tail));
        CHECKFIELDS pf = srv.Fields();
        pf.fNotify = TRUE;
        pf.pSince = &since;
        CHECKREPORT cr{};
        RunBounded([&] { CheckMailboxEx(&pf, &cr); }, 20000);
        EXPECT_TRUE(srv.Finish());
        EXPECT_EQ(cr.ulCode, (ULONG)ST_OK);
        EXPECT_EQ(cr.ulCount, 3u);
        ASSERT_TRUE(cr.pMark);
        EXPECT_EQ(cr.pMark->cFresh, 2u);
        EXPECT_EQ(cr.pMark->fresh, c.fresh);
        std::vector<std::string> sent = srv.Commands();
        std::vector<std::string> expected = {"CAPA", "USER tester", "PASS *", "STAT", "UIDL"};
        expected.insert(expected.end(), c.after.begin(), c.after.end());
        /* Whether QUIT still reached a server that closed first is the
         * network's affair. */
        if (expected.back() != "QUIT" && sent.size() > expected.size()) sent.resize(expected.size());
        EXPECT_EQ(sent, expected);
        delete cr.pMark;
    }
}

/* ---- The look in the profile ---- */

TEST(NewMailLook, TheLookOutlivesTheProcessBesideTheRecordAndBelongsToOneMailbox) {
    TempDir dir;
    std::string profile = dir.File("p.ini");
    ByteVec record = Pattern(808, 3);
    WriteBytes(profile, CompactProfile({{"XMELS", {{"XMELS", record}}}}));
    ChildOutcome o = RunInChild([&](int) {
        hab = WinInitialize(0);
        std::strcpy(szProfilePath, profile.c_str());
        CHECKFIELDS pf{};
        std::strcpy(pf.szServer, "imaps://mail.example");
        std::strcpy(pf.szPort, "993");
        std::strcpy(pf.szUser, "ann");
        CHECKFIELDS other = pf;
        std::strcpy(other.szUser, "bob");
        if (MarkLooked()) return 1; /* no check yet: nothing to look at */
        MAILMARK* pm = new MAILMARK();
        pm->fImap = TRUE;
        pm->ulValidity = 4000000000u;
        pm->ulNext = 77;
        pm->mailbox = LookMailbox(&pf);
        KeepMark(pm);
        if (!MarkLooked()) return 2;
        ResetLookState();
        LoadLook();
        auto look = QueryLook(&pf);
        if (!look || !look->fImap || look->ulValidity != 4000000000u || look->ulNext != 77) return 3;
        if (QueryLook(&other)) return 4;
        /* POP3: the biggest set, then an empty mailbox, which is a look too. */
        for (size_t n : {(size_t)MARK_MAX_UIDLS, (size_t)0}) {
            pm = new MAILMARK();
            for (size_t i = 0; i < n; i++) pm->uidls.push_back(UidlHash((const CHAR*)&i, sizeof i));
            SortMark(pm);
            pm->mailbox = LookMailbox(&other);
            std::vector<uint64_t> kept = pm->uidls;
            KeepMark(pm);
            if (!MarkLooked()) return 5;
            ResetLookState();
            LoadLook();
            look = QueryLook(&other);
            if (!look || look->fImap || look->uidls != kept) return 6;
            if (QueryLook(&pf)) return 7;
        }
        return 0;
    });
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.code, 0);
    /* The record is as it was. */
    ByteVec after = ReadBytes(profile);
    EXPECT_NE(std::search(after.begin(), after.end(), record.begin(), record.end()), after.end());
}

}  // namespace
