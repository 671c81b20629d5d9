/*
 * test_newmail_dovecot.cpp - the "new since I looked" count against the
 * private Dovecot instance of scripts/dovecot.sh, over IMAP and POP3:
 * the check hands back a mark of the mailbox, the mark taken at the look
 * makes later messages new, and the usual count is untouched by it.
 *
 * The look here is the mark of the check before it, as the mail button
 * makes it (the window's own path, through the profile, is in
 * test_look.cpp).
 */
/* ctest: services */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <memory>
#include <string>

#include "mailcheck/check.h"
#include "mailcheck/newmail.h"
#include "platform/trace.h"
#include "support/dovecot.h"
#include "support/mail_server.h"

using namespace mailtest;

namespace {

struct Found {
    ULONG code = 0xFFFF;
    ULONG count = 0xFFFF;
    std::unique_ptr<MAILMARK> mark;
    std::string trace;
};

class NewMailDovecot : public ::testing::Test {
protected:
    void SetUp() override {
        if (!LoadDovecotEnv(&env_)) return;
        setenv("SSL_CERT_FILE", env_.caFile.c_str(), 1);
        setenv("SSL_CERT_DIR", env_.dir.c_str(), 1); /* no hashed roots there */
    }

    std::string OwnUser(const char* protocol) const {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("n") + protocol + "-" + info->name();
        for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return name.substr(0, 32);
    }

    /* One check in the count mode, from the look (NULL: none); with
     * notifications from the mark since (NULL: none). */
    Found Check(const std::string& server, const std::string& port, const std::string& user, ULONG mode,
                const MAILMARK* look, bool notify = false, const MAILMARK* since = nullptr) {
        CHECKFIELDS pf = DovecotFields(env_, server, port, user, env_.password);
        pf.ulCountMode = mode;
        pf.pLook = look;
        pf.fNotify = notify ? TRUE : FALSE;
        pf.pSince = since;
        CHECKREPORT cr{};
        BOOL fWasVerbose = fVerboseTrace;
        fVerboseTrace = TRUE;
        ::testing::internal::CaptureStderr();
        RunBounded([&] { CheckMailboxEx(&pf, &cr); }, 60000);
        Found f;
        f.trace = ::testing::internal::GetCapturedStderr();
        fVerboseTrace = fWasVerbose;
        f.code = cr.ulCode;
        f.count = cr.ulCount;
        f.mark.reset(cr.pMark);
        return f;
    }

    DovecotEnv env_;
};

struct ProtocolCase {
    const char* name;
    bool imap;
};

/* Four messages, two of them read; then three arrive. */
TEST_F(NewMailDovecot, ThreeAfterTheLookShowThreeAndTheNextLookBringsZeroWhileTheUsualCountStays) {
    XMEL_DOVECOT_OR_SKIP(env_);
    for (const ProtocolCase& c : {ProtocolCase{"imap", true}, ProtocolCase{"pop3", false}}) {
        SCOPED_TRACE(c.name);
        if (c.imap && env_.imapPort.empty()) GTEST_FAIL() << "the Dovecot instance has no IMAP";
        const std::string server = c.imap ? "imaps://localhost" : env_.host;
        const std::string port = c.imap ? env_.imapsPort : env_.port;
        const std::string user = OwnUser(c.name);
        const ULONG usual = c.imap ? 2u : 4u; /* POP3 knows no seen */
        ASSERT_TRUE(MakeMailbox(env_, user, 4));
        ASSERT_TRUE(MarkSeen(env_, user, 2));

        /* No look yet: the usual count, and a mark to look with. */
        Found first = Check(server, port, user, COUNT_NEW, nullptr);
        ASSERT_EQ(first.code, ST_OK) << first.trace;
        EXPECT_EQ(first.count, usual);
        ASSERT_TRUE(first.mark) << first.trace;
        EXPECT_EQ(first.mark->fImap, c.imap ? TRUE : FALSE);
        EXPECT_NE(first.trace.find("no look at this mailbox yet"), std::string::npos) << first.trace;

        Found looked = Check(server, port, user, COUNT_NEW, first.mark.get());
        EXPECT_EQ(looked.code, ST_OK);
        EXPECT_EQ(looked.count, 0u) << looked.trace;

        ASSERT_TRUE(AddMessages(env_, user, 3));
        Found three = Check(server, port, user, COUNT_NEW, first.mark.get());
        EXPECT_EQ(three.code, ST_OK);
        EXPECT_EQ(three.count, 3u) << three.trace;
        ASSERT_TRUE(three.mark);
        Found plain = Check(server, port, user, COUNT_UNSEEN, first.mark.get());
        EXPECT_EQ(plain.count, usual + 3) << plain.trace;
        EXPECT_FALSE(plain.mark) << "the usual count makes no mark";

        /* The mail button: the newest mark is the look. */
        Found after = Check(server, port, user, COUNT_NEW, three.mark.get());
        EXPECT_EQ(after.code, ST_OK);
        EXPECT_EQ(after.count, 0u) << after.trace;
        plain = Check(server, port, user, COUNT_UNSEEN, three.mark.get());
        EXPECT_EQ(plain.count, usual + 3);
        EXPECT_EQ(Check(server, port, user, COUNT_ALL, nullptr).count, 7u);
        /* The older look still counts the three. */
        EXPECT_EQ(Check(server, port, user, COUNT_NEW, first.mark.get()).count, 3u);
    }
}

TEST_F(NewMailDovecot, AnotherUidValidityCountsEveryUnseenMessageAsNew) {
    XMEL_DOVECOT_OR_SKIP(env_);
    if (env_.imapPort.empty()) GTEST_FAIL() << "the Dovecot instance has no IMAP";
    const std::string user = OwnUser("imap");
    ASSERT_TRUE(MakeMailbox(env_, user, 5));
    ASSERT_TRUE(MarkSeen(env_, user, 1));
    Found first = Check("imaps://localhost", env_.imapsPort, user, COUNT_NEW, nullptr);
    ASSERT_TRUE(first.mark) << first.trace;
    EXPECT_NE(first.mark->ulValidity, 0u);
    EXPECT_EQ(Check("imaps://localhost", env_.imapsPort, user, COUNT_NEW, first.mark.get()).count, 0u);
    MAILMARK other = *first.mark;
    other.ulValidity ^= 1;
    Found f = Check("imaps://localhost", env_.imapsPort, user, COUNT_NEW, &other);
    EXPECT_EQ(f.code, ST_OK);
    EXPECT_EQ(f.count, 4u);
    EXPECT_NE(f.trace.find("UIDVALIDITY changed"), std::string::npos) << f.trace;
    /* A look from the other protocol is no look at this one. */
    MAILMARK pop3;
    f = Check("imaps://localhost", env_.imapsPort, user, COUNT_NEW, &pop3);
    EXPECT_EQ(f.count, 4u);
}

TEST_F(NewMailDovecot, NotificationsGetTheHeadersOfWhatCameSinceTheCheckBeforeAndMarkNothingSeen) {
    XMEL_DOVECOT_OR_SKIP(env_);
    if (env_.imapPort.empty()) GTEST_FAIL() << "the Dovecot instance has no IMAP";
    for (const ProtocolCase& c : {ProtocolCase{"imap", true}, ProtocolCase{"pop3", false}}) {
        SCOPED_TRACE(c.name);
        const std::string server = c.imap ? "imaps://localhost" : env_.host;
        const std::string port = c.imap ? env_.imapsPort : env_.port;
        const std::string user = OwnUser(c.name);
        ASSERT_TRUE(MakeMailbox(env_, user, 2));
        Found first = Check(server, port, user, COUNT_UNSEEN, nullptr, true);
        ASSERT_EQ(first.code, ST_OK) << first.trace;
        EXPECT_EQ(first.count, 2u);
        ASSERT_TRUE(first.mark) << first.trace;
        EXPECT_EQ(first.mark->cFresh, 0u) << "nothing is new at the first check";
        ASSERT_TRUE(AddMessages(env_, user, 7));
        Found seven = Check(server, port, user, COUNT_UNSEEN, nullptr, true, first.mark.get());
        ASSERT_EQ(seven.code, ST_OK) << seven.trace;
        EXPECT_EQ(seven.count, 9u);
        ASSERT_TRUE(seven.mark);
        EXPECT_EQ(seven.mark->cFresh, 7u);
        ASSERT_EQ(seven.mark->fresh.size(), (size_t)MARK_MAX_FRESH) << seven.trace;
        for (size_t i = 0; i < MARK_MAX_FRESH; i++) {
            EXPECT_EQ(seven.mark->fresh[i].first, "sender" + std::to_string(i + 3) + "@localhost");
            EXPECT_EQ(seven.mark->fresh[i].second, "arrived " + std::to_string(i + 3));
        }
        if (!c.imap) {
            /* UIDL rides with STAT, and the five TOPs go in one write:
             * one round trip more than a check without notifications. */
            EXPECT_NE(seven.trace.find("4 commands in one write"), std::string::npos) << seven.trace;
            EXPECT_NE(seven.trace.find("the headers of 5 new messages in one write"), std::string::npos) << seven.trace;
        }
        /* The headers were read without marking anything seen. */
        EXPECT_EQ(Check("imaps://localhost", env_.imapsPort, user, COUNT_UNSEEN, nullptr).count, 9u);
        Found again = Check(server, port, user, COUNT_UNSEEN, nullptr, true, seven.mark.get());
        ASSERT_TRUE(again.mark);
        EXPECT_EQ(again.mark->cFresh, 0u);
        /* A mark of the other protocol tells nothing of what is new. */
        MAILMARK other;
        other.fImap = c.imap ? FALSE : TRUE;
        Found foreign = Check(server, port, user, COUNT_UNSEEN, nullptr, true, &other);
        ASSERT_TRUE(foreign.mark);
        EXPECT_EQ(foreign.mark->cFresh, 0u);
    }
}

}  // namespace
